#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>

#include "accounts/UserCache.hpp"
#include "core/Exception.hpp"

#include "../files/FilesTestSupport.hpp"
#include "../support/Child.hpp"

using Orvane::Json;

namespace {

constexpr uid_t kUser = 65534;

// Runs `body` in a child as uid/gid 65534 whose home directory (as the
// password file says, in a private mount namespace) is `home`. The child's
// exit code is body's, 90+ when the set-up failed.
OrvaneTest::ChildResult as_user_with_home(const FilesTest::TempDir& dir, const std::string& home,
                                          const std::function<int()>& body) {
    const std::string passwd = dir / "passwd";
    FilesTest::write_plain(passwd, "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:" + home +
                                       ":/usr/sbin/nologin\n");
    return OrvaneTest::run_child([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 90;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 91;
        if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return 92;
        // The child is already alone in its namespace: drop in place.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
            ::setresuid(kUser, kUser, kUser) != 0)
            return 93;
        return body();
    });
}

class UserCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a private mount namespace";
        home_ = dir_ / "home";
        ::mkdir(home_.c_str(), 0755);
        ASSERT_EQ(::chown(home_.c_str(), kUser, kUser), 0);
    }
    FilesTest::TempDir dir_;
    std::string home_;
};

}  // namespace

TEST(UserDatabase, RootIsRefusedBeforeAnyFileIsTouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root";
    Orvane::User::Cache cache;
    EXPECT_THROW(cache.db(), Orvane::Exception::Permission);
    // The non-throwing calls answer "nothing" instead.
    EXPECT_EQ(cache.retrieve("x"), std::nullopt);
    EXPECT_FALSE(cache.store("x", 1));
    EXPECT_EQ(cache.remove("x"), std::nullopt);
}

TEST_F(UserCacheTest, TheFileIsTheUsersOwnAndPrivate) {
    auto r = as_user_with_home(dir_, home_, [] {
        Orvane::User::Cache cache;
        return cache.store("k", {{"v", 1}}) ? 0 : 1;
    });
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    const std::string file = home_ + "/.orvane/usercache.sqlite";
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(FilesTest::mode_of(home_ + "/.orvane"), 0700u);
}

TEST_F(UserCacheTest, StoreRetrieveExpireAndRemove) {
    auto r = as_user_with_home(dir_, home_, [] {
        Orvane::User::Cache cache;
        const int64_t now = std::time(nullptr);
        if (!cache.store("map", {{"a", 1}}, now + 100)) return 1;
        auto v = cache.retrieve("map");
        if (!v || (*v)["a"] != 1 || (*v)["_cache_expires_at"] != now + 100 || !(*v).contains("_cache_cached_at"))
            return 2;
        // A second store of the same name keeps one row, with the new value.
        if (!cache.store("map", {{"a", 2}}, now + 100)) return 3;
        if ((*cache.retrieve("map"))["a"] != 2 || cache.count_table("caches") != 1) return 4;
        // A scalar gets no extra fields.
        cache.store("scalar", "text", now + 100);
        if (cache.retrieve("scalar") != Json("text")) return 5;
        // An expired row is never returned, and the next store deletes it.
        cache.store("old", 1, now - 1);
        if (cache.retrieve("old")) return 6;
        cache.store("other", 1);
        if (cache.count_table("caches", {{"name", "old"}}) != 0) return 7;
        // The default expiry lies 600 to 719 seconds ahead.
        auto o = cache.select("caches", {"expires_at"}, {{"name", "other"}});
        const int64_t exp = o.at(0)["expires_at"].get<int64_t>();
        if (exp < now + 600 || exp > now + 719 + 5) return 8;
        if (cache.remove("other") != 1 || cache.remove("other") != 0) return 9;
        // A value that JSON cannot hold (bytes that are not UTF-8, as an
        // outside answer may carry) is refused, and the cache is unharmed.
        if (cache.store("bytes", {{"name", "caf\xe9"}}, now + 100)) return 10;
        if (cache.retrieve("bytes") || (*cache.retrieve("map"))["a"] != 2) return 11;
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}

TEST_F(UserCacheTest, BackgroundUpdateRefreshesOnlyStaleOrErrorValues) {
    auto r = as_user_with_home(dir_, home_, [] {
        Orvane::User::Cache cache;
        int refreshed = 0;
        auto count = [&] { ++refreshed; };
        // Nothing cached: refresh, and the empty value is returned.
        Json v = cache.retrieve_bg_update({"x", 3600, 0, count});
        if (refreshed != 1 || v != Json::object()) return 1;
        // Stored ten seconds ago: fresh for an hour.
        const int64_t now = std::time(nullptr);
        cache.store("x", {{"n", 1}}, now + 1000);
        cache.db().run("UPDATE caches SET cached_at = ?", {now - 10});
        v = cache.retrieve_bg_update({"x", 3600, 0, count});
        if (refreshed != 1 || v["n"] != 1) return 2;
        // An error marker older than its retry time is refreshed.
        cache.store("x", {{"code", "E1"}}, now + 1000);
        cache.db().run("UPDATE caches SET cached_at = ?", {now - 10});
        v = cache.retrieve_bg_update({"x", 3600, 5, count});
        if (refreshed != 2 || v["code"] != "E1") return 3;
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}

TEST_F(UserCacheTest, ALinkPlantedAtTheDatabaseNameIsRefused) {
    ASSERT_EQ(::mkdir((home_ + "/.orvane").c_str(), 0700), 0);
    ASSERT_EQ(::chown((home_ + "/.orvane").c_str(), kUser, kUser), 0);
    FilesTest::write_plain(dir_ / "elsewhere", "untouched");
    ASSERT_EQ(::chmod((dir_ / "elsewhere").c_str(), 0666), 0);
    ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (home_ + "/.orvane/usercache.sqlite").c_str()), 0);
    auto r = as_user_with_home(dir_, home_, [] {
        Orvane::User::Cache cache;
        try {
            cache.db();
        } catch (const Orvane::Exception::Database&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(FilesTest::read_plain(dir_ / "elsewhere"), "untouched");
}
