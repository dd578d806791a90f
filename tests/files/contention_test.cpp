// Many processes at once on one file: no update lost, no lock left, nobody
// failing while the lock keeps changing hands.
#include <gtest/gtest.h>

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
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::write(fd, "0", 1), 1);
        ::close(fd);
    }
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
