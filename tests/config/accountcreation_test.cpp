/*
 * A temporary test root holds the public account-creation file, its root-only companion and the
 * cache kept beside each, and the tests check which of them answers a load. They vary the user,
 * the file times, the cache's owner and its content, and clear the memory cache wherever an
 * earlier load could answer instead. Work that changes the process itself, such as its user id,
 * runs in a child. The last two tests cover the sources map, which has a process-wide cache of its
 * own. Several tests change file owners or user ids and so need root.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../files/FilesTestSupport.hpp"
#include "../support/Child.hpp"
#include "config/LoadWwwAcctConf.hpp"
#include "config/Sources.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"

namespace WA = Orvane::Config::LoadWwwAcctConf;
namespace Sources = Orvane::Config::Sources;
using FilesTest::mode_of;
using FilesTest::read_plain;
using FilesTest::run_as_nobody;
using FilesTest::TempDir;
using FilesTest::write_plain;
using Orvane::Json;

namespace {

class AccountCreation : public ::testing::Test {
protected:
    // The order of these members matters: root and etc are built from tmp, and root is destroyed
    // before the directory it points to.
    TempDir tmp;
    Orvane::Paths::ScopedTestRoot root{tmp.path()};
    std::string etc = tmp / "etc";

    AccountCreation() {
        std::filesystem::create_directories(etc);
        std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Logs));
        Orvane::Debug::logger(std::make_shared<Orvane::Logger>(Orvane::Logger::Options{}));
        // Both caches belong to the process and outlive a fixture, so a map from an earlier test
        // could otherwise answer for this test's new directory.
        WA::reset_mem_cache();
        Sources::clear_cache();
    }
    // The installation variable is cleared here, not at the end of the test that sets it, so it
    // goes away even when that test stops early.
    ~AccountCreation() override {
        WA::reset_mem_cache();
        Sources::clear_cache();
        ::unsetenv("ORVANE_BASE_INSTALL");
    }
    void write_both() {
        // The values are untidy on purpose: "/home//./" and "/home//" must both load as "/home",
        // ADDR must lose its blanks, and NS, a key without a value, must load as null.
        write_plain(WA::wwwacctconf(), "HOMEDIR /home//./\nHOMEMATCH /home//\nADDR   192.0.2.1  \n# comment\nNS\n",
                    0644);
        write_plain(WA::wwwacctconfshadow(), "SECRETKEY s3cret\n", 0600);
    }
    std::string public_cache() { return WA::wwwacctconf() + std::string(WA::CACHE_SUFFIX); }
    std::string shadow_cache() { return WA::wwwacctconfshadow() + std::string(WA::CACHE_SUFFIX); }
};

void set_mtime(const std::string& path, time_t sec, long nsec = 0) {
    struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
    // A failed ASSERT leaves only this helper; the calling test goes on, with the failure
    // recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

}  // namespace

TEST_F(AccountCreation, RootSeesBothFilesCleanedAndThePublicCacheNeverHoldsTheSecret) {
    write_both();
    // A mask of 077 would turn a plain creation with mode 0644 into 0600, so the first load
    // already runs under the harder condition.
    mode_t old = ::umask(077);
    auto conf = WA::loadwwwacctconf();
    ::umask(old);
    ASSERT_TRUE(conf);
    EXPECT_EQ((*conf)["HOMEDIR"], "/home");
    EXPECT_EQ((*conf)["HOMEMATCH"], "/home");
    EXPECT_EQ((*conf)["ADDR"], "192.0.2.1");
    EXPECT_EQ((*conf)["SECRETKEY"], "s3cret");
    EXPECT_TRUE((*conf)["NS"].is_null());
    for (auto key : WA::ALWAYS_PRESENT_KEYS) EXPECT_TRUE(conf->contains(key)) << key;

    // The two masks fail in opposite ways: 077 would make the public cache unreadable to others,
    // while 0 removes no bits, so the companion's 0600 has to come from the writer itself.
    for (mode_t mask : {mode_t(077), mode_t(0)}) {
        // Removing the cache files makes the next load create them again under the mask being
        // tested.
        WA::reset_caches();
        mode_t saved = ::umask(mask);
        ASSERT_TRUE(WA::loadwwwacctconf());
        ::umask(saved);
        EXPECT_EQ(mode_of(public_cache()), 0644u) << mask;
        EXPECT_EQ(mode_of(shadow_cache()), 0600u) << mask;
    }
    EXPECT_EQ(read_plain(public_cache()).find("s3cret"), std::string::npos) << read_plain(public_cache());
    EXPECT_NE(read_plain(public_cache()).find("192.0.2.1"), std::string::npos);
    EXPECT_NE(read_plain(shadow_cache()).find("s3cret"), std::string::npos);

    // The next process answers from the companion's cache.
    WA::reset_mem_cache();
    // The cached secret differs from the one in the file, so the value returned shows which of the
    // two was read.
    write_plain(shadow_cache(), R"({"SECRETKEY":"from the cache","ADDR":"x"})", 0600);
    const time_t now = ::time(nullptr);
    set_mtime(WA::wwwacctconf(), now - 100);
    set_mtime(WA::wwwacctconfshadow(), now - 100);
    // Fifty seconds ago is later than both sources, set to a hundred seconds ago, and not in the
    // future, so the cache qualifies.
    set_mtime(shadow_cache(), now - 50);
    EXPECT_EQ((*WA::loadwwwacctconf())["SECRETKEY"], "from the cache");
}

TEST_F(AccountCreation, AnUnprivilegedUserNeverSeesTheSensitiveKeys) {
    write_both();
    auto as_nobody = [&] {
        return run_as_nobody([] {
            // By the second call root has already loaded the secret in this process; forgetting
            // that map makes the user's load go to the files and their caches.
            WA::reset_mem_cache();
            auto conf = WA::loadwwwacctconf();
            return conf && !conf->contains("SECRETKEY") && (*conf)["ADDR"] == "192.0.2.1";
        });
    };
    EXPECT_EQ(as_nobody(), 0) << "parsing the files";
    ASSERT_TRUE(WA::loadwwwacctconf()->contains("SECRETKEY"));  // root writes the caches
    ASSERT_TRUE(std::filesystem::exists(shadow_cache()));
    ::chmod(shadow_cache().c_str(), 0644);  // even a readable companion cache is not the user's
    EXPECT_EQ(as_nobody(), 0) << "with both caches in place";
}

TEST_F(AccountCreation, TheMemoryCacheAnswersOnlyForTheSameUserAndTheSameTwoFiles) {
    write_both();
    // The effective user id changes half-way through, so this runs in a child and the test process
    // stays root.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Failures add up as bits, so 6 means that both 2 and 4 occurred. The codes 99, 100 and
        // 101 are not sums: they stand for an exception, a failed drop and a failed return to
        // root.
        int code = 0;
        try {
            if (!WA::loadwwwacctconf()->contains("SECRETKEY")) code |= 1;
            // Only the effective id changes; the real and saved ids stay 0, which is what lets the
            // later call become root again.
            if (::setresuid(-1, FilesTest::kNobody, -1) != 0) ::_exit(100);
            if (WA::loadwwwacctconf()->contains("SECRETKEY")) code |= 2;
            if (::setresuid(-1, 0, -1) != 0) ::_exit(101);
            // The old time is read before the rewrite, so that the new one can be set to the next
            // full second, which is bound to differ.
            struct stat st {};
            ::stat(WA::wwwacctconfshadow().c_str(), &st);
            write_plain(WA::wwwacctconfshadow(), "SECRETKEY changed\n", 0600);
            // File times come from a coarse clock: make the change visible.
            struct timespec later[2] = {{st.st_mtim.tv_sec + 1, 0}, {st.st_mtim.tv_sec + 1, 0}};
            ::utimensat(AT_FDCWD, WA::wwwacctconfshadow().c_str(), later, 0);
            if ((*WA::loadwwwacctconf())["SECRETKEY"] != "changed") code |= 4;
        } catch (...) {
            // An exception must not leave the child's block, or the forked copy would carry on
            // inside the test framework.
            code = 99;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: root lacked the secret, 2: the user got it from memory, "
                                         "4: a changed companion was not read";
}

TEST_F(AccountCreation, ACacheIsUsedOnlyWhenItIsRootsAndNewerThanTheFileButNotInTheFuture) {
    write_plain(WA::wwwacctconf(), "ADDR from-file\n", 0644);
    // Starting a hundred seconds back leaves room on both sides: t + 1 is later than the file yet
    // still past, while t + 1000 is well ahead of the clock.
    const time_t t = ::time(nullptr) - 100;
    set_mtime(WA::wwwacctconf(), t, 500);
    struct Case {
        const char* what;
        time_t sec;
        long nsec;
        uid_t owner;
        const char* content;
        const char* expected;
    };
    // The file's time is t plus 500 ns. A cache at 500 ns is not newer and loses, one at 501 ns
    // wins, so whole seconds are not enough for the comparison. The last three rows have a good
    // time and owner and are refused for their content alone.
    const Case cases[] = {
        {"same instant", t, 500, 0, R"({"ADDR":"cached"})", "from-file"},
        {"a nanosecond later", t, 501, 0, R"({"ADDR":"cached"})", "cached"},
        {"older", t - 1, 0, 0, R"({"ADDR":"cached"})", "from-file"},
        {"in the future", t + 1000, 0, 0, R"({"ADDR":"cached"})", "from-file"},
        {"not root's", t + 1, 0, FilesTest::kNobody, R"({"ADDR":"cached"})", "from-file"},
        {"empty map", t + 1, 0, 0, "{}", "from-file"},
        {"not JSON", t + 1, 0, 0, "ADDR cached", "from-file"},
        {"a list", t + 1, 0, 0, R"(["ADDR","cached"])", "from-file"},
    };
    for (const auto& c : cases) {
        ::unlink(public_cache().c_str());
        write_plain(public_cache(), c.content, 0644);
        ASSERT_EQ(::chown(public_cache().c_str(), c.owner, c.owner), 0);
        // The time is set after the content, since writing the file would move it to now.
        set_mtime(public_cache(), c.sec, c.nsec);
        // Without this the map of the previous row could answer and the cache file would not be
        // tested.
        WA::reset_mem_cache();
        auto conf = WA::loadwwwacctconf();
        ASSERT_TRUE(conf) << c.what;
        EXPECT_EQ((*conf)["ADDR"], c.expected) << c.what;
    }
}

TEST_F(AccountCreation, AMissingPublicFileGivesNothingAndResetCachesRemovesBothCaches) {
    EXPECT_EQ(WA::loadwwwacctconf(), std::nullopt);
    write_both();
    ASSERT_TRUE(WA::loadwwwacctconf());
    ASSERT_TRUE(std::filesystem::exists(public_cache()));
    WA::reset_caches();
    EXPECT_FALSE(std::filesystem::exists(public_cache()));
    EXPECT_FALSE(std::filesystem::exists(shadow_cache()));
    // The companion file still exists, but it cannot stand in for the public one, and the map
    // loaded a moment ago must not be returned either.
    std::filesystem::remove(WA::wwwacctconf());
    EXPECT_EQ(WA::loadwwwacctconf(), std::nullopt);
}

TEST_F(AccountCreation, WithoutTheSerializerNoCacheIsReadOrWritten) {
    write_both();
    // The serializer state is changed in a child, so later tests keep theirs. The load must still
    // give the secret, read straight from the files.
    auto r = OrvaneTest::run_child([&] {
        WA::reset_has_serializer();
        auto conf = WA::loadwwwacctconf();
        bool ok = conf && (*conf)["SECRETKEY"] == "s3cret" && !std::filesystem::exists(public_cache()) &&
                  !std::filesystem::exists(shadow_cache());
        return ok ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}

TEST_F(AccountCreation, SourcesAreTheDefaultsOverriddenByTheTrimmedFile) {
    Json defaults = Sources::loadovsources();
    EXPECT_EQ(defaults.size(), Sources::DEFAULTS.size());
    EXPECT_EQ(defaults["HTTPUPDATE"], "updates.orvane.net");

    // Forgets the map made of defaults alone, so that the file written next takes part in the
    // load.
    Sources::clear_cache();
    write_plain(Sources::ovsources_conf_file(), "HTTPUPDATE=  mirror.example.net \t\nEXTRA= x\n");
    Json map = Sources::loadovsources();
    EXPECT_EQ(map["HTTPUPDATE"], "mirror.example.net");
    EXPECT_EQ(map["EXTRA"], "x");
    // The file does not name TARBALLS, so its default survives: the file is laid over the defaults
    // and does not replace them.
    EXPECT_EQ(map["TARBALLS"], "tarballs.orvane.net");

    EXPECT_EQ(Sources::get_source(""), std::nullopt);
    // An unknown name falls back to the general default source, while an empty name gives no
    // answer at all.
    EXPECT_EQ(Sources::get_source("NOSUCH"), std::string(Sources::DEFAULT_SOURCE));
    EXPECT_EQ(Sources::get_source("HTTPUPDATE"), "mirror.example.net");
    Sources::set_cache({{"HTTPUPDATE", "set.example.net"}});
    EXPECT_EQ(Sources::get_source("HTTPUPDATE"), "set.example.net");
}

TEST_F(AccountCreation, SourcesAreRefusedDuringInstallationToAnyoneButTheInstaller) {
    ::setenv("ORVANE_BASE_INSTALL", "1", 1);
    // The exception is caught by hand because its exact text is compared as well as its type.
    try {
        Sources::loadovsources();
        FAIL() << "loaded during installation";
    } catch (const Orvane::PlainError& e) {
        EXPECT_STREQ(e.what(),
                     "The sources file cannot be loaded while the panel is being installed, except by ovinstall.");
    }
}
