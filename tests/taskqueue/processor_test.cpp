#include "taskqueue/Processor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "QueueTestSupport.hpp"
#include "core/LoadModule.hpp"

using namespace QueueTest;
using Orvane::TaskQueue;

extern char** environ;

namespace {

using Processor = TaskQueue::Processor;

bool process_gone(pid_t pid) {
    // Gone, or a zombie that nobody of ours has to reap.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A child processor whose work starts a long sleep (in its own process
// group) and then hangs; its time-out is one second.
struct Hanging : TaskQueue::ChildProcessor {
    std::string pid_file;
    std::optional<int64_t> get_child_timeout() const override { return 1; }
    void _do_child_task(const Task&, Orvane::LoggerAdapter::Lazy*) override {
        pid_t pid = 0;
        char sleep_arg[] = "30";
        char prog[] = "/bin/sleep";
        char* argv[] = {prog, sleep_arg, nullptr};
        if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) ::_exit(7);
        std::ofstream(pid_file) << pid << "\n" << ::getpid() << "\n";
        for (;;) ::pause();
    }
};

}  // namespace

TEST(Processor, BaseAnswers) {
    Processor p;
    Task a({.cmd = "c  x 'y z'", .id = 1}), b({.cmd = "c x \"y z\"", .id = 2}), c({.cmd = "c x y", .id = 3});
    EXPECT_TRUE(p.is_dupe(a, b));   // equal normalised lines
    EXPECT_FALSE(p.is_dupe(a, c));
    EXPECT_FALSE(p.overrides(a, b));
    EXPECT_TRUE(p.is_valid_args(a));
    EXPECT_EQ(p.get_timeout(), std::nullopt);
    EXPECT_TRUE(p.deferral_tags(a).empty());
    EXPECT_THROW(p.process_task(a, nullptr), Orvane::PlainError);
    TaskQueue::StandardOverRides s;
    EXPECT_TRUE(s.overrides(a, b));
    EXPECT_FALSE(s.overrides(a, c));
}

TEST(Processor, IsTaskDeferredNeedsATagInTheMap) {
    Scripted p;
    p.tags = {"x", "y"};
    Task t({.cmd = "c", .id = 1});
    EXPECT_FALSE(p.is_task_deferred(t, Json()));
    EXPECT_FALSE(p.is_task_deferred(t, Json::object()));
    EXPECT_FALSE(p.is_task_deferred(t, Json{{"z", 1}}));
    EXPECT_TRUE(p.is_task_deferred(t, Json{{"y", 1}}));
    Scripted untagged;
    EXPECT_FALSE(untagged.is_task_deferred(t, Json{{"y", 1}}));
}

TEST(Processor, CheckedSystemReportsSignalExitCodeAndStartFailure) {
    Panel p;
    Processor proc;
    EXPECT_EQ(proc.checked_system({.logger = &p.logger, .cmd = "/bin/true", .name = "true"}), 0);
    int st = proc.checked_system({.logger = &p.logger, .cmd = "/bin/sh", .name = "exit-three", .args = {"-c", "exit 3"}});
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3);
    st = proc.checked_system({.logger = &p.logger, .cmd = "/bin/sh", .name = "killed", .args = {"-c", "kill -9 $$"}});
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == 9);
    EXPECT_EQ(proc.checked_system({.logger = &p.logger, .cmd = "/nonexistent/prog", .name = "missing"}), -1);
    const std::string log = p.error_log();
    EXPECT_TRUE(contains(log, "“exit-three” exited with status 3")) << log;
    EXPECT_TRUE(contains(log, "“killed” died of signal 9")) << log;
    EXPECT_TRUE(contains(log, "“missing”")) << log;
    EXPECT_THROW(proc.checked_system({.cmd = "/bin/true", .name = "x"}), Orvane::PlainError);
    EXPECT_THROW(proc.checked_system({.logger = &p.logger, .name = "x"}), Orvane::PlainError);
}

TEST(Processor, CheckedSystemLooksUpANameWithoutAPathInPath) {
    Panel p;
    Processor proc;
    TaskQueue::FastSpawn fs;
    for (const Processor* runner : {static_cast<const Processor*>(&proc), static_cast<const Processor*>(&fs)}) {
        EXPECT_EQ(runner->checked_system({.logger = &p.logger, .cmd = "sh", .name = "found", .args = {"-c", "exit 0"}}), 0);
        int st = runner->checked_system({.logger = &p.logger, .cmd = "sh", .name = "found-five", .args = {"-c", "exit 5"}});
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 5) << st;
        EXPECT_EQ(runner->checked_system({.logger = &p.logger, .cmd = "no-such-program-here", .name = "nowhere"}), -1);
    }
    const std::string log = p.error_log();
    EXPECT_TRUE(contains(log, "“found-five”")) << log;
    EXPECT_TRUE(contains(log, "“nowhere”")) << log;
    EXPECT_FALSE(contains(log, "“found”")) << log;
}

// Output the caller still has buffered is written once, by the caller: the
// runner and the work child never flush a copy of it.
TEST(Processor, ChildProcessorForkDoesNotWriteTheCallersBufferedOutputAgain) {
    Panel p;
    auto r = OrvaneTest::run_child([&] {
        struct Work : TaskQueue::ChildProcessor {
            void _do_child_task(const Task&, Orvane::LoggerAdapter::Lazy*) override {}
        } work;
        std::printf("marker\n");  // standard output is a pipe: still in the buffer
        Orvane::TaskQueue q({.name = "buffered", .state_dir = p.dir, .logger = &p.logger});
        auto guard = q.base().synch(true);
        auto pid = work.process_task(Task({.cmd = "work", .id = 1}), &p.logger, guard.get());
        int st = 0;
        ::waitpid(static_cast<pid_t>(*pid), &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 50;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.out, "marker\n");
}

TEST(Processor, FastSpawnLogsTheCapturedOutput) {
    Panel p;
    TaskQueue::FastSpawn fs;
    EXPECT_EQ(fs.checked_system({.logger = &p.logger, .cmd = "/bin/sh", .name = "talk", .args = {"-c", "echo hello"}}), 0);
    int st = fs.checked_system(
        {.logger = &p.logger, .cmd = "/bin/sh", .name = "fail", .args = {"-c", "echo out; echo bad >&2; exit 4"}});
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 4);
    const std::string log = p.error_log();
    EXPECT_TRUE(contains(log, "hello")) << log;
    EXPECT_TRUE(contains(log, "exited with status 4: out")) << log;
    EXPECT_TRUE(contains(log, "bad")) << log;
}

TEST(Processor, ChildWithoutTheQueueGuardEndsWithStatusOne) {
    Panel p;
    struct Work : TaskQueue::ChildProcessor {
        void _do_child_task(const Task&, Orvane::LoggerAdapter::Lazy*) override {}
    } work;
    auto pid = work.process_task(Task({.cmd = "c", .id = 1}), &p.logger, nullptr);
    ASSERT_TRUE(pid && *pid > 0);
    int st = 0;
    ::waitpid(static_cast<pid_t>(*pid), &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
}

// The child of a timed-out task is killed with everything it started, and
// the task goes back to the scheduler with one retry fewer.
TEST(Processor, TimedOutChildIsKilledWithItsProcessGroupAndRetried) {
    Panel p;
    auto proc = std::make_shared<Hanging>();
    proc->pid_file = p.tmp / "pids";
    Registered r("phang", proc);
    TaskQueue::Scheduler s({.name = "pq", .state_dir = p.dir, .logger = &p.logger});
    TaskQueue q({.name = "pq", .state_dir = p.dir, .logger = &p.logger});
    s.schedule_task(std::string("phang"), {{"attempts", 2}});
    ASSERT_EQ(s.process_ready_tasks(q), 1u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.process_next_task(), false);
    q.finish_all_processing();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    std::ifstream pids(proc->pid_file);
    pid_t sleeper = 0, worker = 0;
    pids >> sleeper >> worker;
    ASSERT_GT(sleeper, 0);
    for (int i = 0; i < 100 && !(process_gone(sleeper) && process_gone(worker)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(process_gone(sleeper));
    EXPECT_TRUE(process_gone(worker));
    auto items = s.snapshot_task_schedule();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].task.retries_remaining(), 1);
    EXPECT_GE(items[0].time - static_cast<int64_t>(::time(nullptr)), 890);
    EXPECT_TRUE(contains(p.error_log(), "timed out")) << p.error_log();
}

TEST(Processor, RetryWithOneRetryLeftSchedulesNothing) {
    Panel p;
    TaskQueue::Scheduler s({.name = "pr", .state_dir = p.dir, .logger = &p.logger});
    Task t({.cmd = "phang", .id = 5, .retries = 1, .userdata = Json{{TaskQueue::ChildProcessor::kTokenKey, s.get_token()}}});
    Hanging h;
    h.retry_task(t);
    EXPECT_EQ(s.how_many_scheduled(), 0u);
    Task twice = t.mutate({.retries = 2});
    h.retry_task(twice, 60);
    auto items = s.snapshot_task_schedule();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].task.uuid(), t.uuid());
    Task no_token({.cmd = "phang", .id = 6, .retries = 3});
    h.retry_task(no_token);
    EXPECT_EQ(s.how_many_scheduled(), 1u);
}

TEST(PluginManager, LoadsCompiledInComponentsOnceAndSkipsRefusedEntries) {
    using PM = TaskQueue::PluginManager;
    int calls = 0;
    PM::register_component("Orvane::TestPlugins::Mixed", [&calls] {
        ++calls;
        return std::vector<PM::Entry>{{"", std::make_shared<Scripted>()},
                                      {"pmnull", nullptr},
                                      {"pmgood", std::make_shared<Scripted>()}};
    });
    PM::register_component("Orvane::TestPlugins::Empty", [] { return std::vector<PM::Entry>{}; });
    EXPECT_EQ(PM::load_plugin_by_name("Orvane::TestPlugins::Mixed"), true);
    EXPECT_EQ(PM::load_plugin_by_name("Orvane::TestPlugins::Mixed"), true);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(PM::get_plugins_hash()["Orvane::TestPlugins::Mixed"], std::vector<std::string>{"pmgood"});
    EXPECT_TRUE(TaskQueue::get_task_processor(std::string("pmgood")));
    EXPECT_EQ(PM::load_plugin_by_name("Orvane::TestPlugins::Empty"), std::nullopt);  // nothing registered: not recorded
    EXPECT_EQ(PM::load_plugin_by_name("Orvane::TestPlugins::Unknown"), std::nullopt);
    auto loaded = PM::list_loaded_plugins();
    EXPECT_NE(std::find(loaded.begin(), loaded.end(), "Orvane::TestPlugins::Mixed"), loaded.end());
    EXPECT_EQ(std::find(loaded.begin(), loaded.end(), "Orvane::TestPlugins::Empty"), loaded.end());
    TaskQueue::unregister_task_processor("pmgood");
}

TEST(PluginManager, LoadPluginsChecksItsRootAndNamespace) {
    using PM = TaskQueue::PluginManager;
    Panel p;
    const std::string root = p.tmp / "lib";
    std::filesystem::create_directories(root + "/Orvane/TestDir");
    std::ofstream(root + "/Orvane/TestDir/Found.pm") << "";
    std::ofstream(root + "/Orvane/TestDir/not-a-word.pm") << "";
    int loaded = 0;
    PM::register_component("Orvane::TestDir::Found", [&loaded] {
        ++loaded;
        return std::vector<PM::Entry>{{"pmfound", std::make_shared<Scripted>()}};
    });
    EXPECT_THROW(PM::load_plugins(root, "Orvane::TestDir"), Orvane::PlainError);  // not in the search path
    EXPECT_THROW(PM::load_plugins("", "Orvane"), Orvane::PlainError);
    EXPECT_THROW(PM::load_plugins(p.tmp / "missing", "Orvane"), Orvane::PlainError);
    PM::search_path().push_back(root);
    EXPECT_THROW(PM::load_plugins(root, "Orvane::"), Orvane::PlainError);
    EXPECT_THROW(PM::load_plugins(root, "../x"), Orvane::PlainError);
    EXPECT_NO_THROW(PM::load_plugins(root, "Orvane::Nothing"));  // no such namespace directory: quiet
    PM::load_all_plugins({root}, {"Orvane::TestDir"});
    EXPECT_EQ(loaded, 1);
    EXPECT_TRUE(TaskQueue::get_task_processor(std::string("pmfound")));
    PM::search_path().pop_back();
    TaskQueue::unregister_task_processor("pmfound");
}
