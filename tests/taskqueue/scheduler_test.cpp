/*
 * Tests the scheduler that holds tasks in a JSON file, ordered by time, until process_ready_tasks
 * or flush_all_tasks moves them into a TaskQueue. Each test has its own Panel with a state
 * directory and a logger, and schedulers built from the same panel share one file. Many tests open
 * a second Scheduler to prove what is on disk and not just in the first one's memory. Others
 * compare file versions to show that nothing was written, or use child processes to test the lock
 * and the numbering. The tests on tokens and damaged files cover what happens when the stored data
 * cannot be taken as it is.
 */
#include "taskqueue/Scheduler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>

#include <fstream>
#include <random>
#include <set>

#include "QueueTestSupport.hpp"

using namespace QueueTest;
using Orvane::TaskQueue;
using Scheduler = Orvane::TaskQueue::Scheduler;
using DupeSupport = Orvane::TaskQueue::Scheduler::DupeSupport;

namespace {

// Two schedulers made with the same panel and name are two views of one state file, which the
// tests use to check persistence. Warnings go to the panel's logger and are read back with
// p.error_log().
Scheduler::Options sopts(Panel& p, const std::string& name = "sq") {
    return {.name = name, .state_dir = p.dir, .logger = &p.logger};
}

int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

std::vector<std::string> commands_of(const std::vector<Scheduler::Item>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.task.full_command());
    return out;
}

// The state file is an array of three elements: tag, version and a map whose "waiting_queue" holds
// the entries. Any other shape gives an empty Json instead of an error. It reads the file
// directly, so no scheduler's memory is involved.
Json waiting_of(const std::string& file) {
    Json doc = read_json(file);
    return doc.is_array() && doc.size() == 3 ? doc[2]["waiting_queue"] : Json();
}

// Registers a processor once for every test in this program.
struct Processors {
    // Sets up three behaviours by command name. "sbase" uses the defaults, "sstd" lets a new task
    // override an old one with the same normalized command, and "sgate" rejects a task whose first
    // argument is "never".
    Processors() {
        TaskQueue::register_task_processor("sbase", std::make_shared<Scripted>());
        auto standard = std::make_shared<Scripted>();
        standard->over = [](const Task& n, const Task& o) { return n.normalized_full_command() == o.normalized_full_command(); };
        TaskQueue::register_task_processor("sstd", standard);
        auto gated = std::make_shared<Scripted>();
        gated->valid = [](const Task& t) { return t.get_arg(0) != "never"; };
        TaskQueue::register_task_processor("sgate", gated);
    }
};
// The local static is built on the first call, so running SetUp before every test does not
// register the commands again.
const Processors& processors() {
    static Processors p;
    return p;
}

// GoogleTest creates a new fixture object for each test, so `p` and its files are not shared
// between tests.
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override { processors(); }
    Panel p;
};

}  // namespace

TEST_F(SchedulerTest, FileIsTheNameWithTheSchedulerSuffixNeverTheQueueFile) {
    // With the umask at zero, a mode that is too wide would show up in the checks below instead of
    // being masked away. It is put back right after the two constructors because it applies to the
    // whole process.
    mode_t old = ::umask(0);
    Scheduler s(sopts(p, "same"));
    TaskQueue q({.name = "same", .state_dir = p.dir, .logger = &p.logger});
    ::umask(old);
    EXPECT_EQ(s.state_file_name(), p.dir + "/same" + Scheduler::kFileSuffix + ".json");
    EXPECT_NE(s.state_file_name(), q.state_file_name());
    EXPECT_EQ(s.how_many_scheduled(), 0u);  // the first look, not the construction, creates the file
    EXPECT_EQ(read_json(s.state_file_name())[0], Scheduler::kFileTag);
    EXPECT_EQ(read_json(q.state_file_name())[0], TaskQueue::kFileTag);
    EXPECT_EQ(mode_of(s.state_file_name()), 0600);
    EXPECT_EQ(mode_of(p.dir), 0700);
    // Both the state directory and the name are required when no token is given, and the error
    // says which one is absent.
    EXPECT_TRUE(contains(thrown_text([] { Scheduler({.name = "x"}); }), "state directory"));
    EXPECT_TRUE(contains(thrown_text([&] { Scheduler({.state_dir = p.dir}); }), "needs a name"));
}

TEST_F(SchedulerTest, ItemsAreOrderedByTimeAndKeepInsertionOrderForEqualTimes) {
    Scheduler s(sopts(p));
    const int64_t t = now() + 1000;
    struct Step {
        const char* cmd;
        int64_t at;
    };
    // Traced by time: a and b share t, early goes in front at t - 10, late goes to the end at t +
    // 10, and mid lands between them at t + 5. The last one, c, is at t again and must go after b,
    // not before a.
    for (Step step : {Step{"sbase a", t}, Step{"sbase b", t}, Step{"sbase early", t - 10}, Step{"sbase late", t + 10},
                      Step{"sbase mid", t + 5}, Step{"sbase c", t}})
        ASSERT_TRUE(s.schedule_task(std::string(step.cmd), {{"at_time", step.at}}));
    EXPECT_EQ(commands_of(s.snapshot_task_schedule()),
              (std::vector<std::string>{"sbase early", "sbase a", "sbase b", "sbase c", "sbase mid", "sbase late"}));
    Scheduler other(sopts(p));  // and so it is stored
    EXPECT_EQ(commands_of(other.snapshot_task_schedule()), commands_of(s.snapshot_task_schedule()));
}

TEST_F(SchedulerTest, AtTimeWinsOverDelayAndDelayCountsFromNow) {
    Scheduler s(sopts(p));
    // Taken before scheduling and compared with a later now(), so the test still holds if the
    // clock moves on a second in between.
    const int64_t before = now();
    auto a = s.schedule_task(std::string("sbase x"), {{"delay_seconds", 100}, {"at_time", 12345}});
    // The delay is given as a string here: decimal text is accepted as well as a number.
    auto b = s.schedule_task(std::string("sbase y"), {{"delay_seconds", "100"}});
    EXPECT_EQ(s.when_is_task_scheduled(*a), 12345);
    EXPECT_GE(*s.when_is_task_scheduled(*b), before + 100);
    EXPECT_LE(*s.when_is_task_scheduled(*b), now() + 100);
    // An overdue task gives a negative number of seconds, not zero.
    EXPECT_LT(*s.seconds_until_next_task(), 0);  // 12345 is long past
    EXPECT_EQ(s.peek_next_task()->uuid(), *a);
}

// Task arguments are bytes: a file name in a legacy encoding must be stored
// and read back as it stands, not make the whole schedule unwritable.
TEST_F(SchedulerTest, ArgumentsThatAreNotUtf8AreStoredAndReadBackAsTheyStand) {
    Scheduler s(sopts(p));
    // The bytes 0xff and 0xfe cannot occur in UTF-8, while JSON text has to be valid Unicode, so
    // the argument needs some encoding on its way to the file. The space inside it is why the
    // command puts it in quotes; it is then argument 1, after "a".
    const std::string bytes = "caf\xe9 \xff\xfe";
    ASSERT_TRUE(s.schedule_task(std::string("sbase a ") + "\"" + bytes + "\"", {{"delay_seconds", 100}}));
    Scheduler other(sopts(p));
    auto items = other.snapshot_task_schedule();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].task.get_arg(1), bytes);
}

// Whatever a later load would drop must be refused now, or the task is
// lost without a word.
TEST_F(SchedulerTest, TimesMustBeWholeSecondsInRange) {
    Scheduler s(sopts(p));
    for (const char* key : {"delay_seconds", "at_time"}) {
        // Covers text that a lenient number parser would take (a trailing newline, "00", an
        // exponent), then wrong types and values out of range. UINT64_MAX matters because it turns
        // into -1 when forced into a signed 64-bit integer.
        for (Json bad : {Json("5\n"), Json("00"), Json("1e20"), Json(-1), Json("-1"), Json(5.5), Json("abc"), Json(""),
                         Json(Orvane::kMaxSeconds + 1), Json(INT64_MAX), Json(UINT64_MAX), Json(true)}) {
            EXPECT_THROW(s.schedule_task(std::string("sbase t"), {{key, bad}}), Orvane::PlainError)
                << key << "=" << bad.dump();
        }
    }
    // A delay in range that ends past the range is refused as well.
    EXPECT_THROW(s.schedule_task(std::string("sbase t"), {{"delay_seconds", Orvane::kMaxSeconds}}), Orvane::PlainError);
    // None of the refused calls may leave an entry behind. Zero, tried next, is the lowest delay
    // that is accepted.
    EXPECT_EQ(s.how_many_scheduled(), 0u);
    EXPECT_TRUE(s.schedule_task(std::string("sbase t"), {{"delay_seconds", 0}}));
    // The options must be a JSON object, and a command of nothing but white space is no command.
    EXPECT_THROW(s.schedule_task(std::string("sbase t"), Json::array()), Orvane::PlainError);
    EXPECT_THROW(s.schedule_task(std::string(" \t"), Json::object()), Orvane::PlainError);
}

TEST_F(SchedulerTest, AttemptsAndSpentTasksScheduleNothing) {
    Scheduler s(sopts(p));
    EXPECT_EQ(s.schedule_task(std::string("sbase a"), {{"attempts", 0}}), std::nullopt);
    EXPECT_EQ(s.schedule_task(std::string("sbase a"), {{"attempts", -3}}), std::nullopt);
    // The id ends in 1 although two calls came before it: a call with no attempts returns before a
    // number is taken.
    EXPECT_EQ(s.schedule_task(std::string("sbase b"), Json::object()), "TQ:sched:1");  // no number was used
    auto id = s.schedule_task(std::string("sbase c"), {{"attempts", 3}});
    // back() is "sbase c": it was scheduled after "sbase b" for the same second or a later one,
    // and equal times keep their order.
    auto task = s.snapshot_task_schedule().back().task;
    EXPECT_EQ(task.retries_remaining(), 3);
    // The task carries its scheduler's token, which is enough to build a scheduler on the same
    // file again, as the token tests below do.
    EXPECT_EQ(task.get_userdata(Orvane::TaskQueue::ChildProcessor::kTokenKey), Json(s.get_token()));
    // One decrement uses up the default number of tries, so the task has none left and is turned
    // away like one with zero attempts.
    Task spent({.cmd = "sbase d", .id = 9});
    spent.decrement_retries();
    EXPECT_EQ(s.schedule_task(spent, Json::object()), std::nullopt);
    EXPECT_EQ(s.how_many_scheduled(), 2u);
    // A task object keeps its identifier.
    Task kept({.cmd = "sbase e", .id = 42, .nsid = "other"});
    EXPECT_EQ(s.schedule_task(kept, Json::object()), "TQ:other:42");
}

TEST_F(SchedulerTest, DupeSupportRefusesDuplicatesOrReplacesWhenTheProcessorOverrides) {
    DupeSupport s(sopts(p));
    auto first = s.schedule_task(std::string("sbase same"), {{"delay_seconds", 60}});
    EXPECT_TRUE(first);
    // The extra space makes no difference, because duplicates are compared in normalized form.
    EXPECT_EQ(s.schedule_task(std::string("sbase  same"), {{"delay_seconds", 60}}), std::nullopt);
    EXPECT_EQ(s.how_many_scheduled(), 1u);

    // The "sstd" processor overrides equal commands, so the second call removes the first entry
    // before it looks for duplicates. The result is a new id, and the old one is no longer
    // scheduled.
    auto a = s.schedule_task(std::string("sstd x"), {{"delay_seconds", 60}});
    auto b = s.schedule_task(std::string("sstd x"), {{"delay_seconds", 60}});
    EXPECT_TRUE(b);
    EXPECT_FALSE(s.is_task_scheduled(*a));
    EXPECT_TRUE(s.is_task_scheduled(*b));

    // DupeSupport needs the command's processor to compare tasks, so an unknown command fails at
    // once. The plain Scheduler takes such a command, and it is refused later by the queue.
    EXPECT_THROW(s.schedule_task(std::string("nosuchcommand"), Json::object()), TaskQueue::InvalidTask);
}

TEST_F(SchedulerTest, OverridingTaskRemovesOverriddenItemsEvenWhenItIsADuplicate) {
    auto proc = std::make_shared<Scripted>();
    proc->over = [](const Task& n, const Task& o) { return n.get_arg(0) == "all" && o.get_arg(0) != "all"; };
    Registered r("sall", proc);
    DupeSupport s(sopts(p));
    // The second "sall all" first removes "sall one", which it overrides, and is then refused as a
    // duplicate of the first "sall all". The removal stands even though the call adds nothing, so
    // one entry is left from three calls.
    auto ids = s.schedule_tasks({{std::string("sall all"), Json::object()},
                                 {std::string("sall one"), Json::object()},
                                 {std::string("sall all"), Json::object()}});
    EXPECT_TRUE(ids[0]);
    EXPECT_TRUE(ids[1]);
    EXPECT_FALSE(ids[2]);
    EXPECT_EQ(commands_of(s.snapshot_task_schedule()), std::vector<std::string>{"sall all"});
}

TEST_F(SchedulerTest, FailedCallDropsItsInMemoryChanges) {
    DupeSupport s(sopts(p));
    // The first entry is valid and is handled before the second fails on options that are not an
    // object. If it stayed in memory, the next successful call would write it to the file along
    // with its own task.
    EXPECT_THROW(s.schedule_tasks({{std::string("sbase first"), Json::object()}, {std::string("sbase second"), Json("x")}}),
                 Orvane::PlainError);
    EXPECT_TRUE(s.schedule_task(std::string("sbase later"), Json::object()));
    Scheduler other(sopts(p));
    EXPECT_EQ(commands_of(other.snapshot_task_schedule()), std::vector<std::string>{"sbase later"});
    // Ids are never handed out twice, even after a failed call.
    std::set<std::string> ids;
    for (const auto& i : other.snapshot_task_schedule()) ids.insert(i.task.uuid());
    EXPECT_EQ(ids.size(), 1u);
}

TEST_F(SchedulerTest, ProcessReadyTasksMovesOnlyDueItemsAndDoesNotWriteWhenNoneIsDue) {
    Scheduler s(sopts(p));
    TaskQueue q({.name = "sq", .state_dir = p.dir, .logger = &p.logger});
    s.schedule_task(std::string("sbase later"), {{"delay_seconds", 500}});
    // The file's version is compared across a run with nothing due. A write there would cost every
    // idle pass a rewrite of the file.
    const auto before = version_of(s.state_file_name());
    EXPECT_EQ(s.process_ready_tasks(q), 0u);
    EXPECT_EQ(version_of(s.state_file_name()), before);
    s.schedule_task(std::string("sbase due1"), {{"at_time", 1000}});
    s.schedule_task(std::string("sbase due2"), {{"at_time", 2000}});
    EXPECT_EQ(s.process_ready_tasks(q), 2u);
    EXPECT_EQ(commands_of(s.snapshot_task_schedule()), std::vector<std::string>{"sbase later"});
    std::vector<std::string> queued;
    for (const auto& t : q.snapshot_task_lists().waiting) queued.push_back(t.full_command());
    EXPECT_EQ(queued, (std::vector<std::string>{"sbase due1", "sbase due2"}));
    // rfind with position 0 looks for the text at the very start, so this is a prefix check.
    // Moving a task into the queue does not give it a new id.
    EXPECT_EQ(q.snapshot_task_lists().waiting[0].uuid().rfind("TQ:sched:", 0), 0u);  // the scheduler's id
}

// One bad entry must not block every task behind it.
TEST_F(SchedulerTest, DueTaskTheQueueRefusesIsDroppedWithAWarning) {
    Scheduler s(sopts(p));
    TaskQueue q({.name = "sq", .state_dir = p.dir, .logger = &p.logger});
    // All three are due, at times 1, 2 and 3. The queue refuses the first through its processor's
    // check and the second because no processor is registered; the third still has to get through.
    // The result counts just the queued task, yet the schedule ends up empty.
    s.schedule_tasks({{std::string("sgate never"), {{"at_time", 1}}},
                      {std::string("snotregistered x"), {{"at_time", 2}}},
                      {std::string("sgate fine"), {{"at_time", 3}}}});
    EXPECT_EQ(s.process_ready_tasks(q), 1u);
    EXPECT_EQ(s.how_many_scheduled(), 0u);
    EXPECT_EQ(q.how_many_queued(), 1u);
    const std::string log = p.error_log();
    EXPECT_TRUE(contains(log, "sgate never")) << log;
    EXPECT_TRUE(contains(log, "snotregistered x")) << log;
}

TEST_F(SchedulerTest, FlushMovesEverythingAndDeleteEmpties) {
    Scheduler s(sopts(p));
    TaskQueue q({.name = "sq", .state_dir = p.dir, .logger = &p.logger});
    auto a = s.schedule_task(std::string("sbase a"), {{"delay_seconds", 900}});
    s.schedule_task(std::string("sbase b"), {{"delay_seconds", 900}});
    // Malformed ids are an error, whereas a well-formed id that is not scheduled simply returns
    // false, as the second removal of the same task shows.
    EXPECT_THROW(s.unschedule_task("bad id"), Orvane::PlainError);
    EXPECT_TRUE(s.unschedule_task(*a));
    EXPECT_FALSE(s.unschedule_task(*a));
    // The remaining task is 900 seconds away, so this shows that flushing ignores the time.
    EXPECT_EQ(s.flush_all_tasks(q).size(), 1u);
    EXPECT_EQ(s.how_many_scheduled(), 0u);
    s.schedule_task(std::string("sbase c"), Json::object());
    EXPECT_EQ(s.delete_all_tasks(), 1u);
    EXPECT_EQ(s.delete_all_tasks(), 0u);
}

TEST_F(SchedulerTest, StoredItemsWithBadTimesOrTasksAreDroppedAndNextIdNeverGoesDown) {
    Scheduler s(sopts(p));
    s.schedule_task(std::string("sbase a"), Json::object());
    s.schedule_task(std::string("sbase b"), Json::object());
    // The time is stored as a string here and is still accepted. The entries after it each break
    // one thing: a fraction, a negative time, an empty time, no time, a task without its fields,
    // and a value that is no object.
    Json good = Json{{"time", "100"}, {"task", Task({.cmd = "sbase ok", .id = 1, .nsid = "sched"}).TO_JSON()}};
    // The file claims that the next id is 1 although this scheduler has already given out 1 and 2.
    Json map = {{"nextid", 1},
                {"waiting_queue",
                 {good,
                  Json{{"time", "1.5"}, {"task", good["task"]}},
                  Json{{"time", "-1"}, {"task", good["task"]}},
                  Json{{"time", ""}, {"task", good["task"]}},
                  Json{{"task", good["task"]}},
                  Json{{"time", 5}, {"task", Json{{"_command", "x"}}}},
                  Json(7)}}};
    // Replaces the file behind the live scheduler, which must notice the change and read it again
    // on its next call.
    std::ofstream(s.state_file_name()) << Json::array({Scheduler::kFileTag, Scheduler::kCacheVersion, map}).dump();
    EXPECT_EQ(commands_of(s.snapshot_task_schedule()), std::vector<std::string>{"sbase ok"});
    // The higher of the two counters wins, 3 in memory over 1 in the file, so ids already handed
    // out are not used for another task.
    EXPECT_EQ(s.schedule_task(std::string("sbase c"), Json::object()), "TQ:sched:3");
}

TEST_F(SchedulerTest, ForeignOrDamagedFileIsMovedAsideWithAWarning) {
    // The three cases are text that is no JSON, a file with another tag, and a file with version
    // "0".
    for (const char* content : {"not json", R"(["other tag","1",{}])", R"(["Orvane task scheduler","0",{}])"}) {
        // A new panel for each case keeps one case's moved file and log lines out of the next.
        Panel fresh;
        std::filesystem::create_directories(fresh.dir);
        const std::string file = fresh.dir + "/sq" + Scheduler::kFileSuffix + ".json";
        std::ofstream(file) << content;
        Scheduler s(sopts(fresh));
        EXPECT_EQ(s.how_many_scheduled(), 0u);
        // The old content survives unchanged under the new name, so nothing is lost for whoever
        // has to look into it, and a proper empty file takes its place.
        EXPECT_EQ(OrvaneTest::slurp(file + Scheduler::kMovedAsideSuffix), content);
        EXPECT_EQ(read_json(file)[0], Scheduler::kFileTag);
        EXPECT_TRUE(contains(fresh.error_log(), file)) << fresh.error_log();
    }
}

TEST_F(SchedulerTest, TokenRebuildsASchedulerOnTheSameFile) {
    Scheduler s(sopts(p));
    const std::string token = s.get_token();
    // A token has three fields: the format version, the scheduler's name and the path of its state
    // file.
    EXPECT_EQ(token, std::string("1:|:sq:|:") + s.state_file_name());
    Scheduler again({.token = token});
    again.schedule_task(std::string("sbase from token"), Json::object());
    // The task was added through the other object, so `s` has to look at the file again to count
    // it.
    EXPECT_EQ(s.how_many_scheduled(), 1u);
}

// A token comes back from a stored task: it must never lead a root process
// to write a file outside the queue directory.
TEST_F(SchedulerTest, TokensThatLeadElsewhereAreRefused) {
    Scheduler s(sopts(p));
    const std::string leaf = std::string("sq") + Scheduler::kFileSuffix + ".json";
    // Prepares one target for each kind of detour: a real directory elsewhere, a subdirectory to
    // climb out of, a link to the queue directory, and a link inside it that points at a file to
    // protect.
    std::filesystem::create_directories(p.tmp / "elsewhere");
    std::filesystem::create_directories(p.dir + "/sub");
    std::filesystem::create_directory_symlink(p.dir, p.tmp / "link");
    std::filesystem::create_directories(p.tmp / "victimdir");
    std::ofstream(p.tmp / "victim") << "precious";
    const std::string link_leaf = std::string("sl") + Scheduler::kFileSuffix + ".json";
    std::filesystem::create_symlink(p.tmp / "victim", p.dir + "/" + link_leaf);
    const std::string sep = Scheduler::kTokenSeparator;
    // Each token differs from a valid one in some respect. The first three break the form: empty,
    // no file field, and version 2 instead of 1. The last two have a name with a path in it and a
    // file path that is not absolute.
    const std::vector<std::string> bad = {
        "",
        "1" + sep + "sq",
        "2" + sep + "sq" + sep + s.state_file_name(),
        "1" + sep + "sq" + sep + p.tmp / ("elsewhere/" + leaf),       // another directory
        "1" + sep + "sq" + sep + p.dir + "/sub/../" + leaf,            // ".."
        "1" + sep + "sq" + sep + p.dir + "/../q/" + leaf,
        "1" + sep + "sq" + sep + p.tmp / ("link/" + leaf),             // a symbolic link to the directory
        "1" + sep + "sl" + sep + p.dir + "/" + link_leaf,              // a symbolic link as the file
        "1" + sep + "other" + sep + s.state_file_name(),               // the name does not match the file
        "1" + sep + "../x" + sep + s.state_file_name(),
        "1" + sep + "sq" + sep + "relative/" + leaf,
    };
    for (const auto& token : bad) {
        std::string text = thrown_text([&] { Scheduler({.token = token}); });
        // The refusal may come from parsing the token or from checking the directory, so either
        // wording passes.
        EXPECT_TRUE(contains(text, "token") || contains(text, "state directory")) << token << ": " << text;
    }
    // An exception alone would not prove enough: the file behind the link must keep its content
    // and no state file may appear in the other directory.
    EXPECT_EQ(OrvaneTest::slurp(p.tmp / "victim"), "precious");
    EXPECT_FALSE(exists(p.tmp / ("elsewhere/" + leaf)));
}

TEST_F(SchedulerTest, TokenIntoThePanelQueueDirectoryIsAccepted) {
    // A child that reschedules is a fresh process: it knows only the
    // panel's queue directory.
    std::filesystem::create_directories(Scheduler::queue_root());
    const std::string file = Scheduler::queue_root() + "/servertasks" + Scheduler::kFileSuffix + ".json";
    // The scheduler is built in a child process from nothing but the token. The parent then reads
    // the file itself to see that the task arrived.
    auto r = OrvaneTest::run_child([&] {
        Scheduler s({.token = std::string("1:|:servertasks:|:") + file});
        s.schedule_task(std::string("sbase x"), Json::object());
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(waiting_of(file).size(), 1u);
}

// The guard is released when each call returns: another process gets the
// lock at once while this one lives on.
TEST_F(SchedulerTest, LockIsReleasedWhenEachCallReturns) {
    DupeSupport s(sopts(p));
    s.schedule_task(std::string("sbase a"), Json::object());
    // schedule_tasks takes the guard while do_under_guard already holds it, so the guard must
    // allow nesting and be released when the outer call ends.
    s.base().do_under_guard([&] { s.schedule_tasks({{std::string("sbase b"), Json::object()}}); });
    EXPECT_FALSE(exists(s.state_file_name() + ".lock"));
    auto r = OrvaneTest::run_child([&] {
        // The short timeout makes the child fail quickly if the lock were still held, instead of
        // waiting for a long time.
        Scheduler other({.name = "sq", .state_dir = p.dir, .state_timeout = 1});
        return other.schedule_task(std::string("sbase c"), Json::object()) ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(s.how_many_scheduled(), 3u);
}

TEST_F(SchedulerTest, ConcurrentSchedulersLoseNothingAndNeverShareAnId) {
    constexpr int kProcs = 16, kEach = 10;
    { Scheduler init(sopts(p)); }
    // Sixteen processes each open their own scheduler on one file and add ten tasks, which gives
    // 160 separate changes that have to follow one another. A child reports 2 if a task got no id.
    auto codes = run_together(kProcs, [&](int i) {
        Scheduler s({.name = "sq", .state_dir = p.dir});
        int rc = 0;
        for (int j = 0; j < kEach; ++j)
            if (!s.schedule_task("sbase p" + std::to_string(i) + "_" + std::to_string(j), Json::object())) rc = 2;
        return rc;
    });
    EXPECT_EQ(codes, std::vector<int>(kProcs, 0));
    Scheduler s(sopts(p));
    auto items = s.snapshot_task_schedule();
    ASSERT_EQ(items.size(), static_cast<size_t>(kProcs * kEach));
    // A set drops repeats, so 160 distinct ids mean that no number was given out twice, and 160
    // distinct commands among 160 entries mean that none was lost or stored twice.
    std::set<std::string> ids, cmds;
    for (const auto& i : items) {
        ids.insert(i.task.uuid());
        cmds.insert(i.task.full_command());
    }
    EXPECT_EQ(ids.size(), items.size());
    EXPECT_EQ(cmds.size(), items.size());
    EXPECT_FALSE(exists(s.state_file_name() + ".lock"));
}

TEST_F(SchedulerTest, RefusedDuplicateLeavesTheFileUntouchedAndAnAddedTaskIsWrittenOnce) {
    DupeSupport s(sopts(p));
    ASSERT_TRUE(s.schedule_task(std::string("sbase same"), {{"delay_seconds", 60}}));
    const Version before = version_of(s.state_file_name());
    EXPECT_EQ(s.schedule_task(std::string("sbase same"), {{"delay_seconds", 60}}), std::nullopt);
    EXPECT_EQ(version_of(s.state_file_name()), before);
    // A fresh scheduler on the same file: its first call loads and schedules
    // under one guard, and an override is a change that is written.
    DupeSupport again(sopts(p));
    EXPECT_EQ(again.schedule_task(std::string("sbase same"), {{"delay_seconds", 60}}), std::nullopt);
    EXPECT_EQ(version_of(s.state_file_name()), before);
    // "sstd y" is not in the schedule yet, so it is added and the file changes, leaving two
    // entries with "sbase same".
    auto replaced = again.schedule_task(std::string("sstd y"), {{"delay_seconds", 60}});
    EXPECT_NE(version_of(s.state_file_name()), before);
    EXPECT_EQ(waiting_of(s.state_file_name()).size(), 2u);
    // `s` last read the file before this task was added, so finding it requires a reload.
    EXPECT_TRUE(s.is_task_scheduled(*replaced));
}

TEST_F(SchedulerTest, FlushedEntriesAreGoneFromTheFileForEveryOtherScheduler) {
    Scheduler s(sopts(p));
    TaskQueue q({.name = "sq", .state_dir = p.dir, .logger = &p.logger});
    s.schedule_task(std::string("sbase a"), {{"delay_seconds", 900}});
    s.schedule_task(std::string("sbase b"), {{"delay_seconds", 900}});
    EXPECT_EQ(s.flush_all_tasks(q).size(), 2u);
    // Opened after the flush, this scheduler knows just what the file says. If the entries were
    // still there, a second process could queue the same tasks again.
    Scheduler other(sopts(p));
    EXPECT_EQ(other.how_many_scheduled(), 0u);
    EXPECT_EQ(waiting_of(s.state_file_name()).size(), 0u);
    EXPECT_EQ(q.how_many_queued(), 2u);
}

TEST_F(SchedulerTest, ASchedulerReachedThroughALinkAcceptsItsOwnToken) {
    std::filesystem::create_directories(p.tmp / "real/q");
    // The link's target is relative and is resolved from the directory that holds the link, so it
    // leads to p.tmp/real.
    std::filesystem::create_directory_symlink("real", p.tmp / "linked");
    Scheduler s({.name = "sq", .state_dir = p.tmp / "linked/q", .logger = &p.logger});
    // Tokens that pass through a linked directory are refused, so a token with the path as it was
    // given would lock the scheduler out of its own file.
    Scheduler again({.token = s.get_token()});
    again.schedule_task(std::string("sbase through the link"), Json::object());
    EXPECT_EQ(commands_of(s.snapshot_task_schedule()), std::vector<std::string>{"sbase through the link"});
    // The token names the file by its resolved path.
    EXPECT_TRUE(contains(s.get_token(), p.tmp / "real/q/sq")) << s.get_token();
}

TEST_F(SchedulerTest, ToJsonIsAShallowCopyOfTheFields) {
    Scheduler s(sopts(p));
    auto id = s.schedule_task(std::string("sbase a"), {{"at_time", 1000}});
    Json j = s.TO_JSON();
    EXPECT_EQ(j["scheduler_name"], "sq");
    EXPECT_EQ(j["disk_state_file"], s.state_file_name());
    // One task has been scheduled and took number 1, so the next is 2.
    EXPECT_EQ(j["next_id"], 2);
    ASSERT_EQ(j["time_queue"].size(), 1u);
    EXPECT_EQ(j["time_queue"][0]["time"], 1000);
    EXPECT_EQ(j["time_queue"][0]["task"]["_uuid"], *id);
}

TEST_F(SchedulerTest, DamagedFileIsMovedToANumberedNameWhenTheMovedAsideNameIsADirectory) {
    std::filesystem::create_directories(p.dir);
    const std::string file = p.dir + "/sq" + Scheduler::kFileSuffix + ".json";
    const std::string aside = file + Scheduler::kMovedAsideSuffix;
    // A file cannot be renamed over a directory, so the usual name is unusable here. Name ".1" is
    // taken by a directory as well, which leaves ".2" as the first that works.
    std::filesystem::create_directories(aside + "/planted");
    std::filesystem::create_directories(aside + ".1");
    std::ofstream(file) << "damaged";
    DupeSupport s(sopts(p));
    EXPECT_TRUE(s.schedule_task(std::string("sbase after"), Json::object()));
    EXPECT_EQ(OrvaneTest::slurp(aside + ".2"), "damaged");
    // The directory in the way is left as it was, with its content.
    EXPECT_TRUE(std::filesystem::is_directory(aside + "/planted"));
    EXPECT_EQ(waiting_of(file).size(), 1u);
    EXPECT_TRUE(contains(p.error_log(), aside + ".2")) << p.error_log();
    // An earlier damaged file under the plain name is replaced.
    std::filesystem::remove_all(aside);
    // Now the plain name is an ordinary file, so the newer damaged copy takes its place and no
    // further number is used.
    std::ofstream(aside) << "older";
    std::ofstream(file) << "damaged again";
    DupeSupport fresh(sopts(p));
    EXPECT_EQ(fresh.how_many_scheduled(), 0u);
    EXPECT_EQ(OrvaneTest::slurp(aside), "damaged again");
    EXPECT_EQ(read_json(file)[0], Scheduler::kFileTag);
}
