#include "os/RoleCmd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "config/ConfigFiles.hpp"
#include "core/Logger.hpp"
#include "files/Mkdir.hpp"
#include "os/CmdResponse.hpp"

#include "../support/Child.hpp"
#include "OSTestSupport.hpp"

namespace Role = Orvane::Binaries::Role;
using Orvane::Binaries::Cmd::Response;
using OSTest::error_of;
using OSTest::Sandbox;
using namespace std::chrono_literals;

namespace {

// A wrapper of any program, with the lock rules a test gives it.
class Tool : public Role::Cmd {
public:
    explicit Tool(std::string bin, bool locks = false) : bin_(std::move(bin)), locks_(locks) {}
    std::optional<std::string> bin_path() const override { return bin_; }
    std::chrono::milliseconds lock_timeout() const override { return timeout_; }
    std::optional<std::string> lock_to_hold() const override { return hold_; }
    std::vector<std::string> locks_to_wait_for() const override { return wait_for_; }
    bool needs_lock(const std::vector<std::string>& args) const override {
        return locks_ && std::find(args.begin(), args.end(), "--read-only") == args.end();
    }

    std::string bin_;
    bool locks_;
    std::optional<std::string> hold_ = "test.lock";
    std::vector<std::string> wait_for_;
    std::chrono::milliseconds timeout_ = 1500ms;
};

class DebianTool : public Role::Debian {
public:
    std::optional<std::string> bin_path() const override { return "/usr/bin/env"; }
};

std::string lock_file() { return Role::Cmd::lock_dir() + "/test.lock"; }

// A real process that holds something until the test ends: started with a
// line on its standard output once it is ready; its whole process group is
// killed and reaped at scope exit, so that no grandchild outlives the test
// holding the test's output open.
class Holder {
public:
    explicit Holder(std::vector<std::string> argv) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(p[1], 1);
            int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(null, 2);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(p[1]);
        char c = 0;
        while (::read(p[0], &c, 1) == 1 && c != '\n') {
        }
        ::close(p[0]);
    }
    ~Holder() {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Holds an exclusive flock on `path` through the util-linux tool.
Holder flock_holder(const std::string& path) {
    // -o: the command does not inherit the lock, so killing flock frees it.
    return Holder({"/usr/bin/flock", "-x", "-o", path, "-c", "echo locked; exec sleep 60"});
}

bool lock_is_free(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

}  // namespace

// ---- Running ----

TEST(RoleCmd, RunsTheToolWithAPlainLocaleAndTheFixedVariables) {
    Sandbox box(OSTest::kRhel8);
    ::setenv("PYTHONIOENCODING", "latin-1", 1);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    Role::Result r = Tool("/usr/bin/env").cmd({});
    ::unsetenv("PYTHONIOENCODING");
    ::unsetenv("LC_ALL");
    EXPECT_EQ(r.status, 0);
    for (const char* line : {"LANG=C.UTF-8\n", "LANGUAGE=C.UTF-8\n", "LC_ALL=C.UTF-8\n", "LC_CTYPE=C.UTF-8\n",
                             "LC_MESSAGES=C.UTF-8\n", "PYTHONIOENCODING=latin-1\n", "DEBIAN_FRONTEND=noninteractive\n"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
    EXPECT_EQ(r.output.find("DEBIAN_PRIORITY"), std::string::npos);
    EXPECT_NE(Tool("/usr/bin/env").cmd({}).output.find("PYTHONIOENCODING=utf-8\n"), std::string::npos);

    std::string debian = DebianTool().cmd({}).output;
    EXPECT_NE(debian.find("DEBIAN_PRIORITY=critical\n"), std::string::npos) << debian;
    EXPECT_NE(debian.find("DEBIAN_FRONTEND=noninteractive\n"), std::string::npos) << debian;
}

TEST(RoleCmd, TheResultHoldsBothStreamsWithBlankLinesAndTheWaitStatus) {
    Sandbox box(OSTest::kRhel8);
    Role::Result r = Tool("/bin/sh").cmd({"-c", "echo out; echo; echo err >&2; exit 3"});
    EXPECT_EQ(r.status, 3 << 8);
    EXPECT_NE(r.output.find("out\n\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("err\n"), std::string::npos) << r.output;

    Role::Result quiet = Tool("/bin/true").cmd_with_logger_no_timeout(nullptr, {});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.output, "");
}

TEST(RoleCmd, AFailedRunIsLoggedToTheGivenLoggerAndRunOrDieThrows) {
    Sandbox box(OSTest::kRhel8);
    std::string log_path = box.path() + "/tool.log";
    Orvane::Logger logger({.alternate_logfile = log_path});
    Role::Result r = Tool("/bin/sh").cmd_with_logger(&logger, {"-c", "echo broken; exit 2"});
    EXPECT_EQ(r.status, 2 << 8);
    std::string log = FilesTest::read_plain(log_path);
    EXPECT_NE(log.find("broken"), std::string::npos) << log;
    EXPECT_NE(log.find("/bin/sh"), std::string::npos) << log;

    std::string error = error_of([] { Tool("/bin/sh").run_or_die({"-c", "exit 4"}); });
    EXPECT_NE(error.find("/bin/sh"), std::string::npos) << error;
    EXPECT_NE(error.find("4"), std::string::npos) << error;
    EXPECT_NO_THROW(Tool("/bin/true").run_or_die({}));
}

TEST(RoleCmd, TheBinaryMustBeNamedAndExecutable) {
    Sandbox box(OSTest::kRhel8);
    EXPECT_EQ(error_of([] { Role::Cmd().bin(); }),
              "Orvane::Binaries::Role::Cmd::bin_path is abstract: the wrapper must supply it.");
    Tool none("");
    EXPECT_EQ(error_of([&] { none.bin(); }), "The wrapper does not name its binary.");
    FilesTest::write_plain(box.path() + "/plain", "#!/bin/sh\n", 0644);
    Tool plain(box.path() + "/plain");
    EXPECT_EQ(error_of([&] { plain.cmd({}); }), "The binary “" + box.path() + "/plain” is not an executable file.");
    Tool dir("/usr/bin");
    EXPECT_EQ(error_of([&] { dir.bin(); }), "The binary “/usr/bin” is not an executable file.");
}

TEST(RoleCmd, LocksAreWaitedForLongerDuringAnInstallation) {
    EXPECT_EQ(Role::Cmd().lock_timeout(), std::chrono::seconds(5400));
    ::setenv(Role::BASE_INSTALL, "1", 1);
    EXPECT_EQ(Role::Cmd().lock_timeout(), std::chrono::seconds(10800));
    ::unsetenv(Role::BASE_INSTALL);
}

TEST(RoleCmd, RootsRpmRunsGetAPseudoTerminalAsInput) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root's rpm runs get a terminal";
    Sandbox box(OSTest::kRhel8);
    Tool rpm("/usr/bin/rpm");
    EXPECT_NE(rpm.cmd({"--eval", "%(tty)"}).output.find("/dev/pts/"), std::string::npos);
    // Input the caller gives wins.
    std::string out;
    rpm.run({.args = {"--eval", "%(tty)"}, .buffer = &out, .stdin = Orvane::SafeRun::Input::text("x")});
    EXPECT_EQ(out, "not a tty\n");
    // Other programs keep the null device.
    EXPECT_EQ(Tool("/bin/sh").cmd({"-c", "tty"}).output, "not a tty\n");
}

// ---- Locks ----

TEST(RoleCmdLocks, ARunHoldsItsLockAndTellsItsChildren) {
    Sandbox box(OSTest::kRhel8);
    Tool env("/usr/bin/env", true);
    std::string out = env.cmd({}).output;
    EXPECT_NE(out.find(std::string(Role::LOCKED_IN_PARENT) + "=" + std::to_string(::getpid()) + "\n"),
              std::string::npos)
        << out;
    // Released, and the variable gone, once the run is over.
    EXPECT_TRUE(lock_is_free(lock_file()));
    EXPECT_EQ(std::getenv(Role::LOCKED_IN_PARENT), nullptr);
    EXPECT_EQ(FilesTest::mode_of(Role::Cmd::lock_dir()), 0700u);
    // A read-only action takes no lock.
    Role::Result unlocked = Tool("/bin/sh", true).cmd({"-c", "env", "--read-only"});
    EXPECT_NE(unlocked.output.find("LANG=C.UTF-8"), std::string::npos) << unlocked.output;
    EXPECT_EQ(unlocked.output.find(Role::LOCKED_IN_PARENT), std::string::npos) << unlocked.output;
}

TEST(RoleCmdLocks, ALockHeldFromOutsideIsWaitedForUntilTheTimeOut) {
    Sandbox box(OSTest::kRhel8);
    Tool env("/usr/bin/env", true);
    env.cmd({});  // makes the directory and the file
    {
        Holder other = flock_holder(lock_file());
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of([&] { env.cmd({}); }),
                  "“/usr/bin/env” could not take the lock “" + lock_file() + "” within 1.5 seconds.");
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
        // A run that needs no lock is not held up.
        EXPECT_EQ(Tool("/bin/true", true).cmd({"--read-only"}).status, 0);
    }
    EXPECT_EQ(env.cmd({}).status, 0);
}

TEST(RoleCmdLocks, TheForeignLockFilesMustBeFreeAndTheirHoldersAgesAreReported) {
    Sandbox box(OSTest::kRhel8);
    std::string foreign = box.path() + "/dpkg-lock";
    FilesTest::write_plain(foreign, "");
    Tool env("/usr/bin/env", true);
    env.wait_for_ = {foreign, box.path() + "/never-held"};
    EXPECT_TRUE(env.get_active_locks().empty());
    Holder other({"/bin/sh", "-c", "exec 3<" + foreign + "; echo ready; exec sleep 60"});
    EXPECT_EQ(error_of([&] { env.cmd({}); }),
              "“/usr/bin/env” waited 1.5 seconds for the lock files held by other processes: " + foreign + ".");
    // The lock of the failed run is not left behind.
    EXPECT_TRUE(lock_is_free(lock_file()));
    auto ages = env.get_active_locks();
    ASSERT_EQ(ages.size(), 1u);
    EXPECT_EQ(ages.begin()->first, foreign);
    EXPECT_GE(ages.begin()->second, 0);
    EXPECT_LT(ages.begin()->second, 60);
}

TEST(RoleCmdLocks, AChildTrustsAParentThatHoldsTheLock) {
    Sandbox box(OSTest::kRhel8);
    Tool env("/usr/bin/env", true);
    std::optional<Role::HeldLock> held = env.get_lock_for_cmd(nullptr, {});
    ASSERT_TRUE(held);
    ASSERT_NE(std::getenv(Role::LOCKED_IN_PARENT), nullptr);
    // The same process asking again, and a child of it, run at once.
    EXPECT_FALSE(env.get_lock_for_cmd(nullptr, {}));
    auto child = OrvaneTest::run_child([&] {
        Tool inner("/usr/bin/env", true);
        auto start = std::chrono::steady_clock::now();
        bool none = !inner.get_lock_for_cmd(nullptr, {});
        return none && std::chrono::steady_clock::now() - start < 1s ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code(), 0) << child.err;
    held.reset();
    EXPECT_EQ(std::getenv(Role::LOCKED_IN_PARENT), nullptr);
    EXPECT_TRUE(lock_is_free(lock_file()));
}

TEST(RoleCmdLocks, TheParentVariableIsIgnoredUnlessAnAncestorHoldsTheLock) {
    Sandbox box(OSTest::kRhel8);
    Tool env("/usr/bin/env", true);
    env.cmd({});
    Holder other = flock_holder(lock_file());
    env.timeout_ = 300ms;
    // Names: the real holder (not an ancestor), init (an ancestor without
    // the lock), this process (does not hold it), and rubbish.
    for (std::string value : {std::to_string(other.pid()), std::string("1"), std::to_string(::getpid()),
                              std::string("12ab"), std::string("")}) {
        ::setenv(Role::LOCKED_IN_PARENT, value.c_str(), 1);
        EXPECT_EQ(error_of([&] { env.cmd({}); }),
                  "“/usr/bin/env” could not take the lock “" + lock_file() + "” within 0.3 seconds.")
            << value;
    }
    ::unsetenv(Role::LOCKED_IN_PARENT);
}

TEST(RoleCmdLocks, TheLockNameAndDirectoryAreChecked) {
    Sandbox box(OSTest::kRhel8);
    Tool env("/usr/bin/env", true);
    env.hold_ = "a/b";
    EXPECT_EQ(error_of([&] { env.cmd({}); }),
              "The lock file name “a/b” of “/usr/bin/env” must be a plain file name.");
    env.hold_ = std::nullopt;
    EXPECT_EQ(error_of([&] { env.cmd({}); }), "The lock file name “” of “/usr/bin/env” must be a plain file name.");
    env.hold_ = "test.lock";
    Orvane::Mkdir::ensure_directory_existence_and_mode(box.path() + "/var/orvane/locks", 0700);
    FilesTest::write_plain(Role::Cmd::lock_dir(), "not a directory");
    EXPECT_EQ(error_of([&] { env.cmd({}); }),
              "The lock directory “" + Role::Cmd::lock_dir() + "” is not a directory.");
}

// ---- Response ----

TEST(CmdResponse, OutputJoinsTheStreamsAndTheChecksSetTheError) {
    struct Case {
        const char* out;
        const char* err;
        const char* expected;
    } cases[] = {{"a\n", "", "a\n"}, {"a\n", "b\n", "a\nb\n"}, {"a", "b", "a\nb"}, {"", "b\n", "b\n"}, {"", "", ""}};
    for (const Case& c : cases) EXPECT_EQ(Response({.stdout = c.out, .stderr = c.err}).output(), c.expected);

    EXPECT_TRUE(Response({.stdout = "x\nComplete!\n", .success_pattern = "^Complete!$"}).has_success().success());
    Response missing({.stdout = "x\n", .stderr = "oops", .success_pattern = "^Complete!$"});
    EXPECT_FALSE(missing.has_success().success());
    EXPECT_EQ(missing.error(), "x\noops");
    Response empty({.success_pattern = "^Complete!$"});
    EXPECT_EQ(empty.has_success().error(), "The command gave no output where its success message was expected.");
    // An earlier error stands.
    EXPECT_EQ(Response({.stdout = "x", .error = "failed", .success_pattern = "y"}).has_success().error(), "failed");

    Response warned({.stdout = "ok\nwarning: careful\n", .warning_pattern = "^warning:"});
    EXPECT_EQ(warned.has_no_warnings().error(), "ok\nwarning: careful\n");
    EXPECT_TRUE(Response({.stdout = "ok\n", .warning_pattern = "^warning:"}).has_no_warnings().success());
}
