/*
 * Checks the code that runs around a failure: clean-up guards, teardown detection, try with
 * handlers and finally, calling-context checks, warnings, the last report of an uncaught error,
 * and the cached logger. Tests that end the process or change state for good run their body in a
 * forked child, and the parent judges it by exit code, captured output and log file. A LogRoot
 * must therefore exist before the child starts, so that both use the same temporary log.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "../support/Child.hpp"
#include "core/Carp.hpp"
#include "core/Context.hpp"
#include "core/Destruct.hpp"
#include "core/Exception.hpp"
#include "core/Finally.hpp"
#include "core/Imports.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "core/Regex.hpp"
#include "core/Try.hpp"

using Orvane::Exception;
using Orvane::Finally;
using Orvane::Json;
using OrvaneTest::slurp;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A re-rooted panel whose error log the tests read.
struct LogRoot {
    // Must stay ahead of root, whose initialiser reads its path. Members are destroyed in reverse
    // order, so the directory also outlives the redirection.
    OrvaneTest::TempDir tmp;
    Orvane::Paths::ScopedTestRoot root{tmp.path()};
    // The directory has to be there before anything is logged. The stash is then cleared and a
    // logger made without the cache, so that no logger from an earlier test, bound to another
    // root, is used.
    LogRoot() {
        std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Logs));
        Orvane::Logger::clear_singleton_stash();
        Orvane::Debug::logger(Orvane::Logger::create({.no_load_from_cache = true}));
    }
    // Runs before the members are destroyed, so the stash is emptied while the temporary root is
    // still in force.
    ~LogRoot() { Orvane::Logger::clear_singleton_stash(); }
    std::string error_log() const { return slurp(Orvane::Logger::std_log_file()); }
};

}  // namespace

TEST(Finally, ActionsRunInOrderAndAFailingOneOnlyWarns) {
    LogRoot r;
    std::vector<int> ran;
    // The second action throws and its warning is written to a file, either of which may change
    // errno. The guard must hide that from the code around it.
    errno = EACCES;
    {
        Finally f([&] { ran.push_back(1); }, [&] {
            ran.push_back(2);
            throw std::runtime_error("second action broke");
        });
        // An action added later joins the end of the queue. It follows the one that throws, so it
        // also shows that a failure does not stop the rest.
        f.add([&] { ran.push_back(3); });
        EXPECT_EQ(f.pending(), 3u);
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(errno, EACCES);
    std::string log = r.error_log();
    EXPECT_EQ(count_of(log, "clean-up action failed"), 1u) << log;
    EXPECT_TRUE(contains(log, "second action broke")) << log;
}

TEST(Finally, SkipHandsBackThePendingActionsAndNothingRuns) {
    int ran = 0;
    std::vector<Finally::Action> pending;
    {
        Finally f([&] { ++ran; }, [&] { ran += 10; });
        // The actions move to the caller and the guard is left empty, so its destructor at the end
        // of the block has nothing to run.
        pending = f.skip();
        EXPECT_EQ(f.pending(), 0u);
    }
    EXPECT_EQ(ran, 0);
    ASSERT_EQ(pending.size(), 2u);
    // Running only the second action gives 10 and not 1 or 11, which shows that the order was kept
    // and that the actions still work outside the guard.
    pending[1]();
    EXPECT_EQ(ran, 10);
}

TEST(Finally, AGuardReleasedInAForkedChildRunsOnlyInTheParent) {
    OrvaneTest::TempDir tmp;
    std::string marks = tmp / "marks";
    // The optional lets the guard be destroyed at a chosen moment, once in the child's copy of
    // memory and once in the parent.
    std::optional<Finally> guard;
    guard.emplace([marks] {
        FILE* f = std::fopen(marks.c_str(), "a");
        std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
        std::fclose(f);
    });
    auto child = OrvaneTest::run_child([&] {
        guard.reset();
        return 0;
    });
    EXPECT_EQ(child.exit_code(), 0);
    // The child destroyed its own copy of the guard, yet the action did not run there, so nothing
    // has been written so far.
    EXPECT_EQ(slurp(marks), "");
    guard.reset();
    // Exactly one line, with the parent's process id, shows that the action ran once and in the
    // process that made the guard.
    EXPECT_EQ(slurp(marks), std::to_string(::getpid()) + "\n");
}

// In dangerous teardown the guard reports at die level instead of running
// state-dependent clean-up, and it never throws out of its destructor.
TEST(Finally, InDangerousTeardownItLogsAtDieLevelWithoutThrowingOrRunning) {
    LogRoot r;
    std::string marker = r.tmp / "ran";
    auto child = OrvaneTest::run_child([&] {
        // Both calls are needed here: the program is marked as built and its teardown has begun.
        // The guard below is then made and destroyed within that teardown.
        Orvane::Destruct::mark_built_program();
        Orvane::Destruct::begin_teardown();
        EXPECT_TRUE(Orvane::Destruct::in_dangerous_global_destruction());
        { Finally f([&] { std::fclose(std::fopen(marker.c_str(), "w")); }); }
        // An unusual exit code shows that the child came back normally from the guard's
        // destructor; an escaping exception would have ended it differently.
        return 7;
    });
    EXPECT_EQ(child.exit_code(), 7) << child.err;
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::string log = r.error_log();
    EXPECT_TRUE(contains(log, " die [")) << log;
    EXPECT_TRUE(contains(log, "clean-up pending at final teardown")) << log;
    EXPECT_TRUE(contains(log, "  at ")) << "no origin trace: " << log;

    // With a test framework present, teardown is never the dangerous kind.
    auto framed = OrvaneTest::run_child([&] {
        Orvane::Destruct::mark_built_program();
        // This mark is the only difference from the first child. Teardown has still begun, but it
        // no longer counts as dangerous, so the action runs and the marker file appears.
        Orvane::Destruct::mark_test_framework();
        Orvane::Destruct::begin_teardown();
        { Finally f([&] { std::fclose(std::fopen(marker.c_str(), "w")); }); }
        return Orvane::Destruct::in_global_destruction() ? 0 : 1;
    });
    EXPECT_EQ(framed.exit_code(), 0);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(Destruct, ADetectorAliveAtTeardownWarnsNamingProcessAndObject) {
    LogRoot r;
    auto child = OrvaneTest::run_child([]() -> int {
        { Orvane::Destruct::DestroyDetector early("early widget"); }
        // Destruction at run time is normal and is logged only while this switch is on, so the
        // early object leaves no line and the debugged one does.
        Orvane::Destruct::DestroyDetector::DEBUG() = true;
        { Orvane::Destruct::DestroyDetector debugged("debugged widget"); }
        Orvane::Destruct::DestroyDetector::DEBUG() = false;
        // exit() begins the teardown by itself; a static made now dies in it.
        static Orvane::Destruct::DestroyDetector leaked("leaked widget");
        // The detector above is a function-local static, so it is destroyed while the process
        // exits, after teardown has been declared. That is the case it must warn about.
        Orvane::Destruct::exit(0);
    });
    EXPECT_EQ(child.exit_code(), 0);
    std::string log = r.error_log();
    EXPECT_FALSE(contains(log, "early widget")) << log;
    EXPECT_TRUE(contains(log, "“debugged widget” destroyed during run time")) << log;
    EXPECT_TRUE(contains(log, "“leaked widget” was still alive at final teardown")) << log;
    EXPECT_TRUE(contains(log, "Process ")) << log;
}

TEST(Try, HandlersDispatchOnClassAndFinallyRunsEveryTime) {
    using namespace Orvane::Try;
    // Throws a class that is two steps below ErrnoBase by way of IOError, so that handlers for a
    // base class can be tried on it.
    auto write_error = [] {
        Orvane::throw_exception("IO::WriteError", Json{{"path", "/x"}, {"error", 28}});
    };
    struct Case {
        const char* name;
        std::vector<Handler> handlers;
        const char* outcome;  // "handled", "same", "replaced"
    };
    // Declared ahead of the cases because their handlers capture it by reference. It is cleared
    // before each case, so a name left from the previous one cannot pass for a new match.
    std::string handled_by;
    const Case cases[] = {
        {"base class name catches subclass",
         {on("Timeout", [&](const std::exception_ptr&) { handled_by = "timeout"; }),
          on("IOError", [&](const std::exception_ptr&) { handled_by = "ioerror"; })},
         "handled"},
        {"C++ base type catches subclass",
         {on<Exception::ErrnoBase>([&](const Exception::ErrnoBase& e) { handled_by = e.get("path").get<std::string>(); })},
         "handled"},
        {"no matching pair", {on("Timeout", [&](const std::exception_ptr&) { handled_by = "timeout"; })}, "same"},
        {"throwing handler", {on(CATCH_ALL, [](const std::exception_ptr&) { throw std::runtime_error("replacement"); })},
         "replaced"},
    };
    for (const Case& c : cases) {
        handled_by.clear();
        int finally_runs = 0;
        std::exception_ptr seen_by_finally;
        auto finally = [&](const std::exception_ptr& err) {
            ++finally_runs;
            seen_by_finally = err;
        };
        try {
            try_(write_error, c.handlers, finally);
            // Reached only when try_ returns normally, which must mean that a handler dealt with
            // the error.
            EXPECT_STREQ(c.outcome, "handled") << c.name;
        } catch (const Exception::IO::WriteError& e) {
            // With no matching handler the original error has to come through with its class and
            // metadata intact.
            EXPECT_STREQ(c.outcome, "same") << c.name;
            EXPECT_EQ(e.get("path"), "/x") << c.name;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(c.outcome, "replaced") << c.name;
            EXPECT_STREQ(e.what(), "replacement");
        }
        // Holds for all four cases, including the one whose handler throws: finally still runs
        // once, and it is given an error.
        EXPECT_EQ(finally_runs, 1) << c.name;
        EXPECT_TRUE(seen_by_finally) << c.name << ": finally must see the error";
        if (std::string(c.outcome) == "handled") {
            EXPECT_FALSE(handled_by.empty()) << c.name;
        }
    }

    // Success: the body's whole result comes back and finally runs once, with no error.
    int finally_runs = 0;
    // Starts out holding an exception, so that the empty value checked below can only come from
    // finally being called with no error.
    std::exception_ptr seen = std::make_exception_ptr(1);
    auto list = try_([] { return std::vector<std::string>{"a", "b", "c"}; }, {},
                     [&](const std::exception_ptr& err) {
                         ++finally_runs;
                         seen = err;
                     });
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(finally_runs, 1);
    EXPECT_FALSE(seen);
    // A handler ran: nothing comes back.
    auto none = try_([]() -> int { throw std::runtime_error("x"); }, {on(CATCH_ALL, [](const std::exception_ptr&) {})});
    EXPECT_FALSE(none);
}

TEST(Try, TheHandlerSeesTheErrorAsTheCurrentExceptionAndAFailingFinallyOnlyWarns) {
    LogRoot r;
    using namespace Orvane::Try;
    bool current_is_error = false;
    try_([] { throw std::runtime_error("boom"); },
         {on(CATCH_ALL,
             [&](const std::exception_ptr& err) {
                 // Equal pointers mean the very same exception object, so a handler may also use a
                 // bare throw or std::current_exception to get at the error.
                 current_is_error = std::current_exception() == err;
             })},
         [](const std::exception_ptr&) { throw std::runtime_error("finally broke"); });
    // Getting this far shows that the error from finally did not escape from try_. It must turn up
    // in the log instead.
    EXPECT_TRUE(current_is_error);
    EXPECT_TRUE(contains(r.error_log(), "finally broke"));
}

namespace {
// A named function and not a lambda, because the test looks for its name in the error text. The
// check comes first, so nothing is returned to a caller in the wrong context.
std::vector<std::string> list_only(Orvane::Context::Want want) {
    Orvane::Context::must_be_list(want, "Use the count instead.");
    return {"x"};
}
}  // namespace

TEST(Context, ListOnlyFunctionsRefuseOtherContextsNamingTheFunction) {
    using Orvane::Context::Want;
    EXPECT_EQ(list_only(Want::List).size(), 1u);
    try {
        list_only(Want::Scalar);
        FAIL();
    } catch (const Exception::Context& e) {
        std::string text = e.to_string_no_id();
        EXPECT_TRUE(contains(text, "list_only")) << text;
        EXPECT_TRUE(contains(text, "list context")) << text;
        EXPECT_TRUE(contains(text, "Use the count instead.")) << text;
    }
    // The refusals are separate: a void call passes the check against scalar context and fails
    // only the check against void.
    EXPECT_NO_THROW(Orvane::Context::must_not_be_scalar(Want::Void));
    EXPECT_THROW(Orvane::Context::must_not_be_scalar(Want::Scalar), Exception::Context);
    EXPECT_THROW(Orvane::Context::must_not_be_void(Want::Void), Exception::Context);
}

TEST(Carp, WarningsAreStampedOnStandardErrorAndNoticesFollowTheFormat) {
    auto child = OrvaneTest::run_child([] {
        Orvane::Carp::warn("plain <warning>");
        Orvane::Carp::OUTPUT_FORMAT() = Orvane::Carp::OutputFormat::Html;
        Orvane::Carp::SHOW_TRACE() = true;
        Orvane::Carp::warn("shown <warning>");
        Orvane::Carp::warn(std::string(Orvane::Carp::IGNORABLE_PREFIX) + "quiet one");
        // All three warnings count, the ignorable one included, so the exit code is 3.
        return Orvane::Carp::error_count();
    });
    EXPECT_EQ(child.exit_code(), 3);
    // Every warning is on standard error, stamped and naming the process.
    static const Orvane::Regex kLine(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4}\] \S+ \[\d+\]: plain <warning>$)",
                                     Orvane::Regex::Multiline);
    // The pattern is anchored per line, since the child's error stream holds other lines as well.
    // The text stays unescaped there, unlike in the HTML output.
    EXPECT_TRUE(kLine.matches(child.err)) << child.err;
    EXPECT_TRUE(contains(child.err, "quiet one"));
    // Only the HTML one reached the user, escaped and numbered; the
    // ignorable one stayed in the log.
    EXPECT_FALSE(contains(child.out, "plain")) << child.out;
    // The number is 2 because the first warning was counted too, although it was raised before
    // HTML output was switched on and never shown to the user.
    EXPECT_TRUE(contains(child.out, "id=\"orvane-error-2\"><pre>shown &lt;warning&gt;")) << child.out;
    EXPECT_FALSE(contains(child.out, "quiet one")) << child.out;
}

TEST(Carp, AnUncaughtErrorIsReportedOnceThroughTheCallbacks) {
    auto child = OrvaneTest::run_child([] {
        // The three callbacks print fixed lines, so the captured output gives their order: the
        // first two before the notice and the last after it.
        Orvane::Carp::enable([] { std::fputs("before-any\n", stdout); }, [] { std::fputs("before-die\n", stdout); },
                             [] { std::fputs("after-die\n", stdout); });
        Orvane::Carp::OUTPUT_FORMAT() = Orvane::Carp::OutputFormat::Text;
        std::fflush(stdout);
        // Thrown through a noexcept boundary: nothing can catch it.
        [&]() noexcept { Orvane::throw_raw("Orvane::Exception", "the disk is on fire"); }();
        return 0;
    });
    EXPECT_EQ(child.exit_code(), 255) << child.err;
    EXPECT_TRUE(contains(child.err, "the disk is on fire")) << child.err;
    // The details go to standard error once, while the user's notice only points to the log and
    // does not repeat the error text.
    EXPECT_EQ(count_of(child.err, "the disk is on fire"), 1u) << child.err;
    // Each callback once, in order, around the notice.
    EXPECT_EQ(child.out,
              "before-any\nbefore-die\nThe system encountered an error. Its details are in the error log.\nafter-die\n");
}

// The compiler may end the program without making the exception current
// when it leaves a noexcept function; the report still names the error.
namespace {
// Keeps the throw in a function of its own, so that the exception has to cross the noexcept lambda
// that calls it.
[[noreturn]] void throw_plain(const char* text) { throw Orvane::PlainError(text); }
}  // namespace

TEST(Carp, AnUncaughtPlainErrorIsReportedWithItsText) {
    auto child = OrvaneTest::run_child([] {
        Orvane::Carp::enable();
        [&]() noexcept { throw_plain("the fan has stopped"); }();
        return 0;
    });
    EXPECT_EQ(child.exit_code(), 255) << child.err;
    EXPECT_EQ(count_of(child.err, "the fan has stopped"), 1u) << child.err;
    // This is the wording used when no error can be found, so it must not appear next to a report
    // that names one.
    EXPECT_FALSE(contains(child.err, "without an error object")) << child.err;
}

// Where no exception is in flight, an older one is not reported as the cause.
TEST(Carp, ATerminateWithoutAnErrorDoesNotBlameAnEarlierCaughtOne) {
    auto child = OrvaneTest::run_child([] {
        Orvane::Carp::enable();
        try {
            // Caught and finished with before the program ends, so by then it is no longer the
            // current exception, and its text must not turn up in the report.
            Orvane::throw_raw("Orvane::Exception", "long since handled");
        } catch (const Orvane::Exception&) {
        }
        std::terminate();
        return 0;
    });
    EXPECT_EQ(child.exit_code(), 255) << child.err;
    EXPECT_TRUE(contains(child.err, "The program ended without an error object.")) << child.err;
    EXPECT_FALSE(contains(child.err, "long since handled")) << child.err;
}

TEST(Imports, LoggerAndLocaleAreMadeOnceAndForgottenOnReset) {
    LogRoot r;
    Orvane::Imports facade;
    auto a = facade.logger();
    EXPECT_EQ(a, Orvane::Debug::logger());
    // Replaces the shared logger after the facade has fetched its own. The facade keeps the first
    // one until it is reset and only then picks up the new one.
    Orvane::Debug::logger(Orvane::Logger::create({.no_load_from_cache = true}));
    EXPECT_EQ(facade.logger(), a) << "kept after first use";
    // No locale provider is set here, so the locale is null and asking for it does not fail.
    EXPECT_EQ(facade.locale(), nullptr);
    facade._reset_lazy_facade();
    EXPECT_EQ(facade.logger(), Orvane::Debug::logger());
}
