// The built vanterd binary, run as an unprivileged user and as root, each in
// a private mount namespace whose panel directories are fresh tmpfs mounts,
// so that every file it creates there can be seen (and the real ones are
// never touched).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "../support/Child.hpp"
#include "taskqueue/Vanterd.hpp"

namespace fs = std::filesystem;
using OrvaneTest::slurp;

namespace {

struct VanterdRun {
    int status = 0;
    std::string out, err;
    std::vector<std::string> panel_files;  // everything under the panel directories afterwards
    std::vector<std::string> panel_events;  // opens, reads and writes seen there while it ran
    std::string setup_error;
};

enum class PanelDirs { Writable, ReadOnly };

// Runs vanterd with `args` in a private mount namespace where /var and
// /usr/local are empty tmpfs mounts holding only the bare panel directories
// (world-writable when Writable, so that even an unprivileged run could
// write if it tried). With `uid` it runs as that user.
VanterdRun run_vanterd(std::optional<uid_t> uid, PanelDirs dirs, std::vector<std::string> args = {}) {
    OrvaneTest::TempDir tmp;
    // The user may not be able to search the build tree.
    std::optional<OrvaneTest::TraversableCopy> copy;
    if (uid) copy.emplace(ORVANE_VANTERD);
    const std::string program = copy ? copy->path() : std::string(ORVANE_VANTERD);
    std::string out = tmp / "out", err = tmp / "err", listing = tmp / "listing", setup = tmp / "setup";
    auto child = OrvaneTest::run_child([&]() -> int {
        auto fail = [&](const std::string& what) {
            std::ofstream(setup) << what << ": " << std::strerror(errno) << "\n";
            return 90;
        };
        if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make private");
        for (const char* top : {"/var", "/usr/local"})
            if (::mount("tmpfs", top, "tmpfs", 0, "mode=0755") != 0) return fail(std::string("mount ") + top);
        for (const char* d : {"/var/orvane", "/usr/local/orvane", "/usr/local/orvane/logs"}) {
            if (::mkdir(d, 0755) != 0) return fail(std::string("mkdir ") + d);
            if (dirs == PanelDirs::Writable) ::chmod(d, 01777);
        }
        if (dirs == PanelDirs::ReadOnly)
            for (const char* top : {"/var", "/usr/local"})
                if (::mount(nullptr, top, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                    return fail(std::string("remount ") + top);

        // Every open, read, write or creation inside the panel directories.
        int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch < 0) return fail("inotify_init1");
        for (const char* d : {"/var/orvane", "/usr/local/orvane", "/usr/local/orvane/logs"})
            if (::inotify_add_watch(watch, d, IN_OPEN | IN_CREATE | IN_ACCESS | IN_MODIFY) < 0)
                return fail(std::string("inotify_add_watch ") + d);

        pid_t pid = ::fork();
        if (pid < 0) return fail("fork");
        if (pid == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            ::dup2(o, 1);
            ::dup2(e, 2);
            if (uid) {
                if (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
                    ::setresuid(*uid, *uid, *uid) != 0)
                    ::_exit(91);
            }
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(92);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::ofstream events(tmp / "events");
        alignas(struct inotify_event) char buf[8192];
        for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<struct inotify_event*>(p);
                events << "mask " << ev->mask << " " << (ev->len ? ev->name : "(the directory)") << "\n";
                p += sizeof(struct inotify_event) + ev->len;
            }
        }
        events.close();
        ::close(watch);
        std::ofstream list(listing);
        for (const char* d : {"/var/orvane", "/usr/local/orvane"})
            for (const auto& entry : fs::recursive_directory_iterator(d))
                if (entry.path() != "/usr/local/orvane/logs") list << entry.path().string() << "\n";
        for (const char* top : {"/var", "/usr/local"})
            for (const auto& entry : fs::directory_iterator(top))
                if (entry.path() != std::string(top) + "/orvane") list << entry.path().string() << "\n";
        list.close();
        std::ofstream(tmp / "status") << status;
        return 0;
    });
    VanterdRun r;
    r.setup_error = slurp(setup) + child.err;
    if (child.exit_code() != 0) return r;
    r.status = std::stoi(slurp(tmp / "status"));
    r.out = slurp(out);
    r.err = slurp(err);
    std::istringstream lines(slurp(listing));
    for (std::string line; std::getline(lines, line);) r.panel_files.push_back(line);
    std::istringstream events(slurp(tmp / "events"));
    for (std::string line; std::getline(events, line);) r.panel_events.push_back(line);
    return r;
}

void require_root() {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
}

}  // namespace

TEST(VanterdEntry, AnUnprivilegedUserGetsOneLineNamingTheProgramAndExitOne) {
    require_root();
    // Arguments are ignored: they change nothing.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--force", "/tmp/x"}}) {
        VanterdRun r = run_vanterd(65534, PanelDirs::Writable, args);
        ASSERT_EQ(r.setup_error, "");
        ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), 1);
        EXPECT_EQ(r.out, std::string(Orvane::Vanterd::kNotRootMessage) + Orvane::Vanterd::kTitle + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.panel_files.empty()) << "created: " << r.panel_files.front();
        EXPECT_TRUE(r.panel_events.empty()) << "touched: " << r.panel_events.front();
    }
}

TEST(VanterdEntry, AsRootAFailureToScheduleIsReportedOnStandardErrorWithANonZeroStatus) {
    require_root();
    // Read-only panel directories: no way to schedule, whatever the queue does.
    VanterdRun r = run_vanterd(std::nullopt, PanelDirs::ReadOnly);
    ASSERT_EQ(r.setup_error, "");
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by a signal: " << r.status << "\n" << r.err;
    EXPECT_NE(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.err.find('\0'), std::string::npos);
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    EXPECT_TRUE(r.panel_files.empty());
}

// The control for the unprivileged run: the same watch does see a root run
// that schedules its task.
TEST(VanterdEntry, TheWatchSeesWhatARootRunWrites) {
    require_root();
    VanterdRun r = run_vanterd(std::nullopt, PanelDirs::Writable);
    ASSERT_EQ(r.setup_error, "");
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by a signal: " << r.status << "\n" << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.panel_events.empty());
    EXPECT_FALSE(r.panel_files.empty());
}

// The title facility on a real process: what ps and the kernel show.
TEST(ProcessTitle, ARealProcessShowsItsTitleInCmdlineAndComm) {
    std::string probe = std::string(ORVANE_SUPPORT_DIR) + "/title_probe";
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        // Long arguments: room for the title and its suffix in the argv area.
        ::execl(probe.c_str(), probe.c_str(), "vprobe", "padding-padding-padding-padding", nullptr);
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    FILE* in = ::fdopen(from_child[0], "r");
    auto next = [&] {
        char buf[256] = {};
        if (!std::fgets(buf, sizeof buf, in)) return std::string();
        return std::string(buf);
    };
    auto proc = [&](const char* what) {
        std::string text = slurp("/proc/" + std::to_string(pid) + "/" + what);
        while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();
        return text;
    };
    auto go_on = [&] { (void)!::write(to_child[1], "\n", 1); };

    EXPECT_EQ(next(), "set vprobe\n");
    EXPECT_EQ(proc("cmdline"), "vprobe");
    EXPECT_EQ(proc("comm"), "vprobe");
    go_on();
    EXPECT_EQ(next(), "suffix vprobe - busy\n");
    EXPECT_EQ(proc("cmdline"), "vprobe - busy");
    EXPECT_EQ(proc("comm"), "vprobe - busy");
    go_on();
    EXPECT_EQ(next(), "restored vprobe\n");
    EXPECT_EQ(proc("cmdline"), "vprobe");
    EXPECT_EQ(proc("comm"), "vprobe");
    go_on();
    std::fclose(in);
    ::close(to_child[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
