// Many processes at once on one file: no update lost, no lock left, nobody
// failing while the lock keeps changing hands.
#include <gtest/gtest.h>

#include <random>

#include "LockTestSupport.hpp"
#include "core/Exception.hpp"
#include "core/ProcessTitle.hpp"
#include "files/lock/SafeFile.hpp"
#include "files/lock/SafeFileLocker.hpp"
#include "files/lock/StateFile.hpp"

using namespace Orvane;
using LockTest::Counter;
using LockTest::TempDir;

namespace {

constexpr int PROCESSES = 64;
constexpr int CYCLES = 200;

enum class Which { DefaultLocker, SafeFileLocker };

// One child: CYCLES guarded increments through its own StateFile object.
bool increment_through_state_file(const std::string& path, Which which) {
    Counter c;
    std::shared_ptr<StateFile::Locker> locker;
    if (which == Which::SafeFileLocker) locker = std::make_shared<SafeFile::FileLocker>();
    else
        locker = std::make_shared<StateFile::FileLocker>(
            StateFile::FileLocker::Options{.logger = std::make_shared<StateFile::DefaultLogger>(), .max_wait = 50});
    StateFile state({.state_file = path, .data_obj = &c, .locker = locker});
    for (int i = 0; i < CYCLES; ++i) {
        auto g = state.synch_with_guard();
        ++c.value;
        g.update_file();
    }
    return true;
}

long long read_counter(const std::string& path) {
    Counter c;
    StateFile state({.state_file = path, .data_obj = &c});
    return c.value;
}

}  // namespace

class Contention : public ::testing::TestWithParam<Which> {};

TEST_P(Contention, SixtyFourProcessesIncrementingThroughStateFileLoseNothing) {
    TempDir tmp(LockTest::memory_fs_base());
    Paths::ScopedTestRoot root(tmp.path());
    SafeFile::ScopedSettings fast({.TIME_BETWEEN_DOTLOCK_CHECKS = 0.05, .LOCK_WAIT_TIME = 50});
    std::string path = tmp / "state/counter";
    { Counter c; StateFile init({.state_file = path, .data_obj = &c}); }
    auto statuses = LockTest::run_children(PROCESSES, [&](int) { return increment_through_state_file(path, GetParam()); });
    for (int s : statuses) EXPECT_EQ(s, 0);
    EXPECT_EQ(read_counter(path), PROCESSES * CYCLES);
    EXPECT_EQ(LockTest::list_dir(tmp / "state"), std::set<std::string>{"counter"});
}

INSTANTIATE_TEST_SUITE_P(Lockers, Contention, ::testing::Values(Which::DefaultLocker, Which::SafeFileLocker),
                         [](const auto& info) { return info.param == Which::DefaultLocker ? "StateFileLocker" : "SafeFileLocker"; });

TEST(SafeFileContention, SixtyFourProcessesIncrementingThroughSafeopenLoseNothing) {
    TempDir tmp(LockTest::memory_fs_base());
    Paths::ScopedTestRoot root(tmp.path());
    SafeFile::ScopedSettings fast({.TIME_BETWEEN_DOTLOCK_CHECKS = 0.05, .LOCK_WAIT_TIME = 50});
    std::string path = tmp / "counter";
    LockTest::write_file(path, "0", 0600);
    auto statuses = LockTest::run_children(PROCESSES, [&](int) {
        for (int i = 0; i < CYCLES; ++i) {
            SafeFile::Handle fh;
            auto lock = SafeFile::safeopen(fh, "+<", path);
            if (!lock) return false;
            long long v = std::stoll(fh.read_all());
            fh.truncate_all();
            fh.write_all(std::to_string(v + 1));
            if (!SafeFile::safeclose(fh, *lock)) return false;
        }
        return true;
    });
    for (int s : statuses) EXPECT_EQ(s, 0);
    SafeFile::Handle fh(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
    EXPECT_EQ(fh.read_all(), std::to_string(PROCESSES * CYCLES));
    EXPECT_EQ(LockTest::list_dir(tmp.path()), std::set<std::string>{"counter"});
}

// Lockers SIGKILLed at random moments, holders and waiters alike: once the
// next holder has been through, nothing of theirs stays beside the guarded
// file. A killed holder's lock file nobody flocks is taken over; a waiter
// killed in the moment of a link attempt leaves a temporary lock file that
// the next holder removes.
TEST(SafeFileContention, AStormWithKilledLockersLeavesOnlyTheGuardedFile) {
    TempDir tmp(LockTest::memory_fs_base());
    Paths::ScopedTestRoot root(tmp.path());
    SafeFile::ScopedSettings fast({.TIME_BETWEEN_DOTLOCK_CHECKS = 0.05, .LOCK_WAIT_TIME = 50});
    std::string path = tmp / "counter";
    LockTest::write_file(path, "0", 0600);
    auto start_worker = [&] {
        pid_t pid = ::fork();
        if (pid == 0) {
            try {
                while (true) {
                    SafeFile::Handle fh;
                    auto lock = SafeFile::safeopen(fh, "+<", path);
                    if (!lock) ::_exit(1);
                    std::string text = fh.read_all();
                    fh.truncate_all();
                    fh.write_all(std::to_string(std::atoll(text.c_str()) + 1));
                    SafeFile::safeclose(fh, *lock);
                }
            } catch (...) {
            }
            ::_exit(2);
        }
        return pid;
    };
    std::vector<pid_t> workers;
    for (int i = 0; i < 24; ++i) workers.push_back(start_worker());
    std::mt19937 rng(20261231);
    // A fixed number of kills, not a fixed time: on a loaded machine each
    // fork of the test process is slow, and the storm must still be a storm.
    int kills = 0;
    const double give_up = LockTest::now() + 60;
    while (kills < 60 && LockTest::now() < give_up) {
        ::usleep(rng() % 20000);
        size_t i = rng() % workers.size();
        ::kill(workers[i], SIGKILL);
        int st = 0;
        ::waitpid(workers[i], &st, 0);
        EXPECT_TRUE(WIFSIGNALED(st)) << "a worker ended on its own: " << st;
        workers[i] = start_worker();
        ++kills;
    }
    for (pid_t pid : workers) ::kill(pid, SIGKILL);
    for (pid_t pid : workers) LockTest::wait_exit(pid);
    EXPECT_EQ(kills, 60);
    auto lock = SafeFile::safelock(path);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(SafeFile::safeunlock(*lock));
    EXPECT_EQ(LockTest::list_dir(tmp.path()), std::set<std::string>{"counter"});
}
