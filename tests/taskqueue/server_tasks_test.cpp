/*
 * Runs schedule and queue calls through ServerTasks and judges them by the child's exit code, its
 * printed output and the JSON state left on disk. Each test builds a Panel first. The parent then
 * reads the schedule through sched_file() and entries() after the calls have ended. The later
 * tests put many processes on one schedule at once, or kill them while they write, and compare
 * what the calls reported with what the file holds.
 */
#include "taskqueue/ServerTasks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "QueueTestSupport.hpp"
#include "taskqueue/OvServicesTasks.hpp"

using namespace QueueTest;
using Orvane::TaskQueue;
namespace ServerTasks = Orvane::ServerTasks;

// ServerTasks keeps its queue objects for the life of the process, so every
// test runs its calls in a fresh child with the panel re-rooted.

namespace {

std::string sched_file() {
    return ServerTasks::queue_dir() + "/" + ServerTasks::kQueueName + TaskQueue::Scheduler::kFileSuffix + ".json";
}

// The state file is a three-element array whose last element holds the entries. A file of another
// shape gives a null Json, whose size() is 0, so a size check fails cleanly instead of throwing.
Json entries() {
    Json doc = read_json(sched_file());
    return doc.is_array() && doc.size() == 3 ? doc[2]["waiting_queue"] : Json();
}

const std::vector<std::string> kPlugin = {"OvServicesTasks"};

void append_line(const std::string& path, const std::string& line) {
    // O_APPEND lets several writer processes share the file without overwriting each other. Text
    // and newline go out in one unbuffered write, so a line is in the file as soon as the function
    // returns, even if the process is killed next.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::string l = line + "\n";
    (void)!::write(fd, l.data(), l.size());
    ::close(fd);
}

}  // namespace

TEST(ServerTasks, BadArgumentsAreRefusedBeforeAnythingIsTouched) {
    Panel p;
    auto r = OrvaneTest::run_child([] {
        int refused = 0;
        // A delay has to be a positive decimal number and nothing else: a sign, a unit, a leading
        // zero, a blank or a newline spoils it. The last value has twenty digits and does not fit
        // in 64 bits.
        for (const char* delay : {"0", "", "5s", "-1", "05", "00", "5\n", " 5", "1e20", "99999999999999999999"}) {
            try {
                ServerTasks::schedule_task(kPlugin, delay, {"hupvanterd"});
            } catch (const Orvane::PlainError&) {
                ++refused;
            }
        }
        try {
            ServerTasks::schedule_task(kPlugin, "5", {});
        } catch (const Orvane::PlainError&) {
            ++refused;
        }
        try {
            ServerTasks::queue_tasks_and_get_ids(kPlugin, {});
        } catch (const Orvane::PlainError&) {
            ++refused;
        }
        return refused;
    });
    // Ten delays, one empty schedule and one empty queue call make 12. A call that got through
    // would lower the count.
    EXPECT_EQ(r.exit_code(), 12) << r.err;
    // Refusal comes before any setup, so not even the queue directory has been created.
    EXPECT_FALSE(exists(ServerTasks::queue_dir()));
}

TEST(ServerTasks, UnknownPluginNamesThePluginAndItsComponent) {
    Panel p;
    auto r = OrvaneTest::run_child([] {
        try {
            ServerTasks::schedule_task({"NoSuchPlugin"}, "5", {"hupvanterd"});
        } catch (const Orvane::PlainError& e) {
            std::fputs(e.what(), stdout);
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_TRUE(contains(r.out, "NoSuchPlugin")) << r.out;
    EXPECT_TRUE(contains(r.out, "Orvane::TaskProcessors::NoSuchPlugin")) << r.out;
    // A name that already carries its namespace comes back unchanged, while the bare NoSuchPlugin
    // above was given the Orvane::TaskProcessors prefix.
    EXPECT_EQ(ServerTasks::plugin_component("Orvane::Other::X"), "Orvane::Other::X");
}

TEST(ServerTasks, RepeatedScheduleKeepsOneEntryAndReleasesTheLock) {
    Panel p;
    // Read before the child starts, so start + 5 is a lower bound for the entry's time. The upper
    // bound reads the clock again after the child has ended.
    const int64_t start = ::time(nullptr);
    auto r = OrvaneTest::run_child([] {
        // A plug-in named twice is loaded once (a second registration would throw).
        ServerTasks::schedule_task({"OvServicesTasks", "OvServicesTasks"}, "5", {"hupvanterd"});
        ServerTasks::schedule_task(kPlugin, "5", {"hupvanterd"});
        // The lock is free while this process lives on.
        auto other = OrvaneTest::run_child([] {
            // This runs in a child of the child, because the outer process has to be alive, still
            // holding its queue objects, while another process opens the same state.
            TaskQueue::Scheduler s({.name = ServerTasks::kQueueName, .state_dir = ServerTasks::queue_dir(), .state_timeout = 1});
            return static_cast<int>(s.how_many_scheduled());
        });
        return other.exit_code();
    });
    // The inner child's count travels out as the exit code: two schedule calls, one entry left.
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    Json e = entries();
    ASSERT_EQ(e.size(), 1u) << e.dump();
    EXPECT_EQ(e[0]["task"]["_command"], "hupvanterd");
    EXPECT_GE(e[0]["time"].get<int64_t>(), start + 5);
    EXPECT_LE(e[0]["time"].get<int64_t>(), static_cast<int64_t>(::time(nullptr)) + 5);
    EXPECT_FALSE(exists(sched_file() + ".lock"));
    EXPECT_EQ(mode_of(ServerTasks::queue_dir()), 0700);
    EXPECT_EQ(mode_of(sched_file()), 0600);
}

TEST(ServerTasks, QueueTasksGivesIdsAndNothingForADuplicate) {
    Panel p;
    std::filesystem::create_directories(Orvane::Paths::under(Orvane::Paths::Root::Product, "scripts"));
    // A restart is valid only if the service has a restart script; an empty file is enough for
    // that check.
    std::ofstream(Orvane::Paths::under(Orvane::Paths::Root::Product, "scripts/restartsrv_exim")) << "";
    auto r = OrvaneTest::run_child([] {
        // A restart replaces an identical waiting one; a setup refuses a duplicate.
        auto ids = ServerTasks::queue_tasks_and_get_ids(
            kPlugin, {"restartsrv exim", "restartsrv exim", "setupservice ftpserver on", "setupservice ftpserver on"});
        for (const auto& id : ids) std::printf("%s ", id.value_or("-").c_str());
        auto one = ServerTasks::queue_single_task_and_get_id(kPlugin, "hupvanterd");
        std::printf("\n%s\n", one.value_or("-").c_str());
        // A second queue object on the same state counts what is waiting before the last task is
        // added.
        TaskQueue q({.name = ServerTasks::kQueueName, .state_dir = ServerTasks::queue_dir()});
        std::printf("%zu\n", q.how_many_queued());
        return ServerTasks::queue_task(kPlugin, {"startvanterd"}) ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    // The second restart gets id 2 and replaces id 1. The first setup gets 3, and its refused
    // duplicate prints "-" but still uses up number 4, so the HUP gets 5. Ids 2, 3 and 5 are
    // waiting, hence the count of 3.
    EXPECT_EQ(r.out, "TQ:queue:1 TQ:queue:2 TQ:queue:3 - \nTQ:queue:5\n3\n");
}

// 32 processes, 5 distinct commands each, all at once.
TEST(ServerTasks, StormOfSchedulersLosesNothing) {
    Panel p;
    constexpr int kProcs = 32, kEach = 5;
    auto codes = run_together(kProcs, [](int i) {
        std::vector<std::string> cmds;
        // Process and command number make each argument unique, such as p3_4, so no entry can be
        // dropped as a duplicate and all 160 must be found.
        for (int j = 0; j < kEach; ++j) cmds.push_back("setupservice ftpserver p" + std::to_string(i) + "_" + std::to_string(j));
        return ServerTasks::schedule_task(kPlugin, "5", cmds) == kEach ? 0 : 2;
    });
    EXPECT_EQ(codes, std::vector<int>(kProcs, 0));
    Json e = entries();
    ASSERT_EQ(e.size(), static_cast<size_t>(kProcs * kEach));
    std::set<std::string> ids, cmds;
    int64_t last = 0;
    for (const auto& item : e) {
        ids.insert(item["task"]["_uuid"].get<std::string>());
        cmds.insert(item["task"]["_argstring"].get<std::string>());
        // Entries are stored in time order; equal times are allowed.
        EXPECT_GE(item["time"].get<int64_t>(), last);
        last = item["time"].get<int64_t>();
    }
    EXPECT_EQ(ids.size(), e.size());
    EXPECT_EQ(cmds.size(), e.size());
    EXPECT_FALSE(exists(sched_file() + ".lock"));
}

// Writers killed at random moments: the file always loads, and every entry
// whose call returned is there.
TEST(ServerTasks, WritersKilledAtRandomMomentsLoseNoReturnedEntry) {
    Panel p;
    const std::string done = p.tmp / "done";
    // The fixed seed repeats the same pauses and picks, though process timing still varies between
    // runs.
    std::mt19937 rng(12345);
    auto start_writer = [&](int n) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // The child leaves this loop only by _exit or a signal, so it never runs the rest of
            // the test.
            for (int j = 0;; ++j) {
                std::string cmd = "setupservice ftpserver w" + std::to_string(n) + "_" + std::to_string(j);
                try {
                    ServerTasks::schedule_task(kPlugin, "5", {cmd});
                } catch (...) {
                    ::_exit(1);
                }
                // Logged only after the schedule call has returned. A kill between the two leaves
                // an entry that is not logged, which the one-way check below allows. The command
                // word is cut off to match argstring(): "ftpserver w0_0".
                append_line(done, cmd.substr(cmd.find(' ') + 1));
            }
        }
        return pid;
    };
    std::vector<pid_t> writers;
    int next = 0;
    for (; next < 6; ++next) writers.push_back(start_writer(next));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int kills = 0;
    while (std::chrono::steady_clock::now() < end) {
        // Pauses average about 15 ms, so 1.5 seconds leave room for far more than the ten kills
        // that the test asks for.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
        size_t victim = rng() % writers.size();
        ::kill(writers[victim], SIGKILL);
        int st = 0;
        ::waitpid(writers[victim], &st, 0);
        // An ordinary exit means that schedule_task threw, for instance because of what a killed
        // writer left behind.
        EXPECT_TRUE(WIFSIGNALED(st)) << "a writer failed on its own";
        ++kills;
        // A new number keeps the replacement's commands distinct from those of the dead writer.
        writers[victim] = start_writer(next++);
    }
    for (pid_t w : writers) {
        ::kill(w, SIGKILL);
        ::waitpid(w, nullptr, 0);
    }
    ASSERT_GT(kills, 10);
    // The file loads as it is (not moved aside), in a process set up as the
    // writers were.
    auto check = OrvaneTest::run_child([] {
        ServerTasks::load_taskqueue_modules();
        TaskQueue::Scheduler s({.name = ServerTasks::kQueueName, .state_dir = ServerTasks::queue_dir(), .state_timeout = 5});
        std::set<std::string> ids;
        for (const auto& i : s.snapshot_task_schedule()) {
            std::printf("%s\n", i.task.argstring().c_str());
            ids.insert(i.task.uuid());
        }
        return ids.size() == s.how_many_scheduled() ? 0 : 3;
    });
    ASSERT_EQ(check.exit_code(), 0) << check.err;
    EXPECT_FALSE(exists(sched_file() + TaskQueue::Scheduler::kMovedAsideSuffix));
    std::set<std::string> present;
    std::istringstream listed(check.out);
    for (std::string line; std::getline(listed, line);) present.insert(line);
    std::ifstream in(done);
    size_t returned = 0;
    for (std::string line; std::getline(in, line); ++returned)
        EXPECT_TRUE(present.count(line)) << "lost: " << line;
    // Without a logged line the loop above would pass without checking anything.
    EXPECT_GT(returned, 0u);
}

// Each import chooses the process's policies first; the server-task calls
// then keep them and work.
TEST(ServerTasks, CallsWorkAfterAnEarlierImportOfTheQueueOrTheScheduler) {
    for (int which : {0, 1}) {
        Panel p;
        auto r = OrvaneTest::run_child([which] {
            auto lazy = std::make_shared<Orvane::LoggerAdapter::Lazy>(Orvane::Logger::Options{});
            if (which == 0)
                TaskQueue::import({{"logger", lazy}});
            else
                TaskQueue::Scheduler::import({{"logger", lazy}});
            // Each exit code from 2 to 5 names the step that failed.
            if (!ServerTasks::load_taskqueue_modules()) return 2;
            if (ServerTasks::schedule_task(kPlugin, "5", {"hupvanterd"}) != 1) return 3;
            if (!ServerTasks::queue_single_task_and_get_id(kPlugin, "hupvanterd")) return 4;
            return Orvane::StateFile::policies_imported() ? 0 : 5;
        });
        EXPECT_EQ(r.exit_code(), 0) << which << r.err;
        // The queued HUP goes to the queue's own file, so the schedule holds just the one
        // scheduled entry.
        EXPECT_EQ(entries().size(), 1u) << which;
    }
}
