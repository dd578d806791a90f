/*
 * Tests the program runner with real children: how a command is started, fed, read, timed out,
 * ended and reported. Object::run starts a child by a spawn or, when a before_exec hook is set, by
 * a fork, and on_road sends the same options down either road so that their results can be
 * compared. SafeRunTest gives a test its own directory and a short kill grace, and checks at the
 * end that no child is left. Environment, SIGCHLD setting and current directory belong to the
 * whole process, so tests that change them put them back. last_child_status() speaks of the latest
 * simple call and has to be read before the next one.
 */
#include "process/SafeRun.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "core/ChildErrorStringifier.hpp"
#include "core/Env.hpp"
#include "core/Paths.hpp"
#include "core/Text.hpp"
#include "process/Child.hpp"
#include "process/ForkSync.hpp"

#include "../support/Child.hpp"

using namespace std::chrono_literals;
using Orvane::Exception;
using Orvane::SafeRun::Input;
using Orvane::SafeRun::Object;
using Orvane::SafeRun::Options;
using Orvane::SafeRun::Output;

namespace {

// A helper program from the build; its first argument chooses what it reports, such as its open
// descriptors or its ids.
const std::string kProbe = std::string(ORVANE_SUPPORT_DIR) + "/child_probe";

// Every test must leave no child behind: neither running nor a zombie.
void expect_no_children() {
    // -1 with ECHILD means that this process has no children at all. A running child would give 0,
    // and a zombie its pid.
    int st;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

class SafeRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/saferun.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // mkdtemp creates the directory with mode 0700; the chmod that follows lets other users
        // enter it.
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        root_ = std::make_unique<Orvane::Paths::ScopedTestRoot>(dir_);
        // Shortens the wait between SIGTERM and SIGKILL, which a child that ignores SIGTERM makes
        // the runner sit out in full.
        Orvane::SafeRun::SAFEKILL_TIMEOUT() = 0.3s;
    }
    void TearDown() override {
        root_.reset();
        std::filesystem::remove_all(dir_);
        // Checked after each test, so a leaked child fails the test that left it and not a later
        // one.
        expect_no_children();
    }
    std::string dir_;
    std::unique_ptr<Orvane::Paths::ScopedTestRoot> root_;
};

// The two roads: spawn (no hook) and fork (a before_exec hook).
Options on_road(Options o, bool fork_road) {
    // The hook does nothing in the child; its mere presence selects the fork road.
    if (fork_road) o.before_exec = [] {};
    return o;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Sets (or, with nullopt, unsets) an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        // The old value is copied before the change, because setenv or unsetenv may invalidate the
        // pointer from getenv.
        if (const char* old = ::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    // A copy would restore the variable a second time, possibly over a later change.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    // nullopt means the variable was not set, and the destructor then removes it; a variable that
    // was set but empty is kept apart from that.
    std::optional<std::string> old_;
};

// The child's environment as printed by env(1), one entry per name.
std::map<std::string, std::string> env_of(const std::string& printed) {
    std::map<std::string, std::string> env;
    for (const auto& l : Orvane::Text::split(printed, '\n')) {
        // The first '=' ends the name, so a value may contain more of them. Of two entries with
        // the same name the first one is kept.
        auto eq = l.find('=');
        if (eq != std::string::npos) env.emplace(l.substr(0, eq), l.substr(eq + 1));
    }
    return env;
}

// One SIGCHLD may stand for several ended children, hence the loop. errno is put back because the
// handler can interrupt code that is about to read it.
extern "C" void reap_every_child(int) {
    int saved = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// A caller's SIGCHLD setting, in place for a scope.
struct SigchldSetting {
    const char* name;
    void (*handler)(int);
    int flags;
};
// Each of these settings can take a child's status away before the runner waits for it: the
// handler collects it, and SIG_IGN or SA_NOCLDWAIT make the kernel discard it, after which waitpid
// fails with ECHILD.
const SigchldSetting kCallerSigchld[] = {
    {"a handler that reaps every child", reap_every_child, SA_RESTART},
    {"a reaping handler with SA_NOCLDWAIT", reap_every_child, SA_RESTART | SA_NOCLDWAIT},
    {"ignored", SIG_IGN, 0},
    {"the default with SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
};

// Puts one of the settings in place and restores the previous one at the end of the scope.
// in_force() asks the system for the current setting, so it notices a runner that has not put the
// caller's back.
class CallerSigchld {
public:
    explicit CallerSigchld(const SigchldSetting& s) : setting_(s) {
        struct sigaction sa {};
        sa.sa_handler = s.handler;
        sa.sa_flags = s.flags;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGCHLD, &sa, &old_);
    }
    ~CallerSigchld() { ::sigaction(SIGCHLD, &old_, nullptr); }
    CallerSigchld(const CallerSigchld&) = delete;
    CallerSigchld& operator=(const CallerSigchld&) = delete;
    // True while the caller's setting is what is in force.
    bool in_force() const {
        struct sigaction now {};
        ::sigaction(SIGCHLD, nullptr, &now);
        // Just the two flags used in the table are compared, as the system may report further
        // flags of its own.
        return now.sa_handler == setting_.handler && (now.sa_flags & (SA_RESTART | SA_NOCLDWAIT)) == setting_.flags;
    }

private:
    SigchldSetting setting_;
    struct sigaction old_ {};
};

}  // namespace

TEST_F(SafeRunTest, SeparateAndMergedStreamsKeepTheExitStatusOnBothRoads) {
    for (bool fork_road : {false, true}) {
        SCOPED_TRACE(fork_road ? "fork road" : "spawn road");
        Options o{.program = "/bin/sh", .args = {"-c", "echo o; echo e >&2; exit 3"}};
        Object sep = Object::run(on_road(o, fork_road));
        EXPECT_EQ(sep.stdout(), "o\n");
        EXPECT_EQ(sep.stderr(), "e\n");
        // 768 is 3 << 8, exit code 3 as a raw wait status.
        EXPECT_EQ(sep.CHILD_ERROR(), 768);
        EXPECT_EQ(sep.error_code(), 3);
        EXPECT_EQ(sep.signal_code(), 0);
        EXPECT_FALSE(sep.exec_failed());
        EXPECT_FALSE(sep.timed_out());
        auto e = sep.to_exception();
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->is_a("ProcessFailed::Error"));
        EXPECT_EQ(e->get("error_code"), 3);
        EXPECT_EQ(e->get("stdout"), "o\n");
        EXPECT_EQ(e->get("stderr"), "e\n");
        EXPECT_THROW(sep.die_if_error(), Exception::ProcessFailed::Error);
        ASSERT_TRUE(sep.autopsy());
        EXPECT_NE(sep.autopsy()->find("3"), std::string::npos);

        o.stderr = Output::merge();
        Object merged = Object::run(on_road(o, fork_road));
        // Both streams share one pipe here, and the shell writes to it in turn, so the order is
        // fixed. Two separate pipes would not preserve it.
        EXPECT_EQ(merged.stdout(), "o\ne\n");
        EXPECT_EQ(merged.stdout_r(), merged.stderr_r());
        EXPECT_EQ(merged.CHILD_ERROR(), 768);
    }
}

TEST_F(SafeRunTest, AProgramsOwnExitCodesAreNeverTakenForAFailedStart) {
    // Only a failure of the start itself marks exec_failed: 1, 2 and 127
    // from the program keep their own status.
    for (int code : {0, 1, 2, 127}) {
        for (bool fork_road : {false, true}) {
            // 127 is also what a shell reports for a command it cannot find, so a runner that
            // judged the start by the exit code would get this one wrong.
            Object r = Object::run(on_road({.program = "/bin/sh", .args = {"-c", "exit " + std::to_string(code)}}, fork_road));
            EXPECT_EQ(r.CHILD_ERROR(), code << 8) << code << " fork=" << fork_road;
            EXPECT_FALSE(r.exec_failed()) << code << " fork=" << fork_road;
        }
    }
}

TEST_F(SafeRunTest, ASignalEndIsReportedAsASignal) {
    for (bool fork_road : {false, true}) {
        // $$ is the shell's own pid, so the shell ends itself by the signal.
        Object r = Object::run(on_road({.program = "/bin/sh", .args = {"-c", "kill -9 $$"}}, fork_road));
        // A signal sits in the low bits of the wait status and an exit code eight bits higher, so
        // a plain 9 is SIGKILL with error code 0.
        EXPECT_EQ(r.CHILD_ERROR(), 9);
        EXPECT_EQ(r.signal_code(), 9);
        EXPECT_EQ(r.error_code(), 0);
        EXPECT_EQ(r.signal_name(), "SIGKILL");
        auto e = r.to_exception();
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->is_a("ProcessFailed::Signal"));
        EXPECT_EQ(e->get("signal_code"), 9);
    }
}

// A result is a ChildErrorStringifier: every status question gets the base
// class's answer, and the base's interface reaches the result's own error.
TEST_F(SafeRunTest, AResultAnswersEveryStatusQuestionAsTheBaseClassDoes) {
    struct Case {
        const char* script;
        int status;
    } cases[] = {{"kill -9 $$", 9}, {"exit 2", 2 << 8}, {"kill -TERM $$", SIGTERM}, {"exit 0", 0}};
    for (const auto& c : cases) {
        for (bool fork_road : {false, true}) {
            SCOPED_TRACE(std::string(c.script) + (fork_road ? " fork" : " spawn"));
            Object r = Object::run(on_road({.program = "/bin/sh", .args = {"-c", c.script}}, fork_road));
            // The questions go through a reference to the base class, so an answer that exists
            // only in the derived class would not show up here.
            const Orvane::ChildErrorStringifier& base = r;
            // Made from the bare status, this object serves as the yardstick for the result's
            // answers.
            const Orvane::ChildErrorStringifier plain(c.status, "/bin/sh");
            ASSERT_EQ(base.CHILD_ERROR(), c.status);
            EXPECT_EQ(base.signal_name(), plain.signal_name());
            EXPECT_EQ(base.error_name(), plain.error_name());
            EXPECT_EQ(base.terse_autopsy(), plain.terse_autopsy());
            EXPECT_EQ(base.dumped_core(), plain.dumped_core());
            EXPECT_EQ(base.program(), "/bin/sh");
            // Status 0 has nothing to explain: there is neither a phrase nor an exception.
            if (c.status == 0) {
                EXPECT_FALSE(base.autopsy());
                EXPECT_FALSE(base.to_exception());
                continue;
            }
            // The result's own phrase: the command line and the pid.
            ASSERT_TRUE(base.autopsy());
            EXPECT_NE(base.autopsy()->find(std::string("/bin/sh -c ") + c.script), std::string::npos) << *base.autopsy();
            EXPECT_NE(base.autopsy()->find(std::to_string(*r.child_pid())), std::string::npos) << *base.autopsy();
            auto e = base.to_exception();
            ASSERT_TRUE(e);
            EXPECT_EQ(e->get("program"), "/bin/sh");
            EXPECT_EQ(e->get("stdout"), "");
        }
    }
    EXPECT_EQ(Object::run({.program = "/bin/sh", .args = {"-c", "kill -9 $$"}}).terse_autopsy(), "SIGKILL (9)");
    // The exit code is read as an errno value for the name, and 2 is ENOENT.
    EXPECT_EQ(Object::run({.program = "/bin/sh", .args = {"-c", "exit 2"}}).error_name(), "ENOENT");

    // Through the base class, a time-out is still the result's Timeout.
    Object slow = Object::run({.program = "/bin/sleep", .args = {"30"}, .timeout = 0.2s});
    const Orvane::ChildErrorStringifier& base = slow;
    ASSERT_TRUE(base.to_exception());
    EXPECT_TRUE(base.to_exception()->is_a("Timeout"));
    EXPECT_THROW(base.die_if_error(), Exception::Timeout);
    ASSERT_TRUE(base.autopsy());
    EXPECT_NE(base.autopsy()->find("time-out of 0.2 seconds"), std::string::npos) << *base.autopsy();
}

// Statuses a test cannot easily make a real child produce (a core needs a
// core limit and a core pattern that writes one).
TEST(ChildStatus, SyntheticWaitStatusesGiveTheSignalAndTheCoreFlag) {
    struct Case {
        int status;
        std::optional<int> signal, exit;
        bool core;
        const char* terse;
    } cases[] = {
        {SIGSEGV, SIGSEGV, 0, false, "SIGSEGV (11)"},
        {SIGSEGV | WCOREFLAG, SIGSEGV, 0, true, "SIGSEGV (11) (core dumped)"},
        {SIGKILL | WCOREFLAG, SIGKILL, 0, true, "SIGKILL (9) (core dumped)"},
        {SIGABRT | WCOREFLAG, SIGABRT, 0, true, "SIGABRT (6) (core dumped)"},
        {1 << 8, 0, 1, false, "1"},
        {255 << 8, 0, 255, false, "255"},
        {0, std::nullopt, std::nullopt, false, "OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The cases agree with the system's own decoding.
        ASSERT_EQ(WIFSIGNALED(c.status) && WCOREDUMP(c.status), c.core);
        Orvane::ChildErrorStringifier s(c.status, "/bin/x");
        EXPECT_EQ(s.signal_code(), c.signal);
        EXPECT_EQ(s.error_code(), c.exit);
        EXPECT_EQ(s.dumped_core(), c.core);
        EXPECT_EQ(s.terse_autopsy(), c.terse);
        if (c.status != 0) {
            ASSERT_TRUE(s.autopsy());
            EXPECT_EQ(s.autopsy()->find("core") != std::string::npos, c.core) << *s.autopsy();
        }
    }
}

// Whatever the caller set for SIGCHLD, each runner collects the status of
// its own child, and the caller's setting is back afterwards.
TEST_F(SafeRunTest, EveryRunnerCollectsItsChildsStatusWhateverTheCallerSetForSigchld) {
    for (const auto& setting : kCallerSigchld) {
        SCOPED_TRACE(setting.name);
        CallerSigchld caller(setting);
        for (bool fork_road : {false, true}) {
            SCOPED_TRACE(fork_road ? "fork road" : "spawn road");
            // /bin/false ends with 1, so a lost status that was taken for 0 would be noticed.
            Object r = Object::run(on_road({.program = "/bin/false"}, fork_road));
            EXPECT_EQ(r.CHILD_ERROR(), 1 << 8);
            EXPECT_TRUE(r.to_exception());
            // Checked after each run, because the runner may change the setting while it works but
            // has to put it back before it returns.
            EXPECT_TRUE(caller.in_force());
        }
        EXPECT_EQ(Orvane::SafeRun::Simple::saferun({"/bin/sh", "-c", "exit 3"}), "");
        EXPECT_EQ(Orvane::SafeRun::last_child_status(), 3 << 8);
        EXPECT_TRUE(caller.in_force());
        // The errno at the moment of the throw becomes the child's exit code, so 4 has to arrive
        // as 4 << 8.
        Orvane::ForkSync f = Orvane::ForkSync::new_quiet([]() -> int {
            errno = 4;
            throw std::runtime_error("fails");
        });
        EXPECT_EQ(f.CHILD_ERROR(), 4 << 8);
        EXPECT_TRUE(caller.in_force());
    }
}

// Someone else in the process may collect a child's status first (another
// thread's wait for any child); that status is lost, which is a failure.
TEST(Child, AStatusSomeoneElseCollectedIsAFailureNotASuccess) {
    using Orvane::Process::Child;
    for (bool with_deadline : {false, true}) {
        SCOPED_TRACE(with_deadline ? "wait_for" : "wait");
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) ::_exit(0);
        Child child(pid);
        int st = -1;
        // The test itself plays the other collector: it takes the status 0 before the Child object
        // can ask for it.
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        ASSERT_EQ(st, 0);
        // The -2 would mean that the wait ran into its deadline, which keeps that case apart from
        // a lost status.
        int got = with_deadline ? child.wait_for(std::chrono::seconds(30)).value_or(-2) : child.wait();
        EXPECT_EQ(got, Orvane::Process::LOST_STATUS);
        EXPECT_NE(got, 0);
        EXPECT_EQ(Orvane::ChildErrorStringifier(got).error_name(), "ECHILD");
    }
}

TEST_F(SafeRunTest, ProgramsThatCannotStartAreReportedNotThrown) {
    std::string noexec = dir_ + "/noexec";
    // The script exists, but mode 0644 has no execute bit, and without one even root gets EACCES.
    std::ofstream(noexec) << "#!/bin/sh\necho hi\n";
    ::chmod(noexec.c_str(), 0644);
    struct Case {
        std::string path;
        int err;
    } cases[] = {{dir_ + "/missing", ENOENT}, {noexec, EACCES}};
    for (const auto& c : cases) {
        for (bool fork_road : {false, true}) {
            SCOPED_TRACE(c.path + (fork_road ? " fork" : " spawn"));
            Object r = Object::run(on_road({.program = c.path}, fork_road));
            EXPECT_TRUE(r.exec_failed());
            // The errno of the failed start takes the place of the exit code: ENOENT is 2 and
            // gives 512. exec_failed() tells this apart from a program that ended with 2 itself.
            EXPECT_EQ(r.CHILD_ERROR(), c.err << 8);
            EXPECT_EQ(r.stdout(), "");
            EXPECT_NE(r.stderr().find(c.path), std::string::npos) << r.stderr();
            EXPECT_NE(r.stderr().find(std::strerror(c.err)), std::string::npos) << r.stderr();
        }
    }
}

TEST_F(SafeRunTest, BothTimeoutsEndASleepingChildPromptly) {
    struct Case {
        const char* name;
        Orvane::SafeRun::Seconds timeout, read_timeout;
        Output out;
        double expected;
    } cases[] = {
        {"overall", 0.3s, 0s, Output::capture(), 0.3},
        {"read", 30s, 0.3s, Output::capture(), 0.3},
        {"overall without any output pipe", 0.3s, 0s, Output::null(), 0.3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        Object r = Object::run({.program = "/bin/sleep", .args = {"30"}, .stdout = c.out, .stderr = Output::null(),
                                .timeout = c.timeout, .read_timeout = c.read_timeout});
        EXPECT_LT(seconds_since(start), 3.0);
        ASSERT_TRUE(r.timed_out());
        // timed_out() holds the limit that ran out, not the time that passed.
        EXPECT_DOUBLE_EQ(*r.timed_out(), c.expected);
        // sleep ends at the first signal, so the status shows SIGTERM and not SIGKILL.
        EXPECT_EQ(r.CHILD_ERROR(), SIGTERM);
        // The child has been reaped by then, and its number may already belong to another process,
        // so the result gives no pid.
        EXPECT_FALSE(r.child_pid());
        auto e = r.to_exception();
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->is_a("Timeout"));
        EXPECT_EQ(e->get("timeout"), c.expected);
        EXPECT_TRUE(e->get("pid").is_null());
    }
}

TEST_F(SafeRunTest, AChildThatIgnoresSigtermIsKilledAfterTheGrace) {
    // The empty trap makes the shell ignore SIGTERM. Its loop uses built-in commands only, so the
    // shell has no child of its own that could outlive it.
    Object r = Object::run({.program = "/bin/sh", .args = {"-c", "trap '' TERM; while :; do :; done"}, .timeout = 0.2s});
    ASSERT_TRUE(r.timed_out());
    EXPECT_EQ(r.CHILD_ERROR(), SIGKILL);
}

TEST_F(SafeRunTest, TenMebibytesOfInputPassThroughCatWithoutDeadlock) {
    std::string data(10 << 20, '\0');
    // The pattern repeats every 23 bytes, which does not divide the usual block sizes, so a lost
    // or swapped block changes the data.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    for (bool fork_road : {false, true}) {
        // A Linux pipe holds 64 KiB by default. cat stops reading once its output pipe is full, so
        // a parent that wrote all 10 MiB before it read anything would wait for ever.
        Object r = Object::run(on_road({.program = "/bin/cat", .stdin = Input::text(data), .timeout = 60s}, fork_road));
        EXPECT_EQ(r.CHILD_ERROR(), 0);
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 10 MiB strings on a
        // mismatch.
        EXPECT_TRUE(r.stdout() == data) << "got " << r.stdout().size() << " bytes";
    }
    // The same through a chunked source and a writer callback.
    std::size_t offset = 0;
    // The source hands out at most `max` bytes per call and ends the input with nullopt. The
    // offset advances by the size of the piece, as the last one may be shorter.
    Object chunks = Object::run({.program = "/bin/cat", .stdin = Input::source([&](std::size_t max) -> std::optional<std::string> {
                                     if (offset >= data.size()) return std::nullopt;
                                     std::string piece = data.substr(offset, max);
                                     offset += piece.size();
                                     return piece;
                                 })});
    EXPECT_TRUE(chunks.stdout() == data);
    // This one write blocks until cat has taken the last byte, so the runner has to read the
    // output while the callback is still busy.
    Object written = Object::run({.program = "/bin/cat", .stdin = Input::writer([&](int fd) {
                                      ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
                                  })});
    EXPECT_TRUE(written.stdout() == data);
}

TEST_F(SafeRunTest, AChildThatNeverReadsItsInputCannotHoldTheParentPastTheTimeout) {
    auto start = std::chrono::steady_clock::now();
    // The input pipe fills up and stays full, so the time limit has to cover the writing as well
    // as the reading.
    Object r = Object::run({.program = "/bin/sleep", .args = {"30"}, .stdin = Input::text(std::string(10 << 20, 'x')),
                            .timeout = 0.4s});
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_TRUE(r.timed_out());
}

TEST_F(SafeRunTest, ErrorsAfterTheStartKillAndReapTheChild) {
    // Input for a child that exits at once: the write fails and is thrown.
    EXPECT_THROW(Object::run({.program = "/bin/true", .stdin = Input::text(std::string(4 << 20, 'x'))}),
                 Exception::IO::WriteError);
    // A source that fails half-way: the running cat must not outlive the error.
    int calls = 0;
    auto failing = [&](std::size_t) -> std::optional<std::string> {
        // The first call delivers 1000 bytes, so cat is already running with input when the second
        // one throws.
        if (++calls > 1) throw std::runtime_error("source broke");
        return std::string(1000, 'x');
    };
    EXPECT_THROW(Object::run({.program = "/bin/cat", .stdin = Input::source(failing)}), std::runtime_error);
    // The hook throws while the child sleeps for 30 seconds; the child has to be ended before the
    // exception reaches the caller.
    EXPECT_THROW(Object::run({.program = "/bin/sleep", .args = {"30"}, .after_fork = [](pid_t) { throw std::runtime_error("x"); }}),
                 std::runtime_error);
    // TearDown checks that no child, running or zombie, is left.
}

TEST_F(SafeRunTest, TheChildSeesACleanedEnvironmentWithoutDuplicates) {
    ::setenv("ORVANE_TEST_SECRET", "leak", 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("HOME", "/parent/home", 1);
    for (bool fork_road : {false, true}) {
        SCOPED_TRACE(fork_road ? "fork road" : "spawn road");
        // LANG is set both in the parent and in set_env, so the two values have to become one
        // entry, and the one from set_env wins.
        Object r = Object::run(on_road({.program = "/usr/bin/env", .user = "someone", .homedir = "/home/someone",
                                        .set_env = {{"EXTRA", "1"}, {"LANG", "C"}}},
                                       fork_road));
        auto lines = Orvane::Text::split(r.stdout(), '\n');
        std::map<std::string, std::string> env;
        for (const auto& l : lines) {
            auto eq = l.find('=');
            ASSERT_NE(eq, std::string::npos) << l;
            // emplace reports false when the name is already there, which is how a second entry
            // for the same name is found.
            EXPECT_TRUE(env.emplace(l.substr(0, eq), l.substr(eq + 1)).second) << "duplicate " << l;
        }
        EXPECT_FALSE(env.count("ORVANE_TEST_SECRET"));
        EXPECT_EQ(env["HOME"], "/home/someone");
        EXPECT_EQ(env["USER"], "someone");
        // TMP and TEMP are not given; they are derived from the home directory.
        EXPECT_EQ(env["TMP"], "/home/someone/tmp");
        EXPECT_EQ(env["TEMP"], "/home/someone/tmp");
        EXPECT_EQ(env["EXTRA"], "1");
        EXPECT_EQ(env["LANG"], "C");

        // keep_env passes the parent's environment through: the variable that was filtered out
        // above appears, and HOME is the parent's.
        Object kept = Object::run(on_road({.program = "/usr/bin/env", .keep_env = true}, fork_road));
        EXPECT_NE(kept.stdout().find("ORVANE_TEST_SECRET=leak\n"), std::string::npos);
        EXPECT_NE(kept.stdout().find("HOME=/parent/home\n"), std::string::npos);
    }
    ::unsetenv("ORVANE_TEST_SECRET");
}

// The runner's cleaned environment is the system's one allow-list, on both
// roads.
TEST_F(SafeRunTest, TheCleanedEnvironmentKeepsExactlyTheSystemsAllowList) {
    // Held by pointer, because ScopedEnv can be neither copied nor moved into a vector.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const char* name : {"TMPDIR", "LOGNAME", "PWD", "TEAM_USER", "LC_TIME", "LC_NUMERIC", "TERM"})
        set.push_back(std::make_unique<ScopedEnv>(name, "x"));
    std::set<std::string> allowed;
    // The list of allowed names is one string with spaces between the names.
    for (const auto& n : Orvane::Text::split(Orvane::Env::get_safe_env_vars(), ' ')) allowed.insert(n);
    for (bool fork_road : {false, true}) {
        SCOPED_TRACE(fork_road ? "fork road" : "spawn road");
        auto env = env_of(Object::run(on_road({.program = "/usr/bin/env"}, fork_road)).stdout());
        for (const char* kept : {"TMPDIR", "LOGNAME", "PWD", "TEAM_USER", "TERM"}) EXPECT_EQ(env[kept], "x") << kept;
        // LC_TIME and LC_NUMERIC were set above but are not on the list, so they must not reach
        // the child.
        EXPECT_FALSE(env.count("LC_TIME"));
        EXPECT_FALSE(env.count("LC_NUMERIC"));
        // Nothing else: the allowed names and what the runner adds itself.
        for (const auto& [name, value] : env)
            EXPECT_TRUE(allowed.count(name) || name == "TMP" || name == "TEMP") << name;
    }
}

// With keep_env the caller's environment goes through, but a command on the
// fork road never starts without a home, a user name and a temporary
// directory.
TEST_F(SafeRunTest, WithKeepEnvTheForkRoadFillsTheHomeUserAndTemporaryDirectoryWhenUnset) {
    struct passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    // Copied into strings at once, as the result of getpwuid points to storage that a later lookup
    // may overwrite.
    const std::string home = pw->pw_dir, user = pw->pw_name;
    ScopedEnv no_home("HOME", std::nullopt), no_user("USER", std::nullopt), no_tmp("TMP", std::nullopt),
        no_temp("TEMP", std::nullopt), secret("ORVANE_TEST_SECRET", "kept");
    // The second argument `true` selects the fork road, the one that fills in these variables.
    auto env = env_of(Object::run(on_road({.program = "/usr/bin/env", .keep_env = true}, true)).stdout());
    EXPECT_EQ(env["HOME"], home);
    EXPECT_EQ(env["USER"], user);
    EXPECT_EQ(env["TMP"], home + "/tmp");
    EXPECT_EQ(env["TEMP"], home + "/tmp");
    EXPECT_EQ(env["ORVANE_TEST_SECRET"], "kept");

    // What is set stays as it is.
    ScopedEnv given_home("HOME", "/given"), given_user("USER", "given"), given_tmp("TMP", "/t");
    env = env_of(Object::run(on_road({.program = "/usr/bin/env", .keep_env = true}, true)).stdout());
    EXPECT_EQ(env["HOME"], "/given");
    EXPECT_EQ(env["USER"], "given");
    EXPECT_EQ(env["TMP"], "/t");
    // TEMP is still unset and gets filled from the HOME that is now in force; it does not follow
    // the given TMP.
    EXPECT_EQ(env["TEMP"], "/given/tmp");
}

// A bare program name is searched in PATH, as an exec of the command list
// does; only a name that starts with a path gets the executable check.
TEST_F(SafeRunTest, TheSimpleFrontEndsFindABareProgramNameInPath) {
    using namespace Orvane::SafeRun;
    const std::string bin = dir_ + "/bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    std::ofstream(bin + "/orvane-hello") << "#!/bin/sh\necho found \"$@\"\n";
    ::chmod((bin + "/orvane-hello").c_str(), 0755);
    std::ofstream(bin + "/orvane-noexec") << "#!/bin/sh\necho ran\n";
    ::chmod((bin + "/orvane-noexec").c_str(), 0644);
    {
        // The search has to pass over a directory that does not exist, and to accept an entry that
        // ends in a slash.
        ScopedEnv path("PATH", "/nonexistent:" + bin + "/");
        EXPECT_EQ(Simple::saferun({"orvane-hello", "a b"}), "found a b\n");
        EXPECT_EQ(last_child_status(), 0);
        // Not executable is not found; found nowhere fails to start.
        for (const char* name : {"orvane-noexec", "orvane-no-such-program"}) {
            auto out = Simple::saferunallerrors({name});
            EXPECT_EQ(out, std::nullopt) << name << ": " << out.value_or("");
            // -1 marks a command that never started; no exit code or signal produces that status.
            EXPECT_EQ(last_child_status(), -1) << name;
        }
    }
    // Without a PATH, or with an empty one, the fixed default applies.
    for (std::optional<std::string> path : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv set(("PATH"), path);
        EXPECT_EQ(Simple::saferun({"echo", "hello"}), "hello\n") << (path ? "empty" : "unset");
        EXPECT_EQ(last_child_status(), 0);
        EXPECT_EQ(Simple::saferunonlyerrors({"sh", "-c", "echo e >&2; exit 5"}), "e\n");
        EXPECT_EQ(last_child_status(), 5 << 8);
    }
    // Relative and empty PATH entries never name the current directory.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The program lies in this directory and is executable, so a search that looked in the current
    // directory would find it.
    ASSERT_EQ(::chdir(bin.c_str()), 0);
    // In a POSIX PATH an empty entry stands for the current directory. ":" consists of two such
    // entries, and the last value has one in the middle and one at... its double colon.
    for (const char* path : {".", "bin-not-absolute:.", ":", "/nonexistent::"}) {
        ScopedEnv set("PATH", path);
        EXPECT_EQ(Simple::saferunallerrors({"orvane-hello"}), std::nullopt) << path;
    }
    // The fixture deletes this directory at the end, so the process has to leave it first.
    ASSERT_EQ(::chdir(cwd), 0);
}

// Object::run searches a bare name as the simple front-ends do: found in
// PATH, and never taken from the current directory, on either road.
TEST_F(SafeRunTest, RunFindsABareProgramNameInPathAndNeverInTheCurrentDirectory) {
    const std::string bin = dir_ + "/bin", here = dir_ + "/here";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(here.c_str(), 0755), 0);
    std::ofstream(bin + "/orvane-hello") << "#!/bin/sh\necho found\n";
    ::chmod((bin + "/orvane-hello").c_str(), 0755);
    // The script is executable and would print its line, so its failure to start can only come
    // from the search.
    std::ofstream(here + "/orvane-here") << "#!/bin/sh\necho ran from here\n";
    ::chmod((here + "/orvane-here").c_str(), 0755);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(here.c_str()), 0);
    ScopedEnv path("PATH", bin);
    for (bool fork_road : {false, true}) {
        const char* road = fork_road ? "fork road" : "spawn road";
        Object found = Object::run(on_road({.program = "orvane-hello"}, fork_road));
        EXPECT_FALSE(found.exec_failed()) << road;
        EXPECT_EQ(found.stdout(), "found\n") << road;
        Object local = Object::run(on_road({.program = "orvane-here"}, fork_road));
        EXPECT_TRUE(local.exec_failed()) << road;
        // Empty output confirms that the script did not run.
        EXPECT_EQ(local.stdout(), "") << road;
    }
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(SafeRunTest, TheChildGetsNoDescriptorAboveTwo) {
    // A descriptor the caller left open without close-on-exec.
    int leaked = ::open("/dev/null", O_RDONLY);
    // It has to be 3 or higher, outside the three standard streams, for the check to mean
    // anything.
    ASSERT_GE(leaked, 3);
    for (bool fork_road : {false, true}) {
        Object r = Object::run(on_road({.program = kProbe, .args = {"fds"}}, fork_road));
        // The probe prints the numbers it finds open, so the inherited descriptor would show up as
        // a fourth one.
        EXPECT_EQ(r.stdout(), "0 1 2\n") << (fork_road ? "fork road" : "spawn road");
    }
    ::close(leaked);
}

TEST_F(SafeRunTest, OutputsGoToCallbacksAndDescriptors) {
    std::string seen;
    std::string path = dir_ + "/err";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // One stream goes to a callback and the other straight to the file. The descriptor still
    // belongs to the caller, who closes it after the run.
    Object r = Object::run({.program = "/bin/sh", .args = {"-c", "echo out; echo err >&2"},
                            .stdout = Output::callback([&](std::string_view d) { seen += d; }),
                            .stderr = Output::fd(fd)});
    ::close(fd);
    EXPECT_EQ(seen, "out\n");
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "err\n");
    // Nothing was captured, and asking for the text then throws instead of giving an empty string
    // that looks like silence.
    EXPECT_THROW(r.stdout(), Exception);
    EXPECT_THROW(r.stderr(), Exception);
}

TEST_F(SafeRunTest, BadOptionsAreThrownBeforeAnythingStarts) {
    EXPECT_THROW(Object::run({.program = ""}), Exception::MissingParameter);
    // `program` is a name or path and not a shell line, so this text is looked up as a whole and
    // not found.
    EXPECT_THROW(Object::run({.program = "/bin/echo hi | cat"}), Exception::ProgramNotFound);
    // merge() sends a stream into stdout, so it has no meaning for stdout itself.
    EXPECT_THROW(Object::run({.program = "/bin/true", .stdout = Output::merge()}), Exception::InvalidParameter);
    // An empty text gives the null device: cat ends at once.
    Object r = Object::run({.program = "/bin/cat", .stdin = Input::text("")});
    EXPECT_EQ(r.stdout(), "");
    EXPECT_EQ(r.CHILD_ERROR(), 0);
}

TEST_F(SafeRunTest, SimpleFrontEndsReturnTheRightStream) {
    using namespace Orvane::SafeRun;
    const std::vector<std::string> both = {"/bin/sh", "-c", "echo out; echo err >&2; exit 4"};
    EXPECT_EQ(Simple::saferunnoerror(both), "out\n");
    EXPECT_EQ(last_child_status(), 4 << 8);
    EXPECT_EQ(Simple::saferunonlyerrors(both), "err\n");
    EXPECT_EQ(Simple::saferunallerrors(both), "out\nerr\n");
    EXPECT_EQ(Errors::saferunallerrors_lines(both), (std::vector<std::string>{"out", "err"}));
    // The command started and wrote nothing to stdout, so the result is an empty string; nullopt
    // means that it did not start, as with the missing program below.
    EXPECT_EQ(Simple::saferunnoerror({"/bin/sh", "-c", "echo e >&2"}), "");
    EXPECT_EQ(Simple::saferun({dir_ + "/missing"}), std::nullopt);
    EXPECT_EQ(last_child_status(), -1);
    // A path with arguments in the same string is refused by an exception, unlike a missing
    // program.
    EXPECT_THROW(Simple::saferun({"/bin/ls -l"}), Exception::InvalidParameter);
    ::setenv("BASH_ENV", "/tmp/evil", 1);
    auto env = Simple::saferun({"/usr/bin/env"});
    ::unsetenv("BASH_ENV");
    ASSERT_TRUE(env);
    // The simple front-ends clean the environment as well; BASH_ENV names a file that bash runs
    // before a script.
    EXPECT_EQ(env->find("BASH_ENV="), std::string::npos);
}

// The same runner as an unprivileged user (uid 65534): a forked child drops
// its ids for good and runs the main cases; its exit status is the verdict.
TEST(SafeRunUnprivileged, TheMainCasesHoldAsNobody) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to 65534";
    // Nobody may not be able to search the build tree.
    OrvaneTest::TraversableCopy probe(kProbe);
    // Everything runs in a child because the ids cannot be taken back. Groups and group id are
    // dropped before the user id, since afterwards there would be no right to change them. The
    // exit codes 10 to 16 name the step that failed.
    EXPECT_EXIT(
        {
            gid_t g = 65534;
            if (::setgroups(1, &g) || ::setresgid(g, g, g) || ::setresuid(65534, 65534, 65534)) std::_Exit(10);
            Object a = Object::run({.program = "/bin/sh", .args = {"-c", "echo o; echo e >&2; exit 3"}});
            if (a.stdout() != "o\n" || a.stderr() != "e\n" || a.CHILD_ERROR() != 768) std::_Exit(11);
            std::string data(10 << 20, 'q');
            Object c = Object::run({.program = "/bin/cat", .stdin = Input::text(data)});
            if (c.stdout() != data) std::_Exit(12);
            Object m = Object::run({.program = "/nonexistent/prog"});
            if (!m.exec_failed() || m.CHILD_ERROR() != (ENOENT << 8)) std::_Exit(13);
            Object f = Object::run({.program = probe.path(), .args = {"fds"}});
            if (f.stdout() != "0 1 2\n") std::_Exit(14);
            Object t = Object::run({.program = "/bin/sleep", .args = {"30"}, .timeout = 0.2s});
            if (!t.timed_out()) std::_Exit(15);
            Object s = Object::run({.program = probe.path(), .args = {"shadow"}});
            if (s.stdout() != "EACCES\n") std::_Exit(16);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SafeRunTest, ExtraHandsEveryLineToTheLoggerAndTheBuffers) {
    using Orvane::SafeRun::Extra::run;
    // The script covers an empty line and a last piece without a line feed; both have to reach the
    // logger.
    const std::string script = "echo o1; echo e1 >&2; echo; echo o2; printf tail";
    std::vector<std::string> logged;
    std::string both;
    Object r = run({.base = {.program = "/bin/sh", .args = {"-c", script}},
                    .logger = [&](std::string_view l) { logged.emplace_back(l); },
                    .buffer = &both});
    EXPECT_EQ(r.CHILD_ERROR(), 0);
    // Two pipes give no fixed order between stdout and stderr, so the lines are compared as a
    // multiset.
    std::multiset<std::string> got(logged.begin(), logged.end());
    EXPECT_EQ(got, (std::multiset<std::string>{"o1", "e1", "", "o2", "tail"}));
    // Lines keep their line feeds in the buffer; the empty line is only a
    // line feed, and that is not empty.
    EXPECT_EQ(both.size(), std::string("o1\ne1\n\no2\ntail").size()) << both;
    EXPECT_NE(both.find("o1\n"), std::string::npos);
    EXPECT_NE(both.find("e1\n"), std::string::npos);
    EXPECT_TRUE(both.ends_with("tail")) << both;
    // The streams went to hooks: nothing was captured.
    EXPECT_THROW(r.stdout(), Exception);

    // The starting text shows that a buffer is appended to and not overwritten.
    std::string out, err, common = "kept:";
    // stdout has a buffer of its own here, so the common one receives just the lines of stderr.
    run({.base = {.program = "/bin/sh", .args = {"-c", "echo a; echo b >&2; echo c"}},
         .buffer = &common,
         .stdout_buffer = &out});
    EXPECT_EQ(out, "a\nc\n");
    EXPECT_EQ(common, "kept:b\n");
    run({.base = {.program = "/bin/sh", .args = {"-c", "echo a; echo b >&2"}}, .stdout_buffer = &out,
         .stderr_buffer = &err});
    EXPECT_EQ(err, "b\n");
}

TEST_F(SafeRunTest, ExtraKeepsTheNamedVariablesInTheCleanedEnvironmentOnBothRoads) {
    using Orvane::SafeRun::Extra::run;
    ::setenv("ORVANE_KEPT_A", "alpha", 1);
    ::setenv("ORVANE_KEPT_B", "beta", 1);
    ::unsetenv("ORVANE_NOT_SET");
    struct Case {
        // Takes one name, a list of names, or a map from names to values. Names take their value
        // from the parent's environment, while a map brings its own.
        Orvane::SafeRun::Extra::Envs envs;
        std::vector<std::string> present, absent;
    } cases[] = {
        {std::string("ORVANE_KEPT_A"), {"ORVANE_KEPT_A=alpha"}, {"ORVANE_KEPT_B="}},
        {std::vector<std::string>{"ORVANE_KEPT_A", "ORVANE_KEPT_B", "ORVANE_NOT_SET"},
         {"ORVANE_KEPT_A=alpha", "ORVANE_KEPT_B=beta"}, {"ORVANE_NOT_SET"}},
        {std::map<std::string, std::string>{{"ORVANE_KEPT_A", "given"}, {"HOME", "/elsewhere"}},
         {"ORVANE_KEPT_A=given", "HOME=/elsewhere"}, {"ORVANE_KEPT_B="}},
        {std::vector<std::string>{}, {}, {"ORVANE_KEPT_A=", "ORVANE_KEPT_B="}},
    };
    for (const auto& c : cases) {
        for (bool fork_road : {false, true}) {
            std::string out = "\n";  // every entry then starts after a line feed
            run({.base = on_road({.program = "/usr/bin/env"}, fork_road), .stdout_buffer = &out, .envs = c.envs});
            // The line feeds on both sides force a match of the whole entry, so a longer name or
            // value would not pass.
            for (const auto& p : c.present) EXPECT_NE(out.find("\n" + p + "\n"), std::string::npos) << p << "\n" << out;
            for (const auto& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << a << "\n" << out;
            // Still one entry per name.
            EXPECT_EQ(out.find("HOME="), out.rfind("HOME="));
        }
    }
    ::unsetenv("ORVANE_KEPT_A");
    ::unsetenv("ORVANE_KEPT_B");
}

TEST_F(SafeRunTest, ExtraRefusesHooksTogetherWithAnOutputOfTheStreamsOwn) {
    using Orvane::SafeRun::Extra::run;
    std::string buf;
    for (bool on_stdout : {true, false}) {
        // Built anew in each round, so just one of the two streams has an output of its own.
        Options base{.program = "/bin/true"};
        (on_stdout ? base.stdout : base.stderr) = Output::null();
        try {
            run({.base = base, .buffer = &buf});
            ADD_FAILURE() << "accepted";
        } catch (const Exception::InvalidParameter& e) {
            // The exception names the option that clashes with the buffer.
            EXPECT_EQ(e.get("name"), on_stdout ? "stdout" : "stderr");
        }
    }
}

// With reduced privileges (real uid 0, effective uid not 0) a command takes
// the fork road and drops to the effective ids for good before it starts.
TEST(SafeRunReduced, ACommandRunsWithTheEffectiveIdsForGood) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    OrvaneTest::TraversableCopy probe(kProbe);
    // The ids change in a child, so the test program keeps its own; each exit code from 10 to 13
    // stands for one step that went wrong.
    auto r = OrvaneTest::run_child([&] {
        // The group goes first: with the effective user id lowered, there would be no right left
        // to change the group.
        if (::setegid(65534) != 0 || ::seteuid(65534) != 0) return 10;
        if (!Orvane::SafeRun::privileges_reduced()) return 11;
        Object ids = Object::run({.program = probe.path(), .args = {"ids"}});
        // The probe tries to become uid 0. That would still succeed if the real or saved id had
        // stayed 0, so its failure shows that those were dropped too.
        Object root = Object::run({.program = probe.path(), .args = {"setuid0"}});
        std::printf("%s%s", ids.stdout().c_str(), root.stdout().c_str());
        try {
            // The simple front-end refuses to run with reduced privileges, so returning from it
            // normally counts as an error.
            Orvane::SafeRun::Simple::saferun({"/bin/true"});
            return 12;
        } catch (const Exception&) {
        }
        // The caller keeps its reduced state.
        uid_t ru, eu, su;
        ::getresuid(&ru, &eu, &su);
        return ru == 0 && eu == 65534 ? 0 : 13;
    });
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    // The four columns are the real, effective, saved and file system ids; all of them have to be
    // 65534.
    EXPECT_EQ(r.out, "Uid:\t65534\t65534\t65534\t65534\nGid:\t65534\t65534\t65534\t65534\nGroups:\t65534 \nFAILED\n");
}
