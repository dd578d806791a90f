// The package tools' lock files against util-linux flock(1) run from
// outside, and the hand-over of a held lock to child processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "PkgTestSupport.hpp"
#include "config/ConfigFiles.hpp"
#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "os/pkg/Debian.hpp"
#include "os/pkg/Rpm.hpp"

using namespace Orvane;
using namespace std::chrono_literals;

namespace {

// `flock -x <file> sh -c 'echo held; read x'`: holds the file's flock (and
// keeps it open) until release() closes its input.
class OutsideHolder {
  public:
    // Returns only once the lock is really held: the shell writes its five bytes, "held" and a
    // newline, after flock has the lock, and the read blocks until then. If the program cannot be
    // started, the child exits with 127, the pipe closes, and the short read becomes an exception.
    explicit OutsideHolder(const std::string& file) {
        int in[2], out[2];
        // Both pipes are close-on-exec, so flock and its shell keep just the dup2 copies at 0 and
        // 1. Were the write end of the input pipe to leak into them, closing ours would never give
        // "read x" its end of input.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl("/usr/bin/flock", "flock", "-x", file.c_str(), "/bin/sh", "-c",
                    "echo held; read x", (char*)nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        char buf[8] = {};
        ssize_t n = ::read(out[0], buf, 5);
        ::close(out[0]);
        if (n != 5) throw std::runtime_error("the outside holder did not start");
    }
    ~OutsideHolder() { release(); }
    pid_t pid() const { return pid_; }
    void release() {
        // Closing comes before waiting, because the shell ends only at the end of its input; the
        // other order would hang. Both values are exchanged for -1, so the destructor does nothing
        // after an explicit release().
        if (input_ >= 0) ::close(std::exchange(input_, -1));
        if (pid_ > 0) {
            int st = 0;
            ::waitpid(std::exchange(pid_, -1), &st, 0);
        }
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// Gives each test a private Debian root and an environment without the lock mark, which could
// otherwise let a command go on without a lock. The mark is cleared after the test too, as tests
// here set it by hand in the shared process environment.
class PkgLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PkgTest::make_debian_root(root_);
        ::unsetenv(Binaries::Role::LOCKED_IN_PARENT);
    }
    void TearDown() override { ::unsetenv(Binaries::Role::LOCKED_IN_PARENT); }

    static Binaries::Debian::Dpkg dpkg(std::chrono::milliseconds timeout) {
        return Binaries::Debian::Dpkg(Binaries::PkgToolOptions{.lock_timeout = timeout});
    }
    std::string foreign() const { return root_ + "/var/lib/dpkg/lock"; }
    // Makes the lock directory and file by taking and dropping the lock once.
    std::string lock_file() {
        (void)dpkg(1000ms).get_lock_for_cmd({"--install", "x.deb"});
        return Binaries::Role::Cmd::lock_dir() + "/dpkg.lock";
    }

    // The order matters: root_ is built from dir_ and guard_ from root_, and destruction in
    // reverse ends the re-rooting before the directory goes.
    OrvaneTest::TempDir dir_;
    std::string root_ = dir_ / "root";
    Paths::ScopedTestRoot guard_{root_};
};

TEST_F(PkgLockTest, AnOutsideFlockMakesTheHolderWaitAndTimeOutNamingTheTool) {
    const std::string file = lock_file();
    OutsideHolder outside(file);
    // One starting point serves both bounds below: at least 450 ms after the 500 ms attempt, and
    // under 20 s after the second one. That last limit is below the second attempt's 30 s timeout,
    // so passing means the release was noticed and not merely waited out.
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)dpkg(500ms).get_lock_for_cmd({"--install", "x.deb"});
        FAIL() << "the lock was taken while flock(1) held it";
    } catch (const Exception& e) {
        EXPECT_EQ(e.to_string_no_id(),
                  "“/usr/bin/dpkg” could not take the lock “" + file + "” within 0.5 seconds.");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    // Released from outside while we wait: taken soon after.
    std::thread later([&] {
        std::this_thread::sleep_for(300ms);
        outside.release();
    });
    auto held = dpkg(30000ms).get_lock_for_cmd({"--install", "x.deb"});
    later.join();
    EXPECT_TRUE(held.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // And flock(1) sees our lock in turn.
    EXPECT_EQ(PkgTest::run({"/usr/bin/flock", "-n", "-x", file, "/bin/true"}).status >> 8, 1);
}

TEST_F(PkgLockTest, AToolWaitsUntilNoOtherProcessHoldsItsForeignLockFiles) {
    PkgTest::write_file(foreign(), "");
    {
        OutsideHolder apt(foreign());
        EXPECT_EQ(dpkg(500ms).get_active_locks().count(foreign()), 1u);
        try {
            (void)dpkg(500ms).get_lock_for_cmd({"--install", "x.deb"});
            FAIL() << "ran while another tool held the dpkg lock";
        } catch (const Exception& e) {
            EXPECT_EQ(
                e.to_string_no_id(),
                "“/usr/bin/dpkg” waited 0.5 seconds for the lock files held by other processes: " +
                    foreign() + ".");
        }
        std::thread later([&] {
            std::this_thread::sleep_for(300ms);
            apt.release();
        });
        // The clock starts after the releasing thread, so part of its 300 ms sleep may already be
        // over; hence the lower bound of 250 ms.
        const auto start = std::chrono::steady_clock::now();
        auto lock = dpkg(30000ms).get_lock_for_cmd({"--install", "x.deb"});
        later.join();
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
        EXPECT_TRUE(lock.has_value());
    }
    EXPECT_TRUE(dpkg(500ms).get_active_locks().empty());
    // Reading needs no lock at all.
    EXPECT_FALSE(dpkg(500ms).get_lock_for_cmd({"--search", "/bin/ls"}).has_value());
}

TEST_F(PkgLockTest, AChildOfTheHolderInheritsTheLockAndTheMarkGoesWithTheLock) {
    {
        // Kept in a named variable, since the lock and the mark last as long as this value and
        // both must be there while the child runs.
        auto lock = dpkg(5000ms).get_lock_for_cmd({"--install", "x.deb"});
        ASSERT_TRUE(lock.has_value());
        ASSERT_NE(std::getenv("ORVANE_RPM_LOCKED_IN_PARENT"), nullptr);
        EXPECT_EQ(std::string(std::getenv("ORVANE_RPM_LOCKED_IN_PARENT")),
                  std::to_string(::getpid()));
        // The child runs while we hold the lock: it takes nothing of its own.
        auto child = OrvaneTest::run_child([&] {
            // The mark names our parent, which holds the lock, so an empty result is expected. An
            // attempt to take the lock here would meet the parent's own hold and time out after
            // one second.
            auto inner = dpkg(1000ms).get_lock_for_cmd({"--install", "x.deb"});
            return inner.has_value() ? 1 : 0;
        });
        EXPECT_EQ(child.exit_code(), 0) << child.err;
    }
    EXPECT_EQ(std::getenv("ORVANE_RPM_LOCKED_IN_PARENT"), nullptr);
}

TEST_F(PkgLockTest, AMarkIsTrustedOnlyFromALiveAncestorThatHoldsTheLock) {
    const std::string file = lock_file();
    const char* var = Binaries::Role::LOCKED_IN_PARENT;
    {
        // The holder is alive and holds the lock, but is no ancestor of ours.
        OutsideHolder stranger(file);
        ::setenv(var, std::to_string(stranger.pid()).c_str(), 1);
        // A believed mark would give an empty result and no exception. The exception shows that
        // the mark was set aside and that the tool queued for the stranger's lock until it timed
        // out.
        EXPECT_THROW((void)dpkg(300ms).get_lock_for_cmd({"--install", "x.deb"}), Exception);
    }
    {
        // This process has the lock file open but holds no flock on it (as
        // one still waiting for the lock would): the mark proves nothing.
        UniqueFd open_only(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(open_only);
        ::setenv(var, std::to_string(::getpid()).c_str(), 1);
        auto lock = dpkg(2000ms).get_lock_for_cmd({"--install", "x.deb"});
        EXPECT_TRUE(lock.has_value())
            << "a mark of a process that does not hold the flock was trusted";
    }
    // An ancestor that holds nothing, a dead pid, and text that is no pid.
    for (const std::string& mark : {std::to_string(::getppid()), std::string("999999999"),
                                    std::string("12abc"), std::string("")}) {
        ::setenv(var, mark.c_str(), 1);
        auto lock = dpkg(2000ms).get_lock_for_cmd({"--install", "x.deb"});
        EXPECT_TRUE(lock.has_value()) << mark;
    }
}

TEST_F(PkgLockTest, TheLockDirectoryAndFileAreNeverReachedThroughLinks) {
    const std::string dir = Binaries::Role::Cmd::lock_dir();
    (void)lock_file();
    EXPECT_EQ(PkgTest::run({"/usr/bin/stat", "-c", "%a %u", dir}).out, "700 0\n");

    // A link planted as a lock file is not followed, and its target is not made.
    const std::string target = dir_ / "planted-target";
    // The target does not exist, so an open that followed this dangling link with permission to
    // create would leave a file there; the exists() check below looks for exactly that.
    std::filesystem::create_symlink(target, dir + "/rpm.lock");
    Binaries::Rpm rpm(Binaries::PkgToolOptions{.lock_timeout = 1000ms});
    EXPECT_THROW((void)rpm.get_lock_for_cmd({"-U", "x.rpm"}), Exception::IO::FileOpenError);
    EXPECT_FALSE(std::filesystem::exists(target));

    // A link planted as the directory itself.
    const std::string real = dir_ / "elsewhere";
    // An existing directory with mode 0700 stands behind the link, so nothing but the link itself
    // can be the reason for the refusal. remove_all then deletes the planted rpm.lock link along
    // with the old directory, without touching what it points to.
    std::filesystem::create_directories(real);
    ::chmod(real.c_str(), 0700);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory_symlink(real, dir);
    try {
        (void)dpkg(1000ms).get_lock_for_cmd({"--install", "x.deb"});
        FAIL() << "a link at the lock directory was followed";
    } catch (const Exception& e) {
        EXPECT_EQ(e.to_string_no_id(), "The lock directory “" + dir + "” is not a directory.");
    }
    EXPECT_FALSE(std::filesystem::exists(real + "/dpkg.lock"));
}

TEST(PkgToolLocks, OnlyRunsThatChangeTheSystemTakeTheLock) {
    using Args = std::vector<std::string>;
    Binaries::Rpm rpm;
    Binaries::Dnf dnf;
    Binaries::Debian::Dpkg dpkg;
    Binaries::Debian::DpkgQuery query;
    Binaries::Debian::AptCache cache;
    Binaries::Debian::AptMark mark;
    // Some rows turn on how words are read: "--test" makes "-U" a dry run, "--install" after "--"
    // is a file name and not an action, and "--ignore-depends=a,b" or "-y" before the action must
    // not hide it. The pointers refer to the tools above, which outlive the table.
    const std::vector<std::tuple<const Binaries::PkgTool*, Args, bool>> cases = {
        {&rpm, {"-q", "bash"}, false},
        {&rpm, {"-U", "--test", "x.rpm"}, false},
        {&rpm, {"-U", "x.rpm"}, true},
        {&rpm, {"--import", "--", "key.asc"}, true},
        {&rpm, {"-e", "--nodeps", "--", "x"}, true},
        {&dnf, {"list", "installed"}, false},
        {&dnf, {"--quiet", "repoquery", "x"}, false},
        {&dnf, {"-y", "install", "x"}, true},
        {&dnf, {"versionlock", "delete", "--", "x"}, true},
        {&dpkg, {"--search", "--", "/bin/ls"}, false},
        {&dpkg, {"--contents", "--", "--install"}, false},
        {&dpkg, {"--install", "--", "x.deb"}, true},
        {&dpkg, {"--ignore-depends=a,b", "--remove", "--", "a", "b"}, true},
        {&query, {"--show", "--", "bash"}, false},
        {&cache, {"show", "--", "bash"}, false},
        {&cache, {"gencaches"}, true},
        {&mark, {"showhold"}, false},
        {&mark, {"unhold", "--", "bash"}, true},
    };
    for (const auto& [tool, args, want] : cases) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        // A tool may have no lock at all, or one that this command does not need; both count as
        // taking none.
        EXPECT_EQ(tool->lock_to_hold().has_value() && tool->needs_lock(args), want)
            << *tool->bin_path() << " " << line;
    }
    // The RPM-family tools share one lock; the Debian ones another.
    EXPECT_EQ(rpm.lock_to_hold(), dnf.lock_to_hold());
    EXPECT_EQ(dpkg.lock_to_hold(), mark.lock_to_hold());
    EXPECT_NE(rpm.lock_to_hold(), dpkg.lock_to_hold());
}

}  // namespace
