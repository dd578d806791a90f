#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "../support/Child.hpp"
#include "core/Alarm.hpp"
#include "core/App.hpp"
#include "core/ChildErrorStringifier.hpp"
#include "core/Env.hpp"
#include "core/Exception.hpp"
#include "core/TimeHiRes.hpp"
#include "core/Text.hpp"

extern char** environ;

using Orvane::ChildErrorStringifier;
using Orvane::Exception;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The wait status of `/bin/sh -c script` run in `dir`.
int status_of_shell(const std::string& script, const std::string& dir) {
    std::string cmd = "cd '" + dir + "' && " + script;
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -2;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

double timer_left() {
    struct itimerval it {};
    ::getitimer(ITIMER_REAL, &it);
    return static_cast<double>(it.it_value.tv_sec) + static_cast<double>(it.it_value.tv_usec) / 1e6;
}

}  // namespace

TEST(ChildErrorStringifier, StatusesOfRealChildren) {
    OrvaneTest::TempDir tmp;
    struct Case {
        const char* name;
        std::string script;
        std::optional<int> error_code, signal_code;
        bool core;
        const char* autopsy_part;
        const char* terse;
        const char* exception_type;  // "" for none
    };
    const Case cases[] = {
        {"success", "exit 0", std::nullopt, std::nullopt, false, nullptr, "OK", ""},
        {"exit 3", "exit 3", 3, 0, false, "“tool” reported error code “3” when it ended.", "3", "ProcessFailed::Error"},
        {"sigkill", "kill -s KILL $$", 0, 9, false, "“tool” ended because of the signal “SIGKILL” (9).", "SIGKILL (9)",
         "ProcessFailed::Signal"},
        {"abort with core", "ulimit -c unlimited; kill -s ABRT $$", 0, SIGABRT, true,
         "“tool” ended because of the signal “SIGABRT” (6). The subprocess dumped its memory to a core file.",
         "SIGABRT (6) (core dumped)", "ProcessFailed::Signal"},
    };
    for (const Case& c : cases) {
        ChildErrorStringifier s(status_of_shell(c.script, tmp.path()), "tool");
        EXPECT_EQ(s.error_code(), c.error_code) << c.name;
        EXPECT_EQ(s.signal_code(), c.signal_code) << c.name;
        EXPECT_EQ(s.dumped_core(), c.core) << c.name << " (is the core limit or pattern unusual here?)";
        if (c.autopsy_part) {
            ASSERT_TRUE(s.autopsy()) << c.name;
            EXPECT_EQ(*s.autopsy(), c.autopsy_part) << c.name;
        } else {
            EXPECT_FALSE(s.autopsy()) << c.name;
        }
        EXPECT_EQ(s.terse_autopsy(), c.terse) << c.name;
        auto e = s.to_exception();
        if (*c.exception_type == 0) {
            EXPECT_EQ(e, nullptr) << c.name;
            EXPECT_NO_THROW(s.die_if_error());
        } else {
            ASSERT_NE(e, nullptr) << c.name;
            EXPECT_EQ(e->type(), c.exception_type) << c.name;
            EXPECT_EQ(e->get("program"), "tool") << c.name;
            EXPECT_THROW(s.die_if_error(), Exception) << c.name;
        }
    }
    std::error_code ec;
    std::filesystem::remove(tmp / "core", ec);
}

// The exception speaks of the subprocess, as the autopsy does, where no
// program is known; with one it names it.
TEST(ChildErrorStringifier, TheExceptionWithoutAProgramNamesTheCodeOrSignalAlone) {
    struct Case {
        int status;
        std::optional<std::string> program;
        const char* text;
    };
    const Case cases[] = {
        {256, std::nullopt, "The subprocess reported error code “1” when it ended."},
        {9, std::nullopt, "The subprocess ended because of the signal “9”."},
        {256, "", "The subprocess reported error code “1” when it ended."},
        {256, "tar", "“tar” reported error code “1” when it ended."},
        {9, "tar", "“tar” ended because of the signal “9”."},
    };
    for (const Case& c : cases) {
        auto e = ChildErrorStringifier(c.status, c.program).to_exception();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->to_string_no_id(), c.text) << c.status << " " << c.program.value_or("(none)");
    }
}

TEST(ChildErrorStringifier, NamesAndTheStatusMinusOne) {
    // Status 137: signal 9 with the core flag.
    ChildErrorStringifier killed(137);
    EXPECT_EQ(killed.signal_code(), 9);
    EXPECT_EQ(killed.error_code(), 0);
    EXPECT_TRUE(killed.dumped_core());
    EXPECT_EQ(killed.signal_name(), "SIGKILL");
    EXPECT_EQ(*killed.autopsy(),
              "The subprocess ended because of the signal “SIGKILL” (9). The subprocess dumped its memory to a core file.");
    EXPECT_EQ(killed.to_exception()->get("signal_code"), 9);

    ChildErrorStringifier exited(256);
    EXPECT_EQ(exited.error_code(), 1);
    EXPECT_EQ(exited.signal_code(), 0);
    EXPECT_EQ(exited.error_name(), "EPERM");
    EXPECT_EQ(*exited.autopsy(), "The subprocess reported error code “1” when it ended.");
    EXPECT_EQ(ChildErrorStringifier(200 << 8).error_name(), "UNKNOWN");

    // -1 means the program never ran: no signal 127, no core.
    ChildErrorStringifier never(-1, "/usr/bin/missing");
    EXPECT_TRUE(never.exec_failed());
    EXPECT_EQ(never.signal_code(), std::nullopt);
    EXPECT_EQ(never.error_code(), std::nullopt);
    EXPECT_FALSE(never.dumped_core());
    EXPECT_EQ(*never.autopsy(), "The system could not start “/usr/bin/missing”.");
    EXPECT_EQ(never.terse_autopsy(), "could not be started");
    auto e = never.to_exception();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(contains(e->to_string_no_id(), "could not start “/usr/bin/missing”")) << e->to_string_no_id();
    EXPECT_FALSE(contains(e->to_string_no_id(), "signal"));
}

namespace {
// A subclass adds its own phrases and metadata.
class ToolResult : public ChildErrorStringifier {
public:
    using ChildErrorStringifier::ChildErrorStringifier;

protected:
    std::vector<Orvane::LocaleString> additional_phrases_for_autopsy() const override {
        return {Orvane::LocaleString("Its output was: [_1]", {"disk full"})};
    }
    Orvane::Json extra_error_args_for_die_if_error() const override { return {{"stderr", "disk full"}}; }
};
}  // namespace

TEST(ChildErrorStringifier, SubclassesAddPhrasesAndMetadata) {
    ToolResult r(2 << 8, "tar");
    EXPECT_EQ(*r.autopsy(), "“tar” reported error code “2” when it ended. Its output was: disk full");
    EXPECT_EQ(r.to_exception()->get("stderr"), "disk full");
    EXPECT_EQ(r.to_exception()->get("error_code"), 2);
}

TEST(Alarm, RestoreArithmetic) {
    struct Case {
        unsigned previous_left;
        long long elapsed;
        unsigned expected;
    };
    const Case cases[] = {{30, 5, 25}, {30, 40, 1}, {30, 30, 1}, {30, 29, 1}, {1, 0, 1}, {4000000000u, 1, 3999999999u}};
    for (const Case& c : cases)
        EXPECT_EQ(Orvane::Alarm::restore_seconds(c.previous_left, c.elapsed), c.expected)
            << c.previous_left << " - " << c.elapsed;
}

// Each case in its own child: the process alarm is process-wide.
TEST(Alarm, AScopedAlarmGivesBackTheEarlierAlarmAndHandler) {
    auto r = OrvaneTest::run_child([] {
        ::alarm(30);
        struct sigaction before {};
        ::sigaction(SIGALRM, nullptr, &before);
        {
            Orvane::Alarm a(10, [] {});
            // Upper bounds are exact; lower bounds leave a loaded machine
            // seconds of slack.
            double left = timer_left();
            if (left > 10 || left < 5) return 1;
            if (a.get_remaining() > 10 || a.get_remaining() < 5) return 2;
            // Fractions through the interval timer: alarm() would have made
            // 0.5 either 0 (disarmed) or 1.
            double prev = a.set(0.5);
            if (prev > 10 || prev < 5) return 3;
            left = timer_left();
            if (left > 0.5 || (left <= 0 && !Orvane::Alarm::rang())) return 4;
            a.set(2);
            left = timer_left();
            if (left > 2 || left < 1) return 5;
        }
        double left = timer_left();
        if (left > 30 || left < 25) return 6;
        struct sigaction after {};
        ::sigaction(SIGALRM, nullptr, &after);
        if (after.sa_handler != before.sa_handler) return 7;
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}

// The earlier alarm gets back what it had left less the whole seconds that
// passed, or 1 second once its time is up. Both cases run at once, each in
// its own child (the alarm is per process).
TEST(Alarm, TheEarlierAlarmIsReArmedForItsWholeSecondsLeft) {
    struct Case {
        unsigned earlier;
        int sleep_seconds;
        unsigned expected;
    };
    const Case cases[] = {{30, 5, 25}, {2, 4, 1}};
    std::vector<pid_t> pids;
    for (const Case& c : cases) {
        std::fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(c.earlier);
            auto t0 = std::chrono::steady_clock::now();
            {
                Orvane::Alarm a(10, [] {});
                struct timespec ts {c.sleep_seconds, 0};
                while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
                }
            }
            unsigned left = ::alarm(0);
            double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // A machine so busy that a whole extra second passed may leave one less.
            bool late = took >= c.sleep_seconds + 1;
            bool ok = left == c.expected || (late && c.expected > 1 && left == c.expected - 1);
            ::_exit(ok ? 0 : static_cast<int>(left < 100 ? left : 100));
        }
        pids.push_back(pid);
    }
    for (size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
        EXPECT_TRUE(WIFEXITED(status)) << "case " << i << ": status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "case " << i << " expected " << cases[i].expected
                                          << " but the earlier alarm got " << WEXITSTATUS(status);
    }
}

TEST(Alarm, ARingingAlarmInterruptsASleepAndItsActionRunsFromPoll) {
    auto r = OrvaneTest::run_child([] {
        int ran = 0;
        Orvane::Alarm a(0.1, [&] { ++ran; });
        auto t0 = std::chrono::steady_clock::now();
        double back = Orvane::TimeHiRes::sleep(2);
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (back != 2) return 1;
        if (waited > 1.5) return 2;           // ended early
        if (ran != 0) return 3;               // nothing ran inside the handler
        if (!Orvane::Alarm::rang()) return 4;
        if (!a.poll() || ran != 1) return 5;
        if (a.poll()) return 6;               // once per ring
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}

TEST(TimeHiRes, ClocksAgreeAndSleepWaitsOrFailsWithTheError) {
    auto [sec, nsec] = Orvane::TimeHiRes::clock_gettime();
    EXPECT_GE(nsec, 0);
    EXPECT_LT(nsec, 1000000000);
    auto [tsec, usec] = Orvane::TimeHiRes::gettimeofday();
    EXPECT_LE(std::llabs(tsec - sec), 1);
    EXPECT_LT(usec, 1000000);
    EXPECT_NEAR(Orvane::TimeHiRes::time(), static_cast<double>(::time(nullptr)), 2.0);

    errno = ENOTDIR;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Orvane::TimeHiRes::sleep(0.25), 0.25);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 0.24);
    EXPECT_LT(waited, 1.0);
    EXPECT_EQ(errno, ENOTDIR);

    try {
        Orvane::TimeHiRes::sleep(-1);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_TRUE(contains(e.to_string_no_id(), "-1 seconds")) << e.to_string_no_id();
        EXPECT_EQ(e.get("error"), EINVAL);
    }
}

TEST(HiRes, FileTimesCarryFractionsAndPreloadRefusesUnknownValues) {
    OrvaneTest::TempDir tmp;
    std::string f = tmp / "f";
    std::fclose(std::fopen(f.c_str(), "w"));
    struct timespec times[2] = {{1000, 250000000}, {2000, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    auto st = Orvane::HiRes::stat(f);
    ASSERT_TRUE(st);
    EXPECT_DOUBLE_EQ(st->atime, 1000.25);
    EXPECT_DOUBLE_EQ(st->mtime, 2000.5);
    EXPECT_FALSE(Orvane::HiRes::stat(tmp / "missing"));
    EXPECT_EQ(errno, ENOENT);

    EXPECT_NO_THROW(Orvane::HiRes::preload("fallback"));
    EXPECT_EQ(Orvane::HiRes::binding(), "fallback");
    try {
        Orvane::HiRes::preload("turbo");
        FAIL();
    } catch (const Orvane::PlainError& e) {
        EXPECT_TRUE(contains(e.what(), "turbo"));
    }
}

// The allow-list as a real child sees it after exec.
TEST(Env, CleanEnvLeavesOnlyAllowedNamesForARealChild) {
    auto r = OrvaneTest::run_child([] {
        ::setenv("SECRET_TOKEN", "x", 1);
        ::setenv("MY_TOOL_HOME", "/opt/tool", 1);
        ::setenv("TZ", "UTC", 1);
        ::setenv("LANG", "C", 1);
        ::setenv("HTTP_COOKIE", "session=1", 1);
        ::setenv("REMOTE_USER", "bob", 1);
        Orvane::Env::clean_env({"MY_TOOL_HOME", "HTTP_COOKIE"}, {"TZ"}, false);
        Orvane::Env::set_safe_path();
        ::execle("/usr/bin/env", "env", static_cast<char*>(nullptr), environ);
        return 98;
    });
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::set<std::string> names;
    for (const std::string& line : Orvane::Text::split(r.out, '\n')) names.insert(line.substr(0, line.find('=')));
    EXPECT_TRUE(names.count("MY_TOOL_HOME")) << r.out;
    EXPECT_TRUE(names.count("HTTP_COOKIE")) << r.out;
    EXPECT_TRUE(names.count("LANG")) << r.out;
    EXPECT_TRUE(names.count("REMOTE_USER")) << r.out;
    EXPECT_FALSE(names.count("SECRET_TOKEN")) << r.out;
    EXPECT_FALSE(names.count("TZ")) << r.out;
    std::set<std::string> allowed;
    for (const std::string& n : Orvane::Text::split(Orvane::Env::get_safe_env_vars(), ' ')) allowed.insert(n);
    for (const std::string& n : names)
        EXPECT_TRUE(allowed.count(n) || n == "MY_TOOL_HOME" || n == "HTTP_COOKIE") << n;
    EXPECT_TRUE(contains(r.out, "PATH=" + Orvane::Env::get_safe_path() + "\n")) << r.out;

    // The HTTP purge removes the two request variables even when kept.
    auto purged = OrvaneTest::run_child([] {
        ::setenv("HTTP_COOKIE", "session=1", 1);
        ::setenv("REMOTE_USER", "bob", 1);
        Orvane::Env::clean_env({"HTTP_COOKIE"}, {}, true);
        return (::getenv("HTTP_COOKIE") || ::getenv("REMOTE_USER")) ? 1 : 0;
    });
    EXPECT_EQ(purged.exit_code(), 0);
}

TEST(App, NamesAliasesAndUnknownValues) {
    namespace App = Orvane::App;
    EXPECT_EQ(App::set_appname("orvaned"), "orvane");
    EXPECT_TRUE(App::is_orvane());
    EXPECT_FALSE(App::is_webmail());
    EXPECT_EQ(App::get_normalized_name(), "orvane");
    EXPECT_EQ(App::set_appname("admin"), "overdesk");
    EXPECT_TRUE(App::is_overdesk());
    EXPECT_EQ(App::get_context_display_name(), "Overdesk");
    App::appname() = "webmaild";
    EXPECT_TRUE(App::is_webmail());
    EXPECT_EQ(App::get_canonical_appname(""), "");
    EXPECT_EQ(App::get_canonical_appname("ftpd"), "ftpd");
    App::set_appname("ftpd");
    try {
        App::get_normalized_name();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_TRUE(contains(e.to_string_no_id(), "ftpd"));
    }
    App::appname().clear();
}
