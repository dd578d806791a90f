#include "taskqueue/TaskQueue.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "QueueTestSupport.hpp"
#include "taskqueue/Processor.hpp"

using namespace QueueTest;
using Orvane::TaskQueue;

namespace {

TaskQueue::Options opts(const Panel& p, const std::string& name = "tq") {
    return {.name = name, .state_dir = p.dir, .logger = const_cast<Orvane::LoggerAdapter::Lazy*>(&p.logger)};
}

// The stored map of a queue file.
Json stored_map(const std::string& path) {
    Json doc = read_json(path);
    return doc.is_array() && doc.size() == 3 ? doc[2] : Json();
}

void write_queue_file(const std::string& path, const Json& map) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << Json::array({TaskQueue::kFileTag, TaskQueue::kCacheVersion, map}).dump();
}

Json stored_task(const std::string& cmd, int id) {
    return Task({.cmd = cmd, .id = id, .nsid = TaskQueue::kNamespace}).TO_JSON();
}

std::vector<std::string> commands_of(const std::vector<Task>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.full_command());
    return out;
}

}  // namespace

TEST(TaskQueue, NewNeedsNameAndDirectoryAndMakesExactModes) {
    Panel p;
    EXPECT_THROW(TaskQueue({.name = "x"}), Orvane::PlainError);
    EXPECT_THROW(TaskQueue({.state_dir = p.dir}), Orvane::PlainError);
    mode_t old = ::umask(0);
    {
        TaskQueue q(opts(p));
        EXPECT_EQ(q.state_file_name(), p.dir + "/tq.json");
    }
    ::umask(old);
    EXPECT_EQ(mode_of(p.dir), 0700);
    EXPECT_EQ(mode_of(p.dir + "/tq.json"), 0600);
    EXPECT_FALSE(exists(p.dir + "/tq.json.lock"));  // released when the call returned
    // cache_dir is the older name of state_dir.
    TaskQueue old_name({.name = "tq2", .cache_dir = p.dir});
    EXPECT_EQ(old_name.state_file_name(), p.dir + "/tq2.json");
}

TEST(TaskQueue, DuplicateInOneCallGetsNoIdButStillUsesANumber) {
    Panel p;
    Registered r("tqdupe", std::make_shared<Scripted>());
    TaskQueue q(opts(p));
    auto ids = q.queue_tasks({std::string("tqdupe a"), std::string("tqdupe  a")});
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], "TQ:queue:1");
    EXPECT_EQ(ids[1], std::nullopt);
    EXPECT_EQ(q.queue_task(std::string("tqdupe b")), "TQ:queue:3");
    EXPECT_EQ(stored_map(q.state_file_name())["nextid"], 4);
    EXPECT_EQ(q.how_many_queued(), 2u);
}

TEST(TaskQueue, ValidCommandsOfACallWithAnInvalidOneStayQueued) {
    Panel p;
    auto proc = std::make_shared<Scripted>();
    proc->valid = [](const Task& t) { return t.args().empty() || t.args()[0] != "bad"; };
    Registered r("tqvalid", proc);
    TaskQueue q(opts(p));
    try {
        q.queue_tasks({std::string("tqvalid ok"), std::string("nosuchcommand x")});
        FAIL() << "no error";
    } catch (const TaskQueue::InvalidTask& e) {
        EXPECT_TRUE(contains(e.what(), "“nosuchcommand”")) << e.what();
    }
    try {
        q.queue_tasks({std::string("tqvalid bad  arg")});
        FAIL() << "no error";
    } catch (const TaskQueue::InvalidTask& e) {
        EXPECT_TRUE(contains(e.what(), "tqvalid bad  arg")) << e.what();
    }
    TaskQueue other(opts(p));
    EXPECT_EQ(commands_of(other.snapshot_task_lists().waiting), std::vector<std::string>{"tqvalid ok"});
    EXPECT_THROW(q.queue_tasks({std::string("  ")}), Orvane::PlainError);
}

TEST(TaskQueue, TaskRecordsKeepTheirIdAndGetTheQueueTimeoutZeroRetriesGetNoEntry) {
    Panel p;
    Registered r("tqrec", std::make_shared<Scripted>());
    TaskQueue q(opts(p));
    Task t({.cmd = "tqrec x", .id = 77, .nsid = "sched"});
    Task spent({.cmd = "tqrec y", .id = 78, .nsid = "sched"});
    spent.decrement_retries();
    auto ids = q.queue_tasks({t, spent});
    EXPECT_EQ(ids, (std::vector<std::optional<std::string>>{"TQ:sched:77"}));
    auto found = q.find_task("TQ:sched:77");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->child_timeout(), q.get_default_child_timeout());
}

TEST(TaskQueue, OverridesRemoveOlderWaitingTasksEvenWhenTheNewOneIsADuplicate) {
    Panel p;
    auto proc = std::make_shared<Scripted>();
    proc->over = [](const Task& n, const Task& o) { return n.get_arg(0) == "all" && o.get_arg(0) != "all"; };
    Registered r("tqover", proc);
    TaskQueue q(opts(p));
    q.queue_tasks({std::string("tqover all"), std::string("tqover one"), std::string("tqover two")});
    EXPECT_EQ(q.queue_task(std::string("tqover all")), std::nullopt);  // duplicate of the first
    EXPECT_EQ(commands_of(q.snapshot_task_lists().waiting), std::vector<std::string>{"tqover all"});
}

TEST(TaskQueue, UnqueueFindAndDeleteChecksIdentifiers) {
    Panel p;
    Registered r("tqfind", std::make_shared<Scripted>());
    TaskQueue q(opts(p));
    auto id = q.queue_task(std::string("tqfind a"));
    q.queue_task(std::string("tqfind b"));
    EXPECT_TRUE(q.is_task_queued(*id));
    EXPECT_EQ(q.find_command("tqfind")->full_command(), "tqfind a");
    EXPECT_EQ(q.find_commands("tqfind").size(), 2u);
    EXPECT_EQ(q.peek_next_task()->uuid(), *id);
    for (const char* bad : {"TQ:queue:1x", "nonsense", "TQ::1"}) {
        EXPECT_THROW(q.unqueue_task(bad), Orvane::PlainError) << bad;
        EXPECT_THROW(q.is_task_queued(bad), Orvane::PlainError) << bad;
    }
    EXPECT_TRUE(q.unqueue_task(*id));
    EXPECT_FALSE(q.unqueue_task(*id));
    EXPECT_EQ(q.delete_all_unprocessed_tasks(), 1u);
    EXPECT_EQ(q.how_many_queued(), 0u);
}

TEST(TaskQueue, StoredLimitsAndNextIdNeverGoDownBumpSizeWrapsAt1024) {
    Panel p;
    const std::string file = p.dir + "/tq.json";
    write_queue_file(file, {{"nextid", 50}, {"max_running", 0}, {"def_task_to", 7}, {"_bump_size", std::string(1024, '.')}});
    Registered r("tqlim", std::make_shared<Scripted>());
    TaskQueue q(opts(p));
    EXPECT_EQ(q.get_max_running(), 2);  // a stored 0 leaves the default
    EXPECT_EQ(q.get_default_timeout(), 7);
    EXPECT_EQ(q.queue_task(std::string("tqlim")), "TQ:queue:50");
    EXPECT_EQ(stored_map(file)["_bump_size"], "");  // 1025 characters: back to the initial text
    TaskQueue reread(opts(p));  // saving does not change the field: a read does
    reread.queue_task(std::string("tqlim 2"));
    EXPECT_EQ(stored_map(file)["_bump_size"], ".");
    // A file with a lower nextid written meanwhile does not lower it.
    write_queue_file(file, {{"nextid", 3}});
    EXPECT_EQ(reread.queue_task(std::string("tqlim 3")), "TQ:queue:52");
}

TEST(TaskQueue, LimitsGivenToNewAreStored) {
    Panel p;
    { TaskQueue q({.name = "tq", .state_dir = p.dir, .max_in_process = Json("4"), .default_child_timeout = 99}); }
    TaskQueue again(opts(p));
    EXPECT_EQ(again.get_max_running(), 4);
    EXPECT_EQ(again.get_default_child_timeout(), 99);
    EXPECT_TRUE(contains(thrown_text([&] { TaskQueue({.name = "tq", .state_dir = p.dir, .max_in_process = Json("0")}); }),
                         "Invalid value “0” for max_in_process"));
}

TEST(TaskQueue, ReleasedDeferredTasksGoToTheFrontInReverseOrder) {
    Panel p;
    auto proc = std::make_shared<Scripted>();
    proc->tags = {"tag"};
    Registered r("tqdef", proc);
    write_queue_file(p.dir + "/tq.json", {{"waiting_queue", {stored_task("tqdef w", 1)}},
                                          {"deferral_queue", {stored_task("tqdef a", 2), stored_task("tqdef b", 3)}}});
    TaskQueue q(opts(p));
    EXPECT_TRUE(q.has_work_to_do());  // nothing processes: both are released
    EXPECT_EQ(commands_of(q.snapshot_task_lists().waiting), (std::vector<std::string>{"tqdef b", "tqdef a", "tqdef w"}));
    EXPECT_EQ(q.how_many_deferred(), 0u);
    TaskQueue other(opts(p));  // and it was written
    EXPECT_EQ(other.how_many_queued(), 3u);
}

TEST(TaskQueue, PausedQueueStartsNothing) {
    Panel p;
    int runs = 0;
    auto proc = std::make_shared<Scripted>();
    proc->work = [&](const Task&) { ++runs; };
    Registered r("tqpause", proc);
    TaskQueue q(opts(p));
    q.queue_task(std::string("tqpause"));
    q.pause_processing();
    TaskQueue other(opts(p));
    EXPECT_TRUE(other.is_paused());
    EXPECT_FALSE(q.has_work_to_do());
    EXPECT_EQ(q.process_next_task(), true);
    EXPECT_EQ(runs, 0);
    q.resume_processing();
    EXPECT_TRUE(q.has_work_to_do());
    EXPECT_EQ(q.process_next_task(), true);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(q.how_many_in_process(), 0u);
    EXPECT_EQ(q.how_many_queued(), 0u);
}

TEST(TaskQueue, UnknownCommandAtItsTurnIsDroppedWithAWarning) {
    Panel p;
    write_queue_file(p.dir + "/tq.json", {{"waiting_queue", {stored_task("tqgone x", 1)}}});
    TaskQueue q(opts(p));
    EXPECT_EQ(q.process_next_task(), true);
    EXPECT_EQ(q.how_many_queued(), 0u);
    EXPECT_TRUE(contains(p.error_log(), "tqgone x")) << p.error_log();
}

TEST(TaskQueue, DeferredTaskWaitsWhileATaskWithItsTagRuns) {
    Panel p;
    auto proc = std::make_shared<Scripted>();
    proc->tags = {"svc"};
    Registered r("tqtag", proc);
    // A processing task whose child is this test's live child.
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    Task running({.cmd = "tqtag running", .id = 1, .nsid = "queue"});
    running.set_pid(child);
    write_queue_file(p.dir + "/tq.json", {{"processing_queue", {running.TO_JSON()}},
                                          {"defer_obj", {{"svc", 1}}},
                                          {"waiting_queue", {stored_task("tqtag next", 2)}}});
    TaskQueue q(opts(p));
    EXPECT_EQ(q.process_next_task(), true);  // deferred, nothing else to start
    EXPECT_EQ(q.how_many_deferred(), 1u);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child is gone (and reaped): the next cleaning releases the task.
    EXPECT_TRUE(q.has_work_to_do());
    EXPECT_EQ(q.how_many_deferred(), 0u);
    EXPECT_EQ(q.how_many_queued(), 1u);
}

TEST(TaskQueue, InProcessTaskThatOverrunsItsTimeoutIsStoppedAndTheQueueGoesOn) {
    Panel p;
    struct Slow : Scripted {
        std::optional<int64_t> get_timeout() const override { return 1; }
    };
    auto proc = std::make_shared<Slow>();
    proc->work = [](const Task&) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            ::usleep(20000);  // the alarm interrupts it; the check below ends the work
            TaskQueue::check_task_timeout();
        }
    };
    Registered r("tqslow", proc);
    TaskQueue q(opts(p));
    q.queue_tasks({std::string("tqslow")});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.process_next_task(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(q.how_many_in_process(), 0u);
    EXPECT_TRUE(contains(p.error_log(), "“tqslow” timed out")) << p.error_log();
}

// Work that never looks at the time-out and returns late is not done: it
// is reported as timed out and leaves the processing list.
TEST(TaskQueue, InProcessTaskThatReturnsAfterItsTimeoutIsReportedAsTimedOutNotDone) {
    Panel p;
    struct Slow : Scripted {
        std::optional<int64_t> get_timeout() const override { return 1; }
    };
    auto proc = std::make_shared<Slow>();
    proc->work = [](const Task&) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        while (std::chrono::steady_clock::now() < end) {
            struct timespec ts = {0, 50 * 1000 * 1000};
            ::nanosleep(&ts, nullptr);  // cut short by the alarm, and never checked
        }
    };
    Registered r("tqlate", proc);
    TaskQueue q(opts(p));
    q.queue_tasks({std::string("tqlate")});
    EXPECT_EQ(q.process_next_task(), std::nullopt);
    EXPECT_EQ(q.how_many_in_process(), 0u);
    EXPECT_TRUE(contains(p.error_log(), "“tqlate” timed out")) << p.error_log();
    EXPECT_FALSE(TaskQueue::task_timed_out());  // the flag belongs to that run only
}

// A program the in-process work waits for is ended at the task's time-out,
// and the work with it.
TEST(TaskQueue, InProcessTaskWaitingForAProgramIsStoppedAtItsTimeout) {
    Panel p;
    struct Slow : Scripted {
        std::optional<int64_t> get_timeout() const override { return 1; }
    };
    auto proc = std::make_shared<Slow>();
    bool went_on = false;
    proc->work = [&](const Task&) {
        TaskQueue::Processor runner;
        runner.checked_system({.logger = &p.logger, .cmd = "/bin/sleep", .name = "sleeper", .args = {"30"}});
        went_on = true;
    };
    Registered r("tqwaits", proc);
    TaskQueue q(opts(p));
    q.queue_tasks({std::string("tqwaits")});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.process_next_task(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_FALSE(went_on);
    EXPECT_EQ(q.how_many_in_process(), 0u);
    EXPECT_TRUE(contains(p.error_log(), "“tqwaits” timed out")) << p.error_log();
}

TEST(TaskQueue, InvalidTaskGoesThroughTheQueuesLoggerAndIsStillThrownAsInvalidTask) {
    Panel p;
    Registered r("tqpicky", [] {
        auto s = std::make_shared<Scripted>();
        s->valid = [](const Task& t) { return t.args().empty(); };
        return s;
    }());
    TaskQueue q(opts(p));
    for (auto call : {std::function<void()>([&] { q.queue_tasks({std::string("tqnosuch a")}); }),
                      std::function<void()>([&] { q.queue_task(std::string("tqnosuch b")); }),
                      std::function<void()>([&] { q.queue_task(std::string("tqpicky no")); })}) {
        EXPECT_THROW(call(), TaskQueue::InvalidTask);
    }
    const std::string log = p.error_log();
    EXPECT_TRUE(contains(log, "No task processor is registered for the command “tqnosuch”")) << log;
    EXPECT_TRUE(contains(log, "Invalid arguments for the task “tqpicky no”")) << log;
}

TEST(TaskQueue, QueueTaskWritesOnlyWhenTheTaskWasAdded) {
    Panel p;
    Registered r("tqone", std::make_shared<Scripted>());
    TaskQueue q(opts(p));
    auto id = q.queue_task(std::string("tqone x"));
    ASSERT_TRUE(id);
    const Version before = version_of(q.state_file_name());
    EXPECT_EQ(q.queue_task(std::string("tqone  x")), std::nullopt);  // a duplicate
    EXPECT_THROW(q.queue_task(std::string("tqunknown")), TaskQueue::InvalidTask);
    EXPECT_EQ(version_of(q.state_file_name()), before);
    auto second = q.queue_task(std::string("tqone y"));
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *id);
    EXPECT_NE(version_of(q.state_file_name()), before);
    TaskQueue other(opts(p));
    EXPECT_EQ(other.how_many_queued(), 2u);
}

TEST(TaskQueue, ProcessorErrorIsThrownAndNothingOfItIsWritten) {
    Panel p;
    auto proc = std::make_shared<Scripted>();
    proc->work = [](const Task&) { throw Orvane::PlainError("work failed"); };
    Registered r("tqfail", proc);
    TaskQueue q(opts(p));
    q.queue_task(std::string("tqfail"));
    EXPECT_THROW(q.process_next_task(), Orvane::PlainError);
    // The task had been written as processing (no pid) before it ran; the
    // next cleaning drops it.
    TaskQueue other(opts(p));
    EXPECT_EQ(other.how_many_queued(), 0u);
    EXPECT_FALSE(exists(q.state_file_name() + ".lock"));
    EXPECT_FALSE(other.has_work_to_do());
    EXPECT_EQ(other.how_many_in_process(), 0u);
}

// A call that fails part-way must leave nothing in memory that a later
// successful write would store.
TEST(TaskQueue, FailedCallDropsItsInMemoryChanges) {
    Panel p;
    auto proc = std::make_shared<Scripted>();
    proc->valid = [](const Task& t) -> bool {
        if (t.get_arg(0) == "boom") throw Orvane::PlainError("checker broke");
        return true;
    };
    Registered r("tqpart", proc);
    TaskQueue q(opts(p));
    EXPECT_THROW(q.queue_tasks({std::string("tqpart first"), std::string("tqpart boom")}), Orvane::PlainError);
    q.queue_task(std::string("tqpart later"));
    TaskQueue other(opts(p));
    EXPECT_EQ(commands_of(other.snapshot_task_lists().waiting), std::vector<std::string>{"tqpart later"});
}

TEST(TaskQueue, ChildProcessorRunsInAChildAndFinishAllProcessingReapsIt) {
    Panel p;
    const std::string mark = p.tmp / "ran";
    struct Child : Orvane::TaskQueue::ChildProcessor {
        std::string mark;
        void _do_child_task(const Task& t, Orvane::LoggerAdapter::Lazy*) override {
            std::ofstream(mark, std::ios::app) << t.full_command() << " " << ::getpid() << "\n";
        }
    };
    auto proc = std::make_shared<Child>();
    proc->mark = mark;
    Registered r("tqchild", proc);
    TaskQueue q(opts(p));
    q.queue_task(std::string("tqchild go"));
    EXPECT_EQ(q.process_next_task(), false);  // a child runs it
    EXPECT_EQ(q.how_many_in_process(), 1u);
    EXPECT_TRUE(q.snapshot_task_lists().processing.at(0).pid().has_value());
    q.finish_all_processing();
    EXPECT_EQ(q.how_many_in_process(), 0u);
    std::string ran = OrvaneTest::slurp(mark);
    EXPECT_TRUE(contains(ran, "tqchild go ")) << ran;
    EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 1);
    EXPECT_FALSE(exists(q.state_file_name() + ".lock"));
}

TEST(TaskQueue, DamagedOrForeignFileIsMovedAsideAndAFreshQueueStarts) {
    for (const char* content : {"garbage{", R"(["someone else","1",{}])", R"(["Orvane task queue","999",{}])", "{}"}) {
        Panel p;
        const std::string file = p.dir + "/tq.json";
        std::filesystem::create_directories(p.dir);
        std::ofstream(file) << content;
        Registered r("tqfresh", std::make_shared<Scripted>());
        TaskQueue q(opts(p));
        EXPECT_EQ(OrvaneTest::slurp(file + TaskQueue::kMovedAsideSuffix), content);
        EXPECT_EQ(read_json(file)[0], TaskQueue::kFileTag) << content;
        EXPECT_TRUE(q.queue_task(std::string("tqfresh")).has_value());
        EXPECT_TRUE(contains(p.error_log(), "moved aside")) << content << p.error_log();
    }
}

TEST(TaskQueue, RegistryRefusesBadRegistrations) {
    EXPECT_THROW(TaskQueue::register_task_processor("", std::make_shared<Scripted>()), Orvane::PlainError);
    EXPECT_THROW(TaskQueue::register_task_processor("tqnull", std::shared_ptr<TaskQueue::Processor>()),
                 Orvane::PlainError);
    Registered r("tqonce", std::make_shared<Scripted>());
    EXPECT_THROW(TaskQueue::register_task_processor("tqonce", std::make_shared<Scripted>()), Orvane::PlainError);
    EXPECT_THROW(TaskQueue::unregister_task_processor("tqnever"), Orvane::PlainError);
    // A callable becomes a code processor that gets the task's arguments.
    std::vector<std::string> got;
    TaskQueue::register_task_processor("tqcode", [&](const std::vector<std::string>& a) { got = a; });
    Panel p;
    TaskQueue q(opts(p));
    q.queue_task(std::string("tqcode x 'y z'"));
    EXPECT_EQ(q.process_next_task(), true);
    EXPECT_EQ(got, (std::vector<std::string>{"x", "y z"}));
    TaskQueue::unregister_task_processor("tqcode");
}
