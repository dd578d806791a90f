#include "process/SafeRun.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/Paths.hpp"
#include "core/Text.hpp"

#include "../support/Child.hpp"

using namespace std::chrono_literals;
using Orvane::Exception;
using Orvane::SafeRun::Input;
using Orvane::SafeRun::Object;
using Orvane::SafeRun::Options;
using Orvane::SafeRun::Output;

namespace {

const std::string kProbe = std::string(ORVANE_SUPPORT_DIR) + "/child_probe";

// Every test must leave no child behind: neither running nor a zombie.
void expect_no_children() {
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
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        root_ = std::make_unique<Orvane::Paths::ScopedTestRoot>(dir_);
        Orvane::SafeRun::SAFEKILL_TIMEOUT() = 0.3s;
    }
    void TearDown() override {
        root_.reset();
        std::filesystem::remove_all(dir_);
        expect_no_children();
    }
    std::string dir_;
    std::unique_ptr<Orvane::Paths::ScopedTestRoot> root_;
};

// The two roads: spawn (no hook) and fork (a before_exec hook).
Options on_road(Options o, bool fork_road) {
    if (fork_road) o.before_exec = [] {};
    return o;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST_F(SafeRunTest, SeparateAndMergedStreamsKeepTheExitStatusOnBothRoads) {
    for (bool fork_road : {false, true}) {
        SCOPED_TRACE(fork_road ? "fork road" : "spawn road");
        Options o{.program = "/bin/sh", .args = {"-c", "echo o; echo e >&2; exit 3"}};
        Object sep = Object::run(on_road(o, fork_road));
        EXPECT_EQ(sep.stdout(), "o\n");
        EXPECT_EQ(sep.stderr(), "e\n");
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
            Object r = Object::run(on_road({.program = "/bin/sh", .args = {"-c", "exit " + std::to_string(code)}}, fork_road));
            EXPECT_EQ(r.CHILD_ERROR(), code << 8) << code << " fork=" << fork_road;
            EXPECT_FALSE(r.exec_failed()) << code << " fork=" << fork_road;
        }
    }
}

TEST_F(SafeRunTest, ASignalEndIsReportedAsASignal) {
    for (bool fork_road : {false, true}) {
        Object r = Object::run(on_road({.program = "/bin/sh", .args = {"-c", "kill -9 $$"}}, fork_road));
        EXPECT_EQ(r.CHILD_ERROR(), 9);
        EXPECT_EQ(r.signal_code(), 9);
        EXPECT_EQ(r.error_code(), 0);
        EXPECT_EQ(r.signal_name(), "KILL");
        auto e = r.to_exception();
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->is_a("ProcessFailed::Signal"));
        EXPECT_EQ(e->get("signal_code"), 9);
    }
}

TEST_F(SafeRunTest, ProgramsThatCannotStartAreReportedNotThrown) {
    std::string noexec = dir_ + "/noexec";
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
        EXPECT_DOUBLE_EQ(*r.timed_out(), c.expected);
        EXPECT_EQ(r.CHILD_ERROR(), SIGTERM);
        EXPECT_FALSE(r.child_pid());
        auto e = r.to_exception();
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->is_a("Timeout"));
        EXPECT_EQ(e->get("timeout"), c.expected);
        EXPECT_TRUE(e->get("pid").is_null());
    }
}

TEST_F(SafeRunTest, AChildThatIgnoresSigtermIsKilledAfterTheGrace) {
    Object r = Object::run({.program = "/bin/sh", .args = {"-c", "trap '' TERM; while :; do :; done"}, .timeout = 0.2s});
    ASSERT_TRUE(r.timed_out());
    EXPECT_EQ(r.CHILD_ERROR(), SIGKILL);
}

TEST_F(SafeRunTest, TenMebibytesOfInputPassThroughCatWithoutDeadlock) {
    std::string data(10 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    for (bool fork_road : {false, true}) {
        Object r = Object::run(on_road({.program = "/bin/cat", .stdin = Input::text(data), .timeout = 60s}, fork_road));
        EXPECT_EQ(r.CHILD_ERROR(), 0);
        EXPECT_TRUE(r.stdout() == data) << "got " << r.stdout().size() << " bytes";
    }
    // The same through a chunked source and a writer callback.
    std::size_t offset = 0;
    Object chunks = Object::run({.program = "/bin/cat", .stdin = Input::source([&](std::size_t max) -> std::optional<std::string> {
                                     if (offset >= data.size()) return std::nullopt;
                                     std::string piece = data.substr(offset, max);
                                     offset += piece.size();
                                     return piece;
                                 })});
    EXPECT_TRUE(chunks.stdout() == data);
    Object written = Object::run({.program = "/bin/cat", .stdin = Input::writer([&](int fd) {
                                      ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
                                  })});
    EXPECT_TRUE(written.stdout() == data);
}

TEST_F(SafeRunTest, AChildThatNeverReadsItsInputCannotHoldTheParentPastTheTimeout) {
    auto start = std::chrono::steady_clock::now();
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
        if (++calls > 1) throw std::runtime_error("source broke");
        return std::string(1000, 'x');
    };
    EXPECT_THROW(Object::run({.program = "/bin/cat", .stdin = Input::source(failing)}), std::runtime_error);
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
        Object r = Object::run(on_road({.program = "/usr/bin/env", .user = "someone", .homedir = "/home/someone",
                                        .set_env = {{"EXTRA", "1"}, {"LANG", "C"}}},
                                       fork_road));
        auto lines = Orvane::Text::split(r.stdout(), '\n');
        std::map<std::string, std::string> env;
        for (const auto& l : lines) {
            auto eq = l.find('=');
            ASSERT_NE(eq, std::string::npos) << l;
            EXPECT_TRUE(env.emplace(l.substr(0, eq), l.substr(eq + 1)).second) << "duplicate " << l;
        }
        EXPECT_FALSE(env.count("ORVANE_TEST_SECRET"));
        EXPECT_EQ(env["HOME"], "/home/someone");
        EXPECT_EQ(env["USER"], "someone");
        EXPECT_EQ(env["TMP"], "/home/someone/tmp");
        EXPECT_EQ(env["TEMP"], "/home/someone/tmp");
        EXPECT_EQ(env["EXTRA"], "1");
        EXPECT_EQ(env["LANG"], "C");

        Object kept = Object::run(on_road({.program = "/usr/bin/env", .keep_env = true}, fork_road));
        EXPECT_NE(kept.stdout().find("ORVANE_TEST_SECRET=leak\n"), std::string::npos);
        EXPECT_NE(kept.stdout().find("HOME=/parent/home\n"), std::string::npos);
    }
    ::unsetenv("ORVANE_TEST_SECRET");
}

TEST_F(SafeRunTest, TheChildGetsNoDescriptorAboveTwo) {
    // A descriptor the caller left open without close-on-exec.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    for (bool fork_road : {false, true}) {
        Object r = Object::run(on_road({.program = kProbe, .args = {"fds"}}, fork_road));
        EXPECT_EQ(r.stdout(), "0 1 2\n") << (fork_road ? "fork road" : "spawn road");
    }
    ::close(leaked);
}

TEST_F(SafeRunTest, OutputsGoToCallbacksAndDescriptors) {
    std::string seen;
    std::string path = dir_ + "/err";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Object r = Object::run({.program = "/bin/sh", .args = {"-c", "echo out; echo err >&2"},
                            .stdout = Output::callback([&](std::string_view d) { seen += d; }),
                            .stderr = Output::fd(fd)});
    ::close(fd);
    EXPECT_EQ(seen, "out\n");
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "err\n");
    EXPECT_THROW(r.stdout(), Exception);
    EXPECT_THROW(r.stderr(), Exception);
}

TEST_F(SafeRunTest, BadOptionsAreThrownBeforeAnythingStarts) {
    EXPECT_THROW(Object::run({.program = ""}), Exception::MissingParameter);
    EXPECT_THROW(Object::run({.program = "/bin/echo hi | cat"}), Exception::ProgramNotFound);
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
    EXPECT_EQ(Simple::saferunnoerror({"/bin/sh", "-c", "echo e >&2"}), "");
    EXPECT_EQ(Simple::saferun({dir_ + "/missing"}), std::nullopt);
    EXPECT_EQ(last_child_status(), -1);
    EXPECT_THROW(Simple::saferun({"/bin/ls -l"}), Exception::InvalidParameter);
    ::setenv("BASH_ENV", "/tmp/evil", 1);
    auto env = Simple::saferun({"/usr/bin/env"});
    ::unsetenv("BASH_ENV");
    ASSERT_TRUE(env);
    EXPECT_EQ(env->find("BASH_ENV="), std::string::npos);
}

// The same runner as an unprivileged user (uid 65534): a forked child drops
// its ids for good and runs the main cases; its exit status is the verdict.
TEST(SafeRunUnprivileged, TheMainCasesHoldAsNobody) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to 65534";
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
            Object f = Object::run({.program = kProbe, .args = {"fds"}});
            if (f.stdout() != "0 1 2\n") std::_Exit(14);
            Object t = Object::run({.program = "/bin/sleep", .args = {"30"}, .timeout = 0.2s});
            if (!t.timed_out()) std::_Exit(15);
            Object s = Object::run({.program = kProbe, .args = {"shadow"}});
            if (s.stdout() != "EACCES\n") std::_Exit(16);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SafeRunTest, ExtraHandsEveryLineToTheLoggerAndTheBuffers) {
    using Orvane::SafeRun::Extra::run;
    const std::string script = "echo o1; echo e1 >&2; echo; echo o2; printf tail";
    std::vector<std::string> logged;
    std::string both;
    Object r = run({.base = {.program = "/bin/sh", .args = {"-c", script}},
                    .logger = [&](std::string_view l) { logged.emplace_back(l); },
                    .buffer = &both});
    EXPECT_EQ(r.CHILD_ERROR(), 0);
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

    std::string out, err, common = "kept:";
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
        Options base{.program = "/bin/true"};
        (on_stdout ? base.stdout : base.stderr) = Output::null();
        try {
            run({.base = base, .buffer = &buf});
            ADD_FAILURE() << "accepted";
        } catch (const Exception::InvalidParameter& e) {
            EXPECT_EQ(e.get("name"), on_stdout ? "stdout" : "stderr");
        }
    }
}

// With reduced privileges (real uid 0, effective uid not 0) a command takes
// the fork road and drops to the effective ids for good before it starts.
TEST(SafeRunReduced, ACommandRunsWithTheEffectiveIdsForGood) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    auto r = OrvaneTest::run_child([] {
        if (::setegid(65534) != 0 || ::seteuid(65534) != 0) return 10;
        if (!Orvane::SafeRun::privileges_reduced()) return 11;
        Object ids = Object::run({.program = kProbe, .args = {"ids"}});
        Object root = Object::run({.program = kProbe, .args = {"setuid0"}});
        std::printf("%s%s", ids.stdout().c_str(), root.stdout().c_str());
        try {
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
    EXPECT_EQ(r.out, "Uid:\t65534\t65534\t65534\t65534\nGid:\t65534\t65534\t65534\t65534\nGroups:\t65534 \nFAILED\n");
}
