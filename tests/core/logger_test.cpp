/*
 * Checks the logger from the outside: each test points the panel's paths at a temporary root, logs
 * something, then reads back the error log, the panic log or the captured streams. LogRoot
 * supplies that root and empties the logger cache before and after. Work that changes process-wide
 * state, such as the process title, standard error or the environment, mostly runs in a forked
 * child, which hands back its exit code and its output. The later tests cover the Debug helpers
 * and the lazy notification adapter, which write through the same logger.
 */
#include "core/Logger.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "../support/Child.hpp"
#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "core/ProcessTitle.hpp"
#include "core/Regex.hpp"

#include <fstream>

using Orvane::Logger;
using OrvaneTest::slurp;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A re-rooted panel with its log directory, and a clean logger cache.
struct LogRoot {
    OrvaneTest::TempDir tmp;
    // Must stay below tmp: it is built from tmp's path, and as members are destroyed in reverse
    // order, the paths are restored before the directory goes.
    Orvane::Paths::ScopedTestRoot root{tmp.path()};
    LogRoot() {
        std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Logs));
        // A logger cached by an earlier test could still hold a log file under that test's root.
        Logger::clear_singleton_stash();
    }
    ~LogRoot() { Logger::clear_singleton_stash(); }
    // Reads the file anew on each call, so a test can look again after logging more.
    std::string error_log() const { return slurp(Logger::std_log_file()); }
    std::string panic_log() const { return slurp(Logger::panic_log_file()); }
};

// Gives the permission bits together with set-uid, set-gid and sticky. A missing file yields 0,
// because st starts zeroed, and so fails a comparison with 0600.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(Logger, NewWithTheSameArgumentsReturnsTheCachedLoggerAndCountsClones) {
    LogRoot r;
    auto a = Logger::create({.log_pid = true});
    auto b = Logger::create({.log_pid = true});
    EXPECT_EQ(a, b);
    // The count belongs to the shared logger and rises when the cache hands it out again: one
    // creation plus one reuse gives 1.
    EXPECT_EQ(b->cloned(), 1);
    EXPECT_NE(Logger::create({.log_pid = false}), a);
    auto fresh = Logger::create({.no_load_from_cache = true, .log_pid = true});
    EXPECT_NE(fresh, a);
    EXPECT_EQ(fresh->cloned(), 0);
    Logger::clear_singleton_stash();
    // a is still held here, so its address cannot be reused and the comparison really tells two
    // loggers apart.
    EXPECT_NE(Logger::create({.log_pid = true}), a);
}

TEST(Logger, OpenNowWithUseNoFilesIsRefused) {
    // The two options contradict each other: one asks for the log file to be opened at once, the
    // other forbids files.
    EXPECT_THROW(Logger::create({.open_now = true, .use_no_files = true}), Orvane::PlainError);
}

// Every level: what reaches the error log and the panic log, and whether it throws.
TEST(Logger, LevelsWriteTheirLogsAndTheDyingOnesThrow) {
    struct Case {
        const char* level;
        bool throws;
        bool in_panic_log;
    };
    // deprecated does not throw here because the fresh root holds no sandbox marker file; the last
    // test creates one and expects the throw.
    const Case cases[] = {{"info", false, false},   {"warn", false, false},    {"error", false, false},
                          {"die", true, false},     {"panic", true, true},     {"invalid", false, true},
                          {"deprecated", false, true}};
    for (const Case& c : cases) {
        LogRoot r;
        ::umask(0277);  // the logs still get exactly 0600
        // Without a trace the message is the last text in the file, which the ends_with check
        // below needs.
        auto log = Logger::create({.no_load_from_cache = true, .backtrace = false});
        std::string message = std::string("message at ") + c.level;
        bool threw = false;
        std::string thrown;
        try {
            std::string l = c.level;
            if (l == "info") log->info(message);
            else if (l == "warn") log->warn(message);
            else if (l == "error") log->error(message);
            else if (l == "die") log->die(message);
            else if (l == "panic") log->panic(message);
            else if (l == "invalid") log->invalid(message);
            else log->deprecated(message);
        } catch (const Orvane::PlainError& e) {
            threw = true;
            thrown = e.what();
        }
        ::umask(022);
        EXPECT_EQ(threw, c.throws) << c.level;
        if (c.throws) {
            // The thrown text has neither stamp nor service name, but it carries the pid although
            // log_pid was not set, as in "die [1234] message at die".
            EXPECT_TRUE(contains(thrown, std::string(c.level) + " [" + std::to_string(::getpid()) + "] " + message))
                << thrown;
        }
        std::string line = r.error_log();
        EXPECT_TRUE(contains(line, std::string("] ") + c.level + " [")) << c.level << ": " << line;
        EXPECT_TRUE(line.ends_with(message + "\n")) << c.level << ": " << line;
        // Under the umask 0277 a plain create with mode 0600 would leave 0400, so equality shows
        // that the mask does not decide the mode.
        EXPECT_EQ(mode_of(Logger::std_log_file()), 0600u) << c.level;
        EXPECT_EQ(contains(r.panic_log(), message), c.in_panic_log) << c.level;
        if (c.in_panic_log) {
            EXPECT_EQ(mode_of(Logger::panic_log_file()), 0600u) << c.level;
        }
    }
}

TEST(Logger, FileLinesHoldStampLevelServicePidAndText) {
    LogRoot r;
    auto log = Logger::create({.no_load_from_cache = true, .log_pid = true, .backtrace = false});
    Orvane::ProcessTitle::set("svc-name");
    log->warn("disk is full");
    std::string line = r.error_log();
    // "[2026-12-31 08:23:06 +0000] warn [svc-name] [1234] disk is full\n"
    static const Orvane::Regex kLine(
        R"(\A\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4}\] warn \[svc-name\] \[(\d+)\] disk is full\n\z)");
    // \A and \z tie the match to the whole file, so a second line or any trailing text fails it.
    // Group 1 is the pid.
    auto m = kLine.search(line);
    ASSERT_TRUE(m) << line;
    EXPECT_EQ(std::string(m->group(1)), std::to_string(::getpid()));
}

TEST(Logger, RawWritesTheMessageExactly) {
    LogRoot r;
    auto log = Logger::create({.no_load_from_cache = true});
    log->raw("no stamp, no newline");
    log->raw("|second");
    // Nothing is put between the two messages either, so the second starts right where the first
    // ended.
    EXPECT_EQ(r.error_log(), "no stamp, no newline|second");
}

TEST(Logger, BacktraceAppendsASanitisedTraceWithoutTheLoggersFrames) {
    LogRoot r;
    auto log = Logger::create({.no_load_from_cache = true, .backtrace = true});
    log->error("with trace");
    std::string text = r.error_log();
    // The trace starts on the line after the message, with each test of its form resting on the
    // two-space "at" prefix of the first frame.
    EXPECT_TRUE(contains(text, "with trace\n  at ")) << text;
    EXPECT_FALSE(contains(text, "Orvane::Logger::logger")) << text;
    // ENABLE_BACKTRACE overrides the logger's own setting.
    Logger::ENABLE_BACKTRACE() = false;
    log->error("now without");
    // The override is shared by the whole process; reset gives the decision back to each logger's
    // own setting before later tests run.
    Logger::ENABLE_BACKTRACE().reset();
    EXPECT_TRUE(r.error_log().ends_with("now without\n")) << r.error_log();
}

TEST(Logger, TheTraceMarkerFileTurnsTracesOnForNewLoggers) {
    LogRoot r;
    EXPECT_FALSE(Logger::create({.no_load_from_cache = true})->get_backtrace());
    std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Var));
    { std::ofstream(Logger::trace_marker_file()) << ""; }
    // An empty file is enough: its presence counts, not its content. An explicit backtrace option,
    // as in the next check, wins over the marker.
    EXPECT_TRUE(Logger::create({.no_load_from_cache = true})->get_backtrace());
    EXPECT_FALSE(Logger::create({.no_load_from_cache = true, .backtrace = false})->get_backtrace());
}

TEST(Logger, DebugDoesNothingAtLevelZeroUnlessForced) {
    LogRoot r;
    auto log = Logger::create({.no_load_from_cache = true});
    // Setting output to 0 silences the terminal echo alone; the forced record below uses it too
    // and still reaches the error log.
    EXPECT_EQ(log->debug("quiet", Orvane::Json{{"output", 0}}), std::nullopt);
    EXPECT_EQ(r.error_log(), "");
    auto forced = log->debug("forced", Orvane::Json{{"force", 1}, {"output", 0}});
    // Stops the test here if there is no record, since the next line dereferences it.
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->level, "debug");
    EXPECT_TRUE(contains(r.error_log(), "] debug [")) << r.error_log();
    Orvane::Debug::debug_level(1);
    EXPECT_TRUE(log->debug("levelled", Orvane::Json{{"output", 0}}));
    // The level is process-wide, so it goes back to zero for the tests that follow.
    Orvane::Debug::debug_level(0);
    EXPECT_TRUE(contains(r.error_log(), "levelled")) << r.error_log();
}

// Terminal echoes depend on the standard streams: run in a child whose
// standard input is /dev/null (not a terminal) and whose output is captured.
TEST(Logger, TerminalOutputFollowsTheLevelTable) {
    LogRoot r;
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* out;
        const char* err;
    };
    // Both streams are compared for equality, so an empty string means silence. Echoed lines carry
    // no time stamp. The open_now row shows that option suppressing the echo that use_stdout would
    // give, and the last row shows DISABLE_OUTPUT winning over an explicit output of 3.
    const Case cases[] = {
        {"warn without a terminal", [] { Logger::create({.no_load_from_cache = true})->warn("w"); }, "", ""},
        {"error without a terminal", [] { Logger::create({.no_load_from_cache = true})->error("e"); }, "", ""},
        {"info to a pipe", [] { Logger::create({.no_load_from_cache = true})->info("i"); }, "", ""},
        {"info with use_stdout", [] { Logger::create({.no_load_from_cache = true, .use_stdout = true})->info("i"); },
         "info [tool] i\n", ""},
        {"info with open_now", [] { Logger::create({.open_now = true, .no_load_from_cache = true, .use_stdout = true})->info("i"); },
         "", ""},
        {"panic always on stderr",
         [] {
             // panic throws after writing; the exception is swallowed so that the child can still
             // return 0 and have its streams compared.
             try {
                 Logger::create({.no_load_from_cache = true})->panic("p");
             } catch (...) {
             }
         },
         "", "panic [tool] p\n"},
        {"output 3 on both",
         [] {
             Logger::create({.no_load_from_cache = true})->logger({.message = "b", .level = "warn", .output = 3});
         },
         "warn [tool] b\n", "warn [tool] b\n"},
        {"disabled output",
         [] {
             Logger::DISABLE_OUTPUT() = true;
             Logger::create({.no_load_from_cache = true})->logger({.message = "b", .level = "warn", .output = 3});
         },
         "", ""},
    };
    for (const Case& c : cases) {
        // A child per case keeps the title, the cached program name and DISABLE_OUTPUT from
        // reaching the next case.
        auto res = OrvaneTest::run_child([&] {
            // This title shortens to "tool", the name in the expected lines: the arguments, the
            // directory and the extension all go.
            Orvane::ProcessTitle::set("/opt/x/tool.sh --dir=/tmp");
            c.call();
            return 0;
        });
        EXPECT_EQ(res.exit_code(), 0) << c.name << res.err;
        EXPECT_EQ(res.out, c.out) << c.name;
        EXPECT_EQ(res.err, c.err) << c.name;
    }
}

TEST(Logger, FindPrognameCutsAtTheFirstBlankBeforeTakingTheBaseName) {
    // The order of the cuts matters for titles with a slash in their arguments. "/x/tool.sh
    // --dir=/tmp" is first cut to "/x/tool.sh" and then gives "tool"; taking the base name first
    // would give "tmp". In the last row it would give "w" instead of "run".
    const std::pair<const char*, const char*> cases[] = {
        {"/x/tool.sh --dir=/tmp", "tool"},
        {"/usr/local/orvane/bin/vanterd", "vanterd"},
        {"vanterd - scheduling", "vanterd"},
        {"upcp.static", "upcp"},
        {"./bin/tool.d/run z/w", "run"},
    };
    for (auto [title, want] : cases) {
        auto res = OrvaneTest::run_child([&] {
            Orvane::ProcessTitle::set(title);
            std::string first = Logger::find_progname();
            // Cached per process: a later title change is not seen ...
            Orvane::ProcessTitle::set("other");
            if (Logger::find_progname() != first) return 2;
            // ... but a forked child computes its own.
            auto inner = OrvaneTest::run_child([] { return Logger::find_progname() == "other" ? 0 : 3; });
            std::fputs(first.c_str(), stdout);
            // Passes the inner child's result outwards, so an exit code of 3 means the forked
            // process kept its parent's name, and 2 that the cache did not hold.
            return inner.exit_code();
        });
        EXPECT_EQ(res.exit_code(), 0) << title;
        EXPECT_EQ(res.out, want) << title;
    }
}

TEST(Logger, LogFilesAreNeverFollowedThroughALink) {
    LogRoot r;
    OrvaneTest::TempDir other;
    std::string target = other / "target";
    { std::ofstream(target) << ""; }
    // The target exists and is writable, so an open that followed the link would succeed and the
    // line would end up there.
    std::filesystem::create_symlink(target, Logger::std_log_file());
    auto res = OrvaneTest::run_child([] {
        Logger::create({.no_load_from_cache = true})->warn("must not reach the target");
        return 0;
    });
    EXPECT_EQ(slurp(target), "");
    // The line still goes somewhere: standard error.
    EXPECT_TRUE(contains(res.err, "must not reach the target")) << res.err;
}

TEST(Logger, ChildrenOfThePanelDaemonLogToStandardError) {
    LogRoot r;
    auto res = OrvaneTest::run_child([] {
        ::setenv("ORVANE", "1", 1);
        Logger::create({.no_load_from_cache = true})->warn("collected by the daemon");
        // ORVANE stays set, yet the second logger writes to the error log: being the daemon itself
        // outweighs the variable. Skipping the cache matters here, as the first logger has already
        // settled on standard error.
        Orvane::Server::Utils::set_in_panel_daemon(true);
        Logger::create({.no_load_from_cache = true})->warn("inside the daemon");
        return 0;
    });
    EXPECT_TRUE(contains(res.err, "collected by the daemon")) << res.err;
    EXPECT_FALSE(contains(r.error_log(), "collected by the daemon"));
    EXPECT_TRUE(contains(r.error_log(), "inside the daemon")) << r.error_log();
}

TEST(Logger, ALogHandleClosedBehindTheLoggersBackIsReopened) {
    LogRoot r;
    auto log = Logger::create({.no_load_from_cache = true});
    log->warn("first");
    // A number of 3 or more shows that a file was opened and that the logger did not fall back to
    // a standard stream.
    ASSERT_GE(log->get_fh(), 3);
    ::close(log->get_fh());
    log->warn("second");
    EXPECT_TRUE(contains(r.error_log(), "second")) << r.error_log();
    // Descriptor 2 is standard error, and usingstderr must follow the handle that was set, not the
    // one the logger opened itself.
    log->set_fh(2);
    EXPECT_TRUE(log->usingstderr());
}

// A later open can get the number of a log descriptor that was closed behind
// the logger's back; the file behind that number is not the log.
TEST(Logger, ADescriptorNumberReusedByAnotherFileIsNeitherWrittenNorClosed) {
    LogRoot r;
    const std::string state = r.tmp / "state.json";
    auto log = Logger::create({.no_load_from_cache = true, .backtrace = false});
    log->warn("first");
    const int number = log->get_fh();
    ASSERT_GE(number, 3);
    ::close(number);
    // POSIX hands out the lowest free descriptor, so an open straight after the close gets the
    // log's old number; the assertion below stops the test if it did not.
    int fd = ::open(state.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(fd, number);
    log->warn("second");
    // The state file still occupies the old number, so a log that was opened again must have
    // another one.
    EXPECT_NE(log->get_fh(), number);
    log.reset();  // nor does the logger close it when it goes
    // F_GETFD fails on a closed descriptor, so any other result proves that the state file is
    // still open.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    ::close(fd);
    EXPECT_EQ(slurp(state), "");
    std::string lines = r.error_log();
    EXPECT_TRUE(contains(lines, "first")) << lines;
    EXPECT_TRUE(contains(lines, "second")) << lines;
}

// Anyone who can write to the log directory can plant a FIFO there. Opening
// it must not wait for a reader; the lines go to standard error instead,
// both the error log's and the panic log's.
TEST(Logger, AFifoAtALogPathIsRefusedAtOnceAndTheLinesGoToStandardError) {
    // Both rounds are needed. Without a reader, a non-blocking open for writing fails by itself;
    // with a reader it succeeds, so the logger has to notice that the path is no regular file.
    for (bool with_reader : {false, true}) {
        LogRoot r;
        ASSERT_EQ(::mkfifo(Logger::std_log_file().c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo(Logger::panic_log_file().c_str(), 0600), 0);
        int readers[2] = {-1, -1};
        if (with_reader) {
            // O_NONBLOCK lets the reading end open at once although there is no writer yet.
            readers[0] = ::open(Logger::std_log_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            readers[1] = ::open(Logger::panic_log_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
        auto res = OrvaneTest::run_child([] {
            ::alarm(30);  // a hung open ends the child instead of the test
            auto log = Logger::create({.no_load_from_cache = true, .backtrace = false});
            try {
                log->panic("the pipe is planted");
            } catch (const Orvane::PlainError&) {
            }
            // Redirecting standard error must refuse the FIFO as well, and it reports that by
            // returning false.
            if (Logger::redirect_stderr_to_error_log()) return 2;
            return log->usingstderr() ? 0 : 3;
        });
        // A hung open shows up here as the alarm's signal instead of an exit code.
        EXPECT_EQ(res.exit_code(), 0) << "reader " << with_reader << ": signal " << res.signal() << res.err;
        // The file line (stamped) and the terminal echo of panic.
        static const Orvane::Regex kFileLine(R"(^\[[^]]+\] panic \[[^]]+\] the pipe is planted$)",
                                             Orvane::Regex::Multiline);
        // The echo starts with the level and the file line with a bracketed stamp, so the anchored
        // pattern cannot be satisfied by the echo.
        EXPECT_TRUE(kFileLine.matches(res.err)) << res.err;
        if (with_reader) {
            char buf[64];
            // An empty FIFO reads as 0 without a writer and as -1 with one still open; a positive
            // count would mean that log text got through.
            EXPECT_LE(::read(readers[0], buf, sizeof buf), 0) << "nothing was written into the FIFO";
            EXPECT_LE(::read(readers[1], buf, sizeof buf), 0) << "nothing was written into the FIFO";
            ::close(readers[0]);
            ::close(readers[1]);
        }
    }
}

// Logging never fails because of its own options.
TEST(Logger, DebugOutputGivenAsTextCountsAsItsNumberAndOddValuesGiveTheDefault) {
    struct Case {
        Orvane::Json output;
        bool on_stdout, on_stderr;
    };
    // Numeric text works like the number, so "2" and 2 both select standard error. Values that
    // give no usable number, among them an array, null and "1e99", fall back to the logger's
    // default, which use_stdout makes standard output.
    const Case cases[] = {
        {"2", false, true},  {"3", true, true},  {"0", false, false}, {2, false, true},
        {"x", true, false},  {"", true, false},  {Orvane::Json::array({2}), true, false},
        {nullptr, true, false}, {"1e99", true, false},
    };
    for (const Case& c : cases) {
        auto res = OrvaneTest::run_child([&] {
            Logger::DISABLE_OUTPUT() = false;
            // At level zero log_debug would write nothing, and each row would look like an output
            // of 0.
            Orvane::Debug::debug_level(1);
            auto log = Logger::create({.use_no_files = true, .no_load_from_cache = true, .use_stdout = true});
            // Installs this logger for the Debug helpers, so that log_debug does not make a
            // default one with other options.
            Orvane::Debug::logger(log);
            Orvane::Debug::log_debug("checked", Orvane::Json{{"output", c.output}});
            return 0;
        });
        EXPECT_EQ(res.exit_code(), 0) << c.output.dump() << ": " << res.err;
        EXPECT_EQ(contains(res.out, "debug ["), c.on_stdout) << c.output.dump() << ": " << res.out;
        EXPECT_EQ(contains(res.err, "debug ["), c.on_stderr) << c.output.dump() << ": " << res.err;
    }
}

TEST(Logger, AliasesLogAtTheirLevels) {
    LogRoot r;
    auto log = Logger::create({.no_load_from_cache = true, .backtrace = false});
    EXPECT_TRUE(log->success("by success"));
    EXPECT_TRUE(log->out("by out"));
    EXPECT_TRUE(log->warning("by warning"));
    EXPECT_THROW(log->fatal("by fatal"), Orvane::PlainError);
    EXPECT_THROW(log->throw_("by throw"), Orvane::PlainError);
    std::string lines = r.error_log();
    // The lines of fatal and throw_ are expected too, so the record is written before the
    // exception leaves. Both use the level die.
    for (auto [level, message] : {std::pair{"info", "by success"}, {"info", "by out"}, {"warn", "by warning"},
                                  {"die", "by fatal"}, {"die", "by throw"}}) {
        EXPECT_TRUE(contains(lines, std::string("] ") + level + " [" + Logger::find_progname() + "] " + message + "\n"))
            << level << " " << message << ": " << lines;
    }
}

TEST(Logger, RedirectStderrSendsLaterStandardErrorToTheErrorLog) {
    LogRoot r;
    // Redirection replaces descriptor 2 for the whole process, so it is done in a child.
    auto res = OrvaneTest::run_child([] {
        if (!Logger::redirect_stderr_to_error_log()) return 1;
        std::fputs("written to stderr\n", stderr);
        return 0;
    });
    EXPECT_EQ(res.exit_code(), 0);
    // Redirected text arrives as written, with no stamp or level added.
    EXPECT_EQ(r.error_log(), "written to stderr\n");
}

TEST(Debug, LogWarnKeepsErrnoAndDefaultLoggerIsMadeOnFirstUse) {
    LogRoot r;
    auto res = OrvaneTest::run_child([] {
        // The child inherits the parent's state, so this check also needs the parent not to have
        // made a default logger before the fork.
        if (Orvane::Debug::has_logger()) return 1;
        errno = ENOSPC;
        Orvane::Debug::log_warn("keeps errno");
        if (errno != ENOSPC) return 2;
        // errno must also survive when log_die leaves by an exception, not just on a normal
        // return.
        errno = EROFS;
        try {
            Orvane::Debug::log_die("dies");
        } catch (const Orvane::PlainError&) {
        }
        if (errno != EROFS) return 3;
        Orvane::Debug::log_dump(Orvane::Json{{"b", 1}, {"a", 2}});
        return Orvane::Debug::has_logger() ? 0 : 4;
    });
    EXPECT_EQ(res.exit_code(), 0);
    std::string log = r.error_log();
    EXPECT_TRUE(contains(log, "keeps errno")) << log;
    // The dump sorts the keys: b was given first, but a is printed first.
    EXPECT_LT(log.find("\"a\": 2"), log.find("\"b\": 1")) << log;
}

TEST(Debug, HooksValueIsTheSizeOfTheHooksDebugFileReadOnce) {
    LogRoot r;
    OrvaneTest::TempDir dir;
    std::string file = dir / "hooks_debug";
    // The value is kept after the first read, so the missing file and the three-byte file need
    // separate children.
    auto res = OrvaneTest::run_child([&] {
        Orvane::Debug::HOOKS_DEBUG_FILE() = file;
        if (Orvane::Debug::debug_hooks_value() != 0) return 1;  // missing file
        return 0;
    });
    EXPECT_EQ(res.exit_code(), 0);
    { std::ofstream(file) << "abc"; }
    res = OrvaneTest::run_child([&] {
        Orvane::Debug::HOOKS_DEBUG_FILE() = file;
        long first = Orvane::Debug::debug_hooks_value();
        // The temporary stream closes at the end of this statement, so the file holds 8 bytes
        // before the second call, which must still answer 3.
        std::ofstream(file) << "abcdefgh";
        return first == 3 && Orvane::Debug::debug_hooks_value() == 3 ? 0 : 1;
    });
    EXPECT_EQ(res.exit_code(), 0);
}

TEST(Logger, NotifyWritesAWarningNamingTheCall) {
    LogRoot r;
    Orvane::LoggerAdapter::Lazy lazy({.no_load_from_cache = true});
    // The adapter holds just the options at first; the logger is made by the first call that needs
    // it.
    EXPECT_FALSE(lazy.is_loaded());
    lazy.notify("invalid", {.message = "bad input", .service = "svc"});
    EXPECT_TRUE(lazy.is_loaded());
    std::string log = r.error_log();
    // The record is a warning even though the call is named "invalid"; that name appears in the
    // text instead.
    EXPECT_TRUE(contains(log, "] warn [")) << log;
    EXPECT_TRUE(contains(log, "Notification “invalid” from “svc”: ")) << log;
    EXPECT_TRUE(contains(log, "svc: bad input")) << log;
    // A record's subject travels into the notification.
    lazy.notify("invalid", {.message = "quota", .service = "svc", .subject = "Disk quota reached"});
    log = r.error_log();
    // The first notification is still in the log, so the check looks for the "about" part, which
    // the subject adds.
    EXPECT_TRUE(contains(log, "Notification “invalid” from “svc” about “Disk quota reached”: ")) << log;
}

TEST(Logger, OnADevelopmentMachineDeprecatedNotifiesAndThrows) {
    LogRoot r;
    // The marker file goes into the product directory, which the fresh root does not have yet.
    std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Product));
    { std::ofstream(Logger::sandbox_marker_file()) << ""; }
    auto res = OrvaneTest::run_child([] {
        auto log = Logger::create({.no_load_from_cache = true, .use_stdout = true});
        // invalid sends a notification but returns normally; deprecated below has to throw as
        // well, and the child returns 1 if it does not.
        log->invalid("odd call");
        try {
            log->deprecated("old call");
        } catch (const Orvane::PlainError&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(res.exit_code(), 0);
    EXPECT_TRUE(contains(res.out, "invalid [")) << res.out;  // stdin is no terminal: standard output
    std::string log = r.error_log();
    EXPECT_TRUE(contains(log, "Notification “invalid”")) << log;
    EXPECT_TRUE(contains(log, "Notification “deprecated”")) << log;
    // The panic log holds the message although the call threw, so it is written before the
    // exception.
    EXPECT_TRUE(contains(r.panic_log(), "old call"));
}
