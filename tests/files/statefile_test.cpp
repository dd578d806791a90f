#include <gtest/gtest.h>

#include "LockTestSupport.hpp"
#include "core/Exception.hpp"
#include "files/SafeFileLocker.hpp"
#include "files/StateFile.hpp"

using namespace Orvane;
using LockTest::Counter;
using LockTest::TempDir;

TEST(StateFile, CreatesMissingFileFromDataObjectWithExactModes) {
    TempDir tmp;
    Paths::ScopedTestRoot root(tmp.path());
    Counter c;
    c.value = 7;
    mode_t old = ::umask(0);
    {
        StateFile state({.state_file = tmp / "sub/dir/counter", .data_obj = &c});
        EXPECT_EQ(state.file_name(), tmp / "sub/dir/counter");
    }
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat((tmp / "sub/dir/counter").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((tmp / "sub/dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(LockTest::list_dir(tmp / "sub/dir"), std::set<std::string>{"counter"});
}

TEST(StateFile, GuardedIncrementIsWrittenAndSeenByAnotherObject) {
    TempDir tmp;
    Paths::ScopedTestRoot root(tmp.path());
    Counter a, b;
    StateFile sa({.state_file = tmp / "c", .data_obj = &a});
    StateFile sb({.state_file = tmp / "c", .data_obj = &b});
    {
        auto g = sa.synch_with_guard();
        EXPECT_TRUE(sa.guard_exists());
        EXPECT_THROW(sa.synch(), Exception);
        a.value = 41;
        g.update_file();
        a.value = 42;
        g.update_file();
    }
    EXPECT_FALSE(sa.guard_exists());
    sb.synch();
    EXPECT_EQ(b.value, 42);
    EXPECT_FALSE(std::filesystem::exists(tmp / "c.lock"));
}
