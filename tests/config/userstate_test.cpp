// The top-level user state built from fixture files: the password file,
// account records, the resellers file, feature lists and the main
// configuration below a test root.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ConfigTestSupport.hpp"
#include "accounts/PwCache.hpp"
#include "accounts/Reseller.hpp"
#include "config/ConfigFiles.hpp"
#include "config/Features.hpp"
#include "config/LoadOvConf.hpp"
#include "config/LoadOvUserFile.hpp"
#include "config/UserState.hpp"
#include "core/App.hpp"
#include "core/Exception.hpp"

namespace {

using Orvane::Json;
namespace CF = Orvane::ConfigFiles;
namespace F = Orvane::Features;
using ConfigTest::write_plain;

// Builds a small system below the test root, with root, a normal user alice and a reseller rita.
// The user state is kept per process, so a test that calls initov() twice has to call
// reset_caches() in between.
class UserStateTest : public ConfigTest::Fixture {
protected:
    UserStateTest() {
        namespace fs = std::filesystem;
        fs::create_directories(CF::orvane_users());
        fs::create_directories(CF::feature_list_dir());
        fs::create_directories(CF::feature_list_team_dir());
        const std::string etc = Orvane::Paths::root(Orvane::Paths::Root::Etc);
        write_plain(etc + "/passwd",
                    "root:x:0:0:root:/root:/bin/bash\n"
                    "alice:x:1001:1001:Alice:/home/alice:/bin/bash\n"
                    "rita:x:1002:1002:Rita:/home/rita:/bin/bash\n");
        write_plain(etc + "/shadow", "root:!:19000::::::\nalice:HASH:19000::::::\nrita:HASH:19000::::::\n", 0640);
        write_plain(CF::RESELLERS_FILE(), "rita:all\n");
        // The odd values are deliberate input for the clean-up: a trailing space after gold, the
        // theme x3, "unlimited" as a number and "lots" as a team size.
        write_plain(CF::orvane_users() + "/alice",
                    "DNS=alice.example\nDNS1=shop.example\nFEATURELIST=gold \nRS=x3\nBWLIMIT=unlimited\n"
                    "MAX_TEAM_USERS=lots\nDEBUG=1\n");
        write_plain(CF::orvane_users() + "/rita", "DNS=rita.example\nRS=harbor\nFEATURELIST=\n");
        write_plain(CF::feature_list_dir() + "/default", "ftp 1\nssl 1\nshell 1\n");
        // This list names just the one feature it changes; the others have to come from the
        // default list.
        write_plain(CF::feature_list_dir() + "/gold", "shell 0\n");
        write_plain(CF::orvane_config_file(), "ADDR=192.0.2.1\n");
        // The password lookups must point at the fixture's files before a cache can fill. The
        // object lives until after the destructor's body, so the last reset still runs under it.
        conf_dir_ = std::make_unique<Orvane::PwCache::Helpers::ScopedConfDir>(etc);
        reset_caches();
        // These variables steer initov(), so values from the caller's shell would change the
        // results.
        for (const char* v : {"REMOTE_USER", "HTTP_HOST", "TEAM_USER", "OVSESSIONTHEME"}) ::unsetenv(v);
    }
    ~UserStateTest() override {
        reset_caches();
        // USER is on this list too because initov() sets it.
        for (const char* v : {"REMOTE_USER", "HTTP_HOST", "TEAM_USER", "OVSESSIONTHEME", "USER"}) ::unsetenv(v);
    }
    // Each of these layers remembers what it read. Leaving one out would let the next initov() see
    // files or users of an earlier round.
    static void reset_caches() {
        Orvane::clear_state();
        Orvane::PwCache::Cache::clear();
        Orvane::Reseller::clear_cache();
        Orvane::Config::LoadOvUserFile::CurrentUser::clear();
        F::Orvane::clear_memory_cache();
        F::Custom::clear_cache();
    }
    std::unique_ptr<Orvane::PwCache::Helpers::ScopedConfDir> conf_dir_;
};

TEST_F(UserStateTest, ANormalUsersStateComesFromTheirFilesWithFeaturesMerged) {
    ::setenv("HTTP_HOST", "alice.example:2083", 1);
    Orvane::initov("alice");
    const auto& s = Orvane::state();
    EXPECT_EQ(s.user, "alice");
    EXPECT_EQ(s.authuser, "alice");
    // The port is cut off: "alice.example:2083" becomes "alice.example".
    EXPECT_EQ(s.httphost, "alice.example");
    EXPECT_FALSE(s.rootlogin);
    EXPECT_EQ(s.USERDATA.uid, 1001u);
    EXPECT_EQ(s.USERDATA.home, "/root") << "the effective user's home when the uids differ";
    // DNS gives the first domain and DNS1 the next.
    EXPECT_EQ(s.DOMAINS, (std::vector<std::string>{"alice.example", "shop.example"}));
    EXPECT_EQ(s.OVDATA["DNS"], "alice.example");
    // "unlimited" is stored as 0, and a team size that is no number falls back to the maximum.
    EXPECT_EQ(s.OVDATA["BWLIMIT"], "0");
    EXPECT_EQ(s.OVDATA["MAX_TEAM_USERS"], Orvane::MAX_TEAM_USERS_WITH_ROLES);
    EXPECT_EQ(s.OVDATA["FEATURELIST"], "gold");
    EXPECT_EQ(s.OVDATA["RS"], "lantern") << "an end-of-life theme is replaced";
    // The key DEBUG of the record turns up in lower case and as a number.
    EXPECT_EQ(s.OVVAR["debug"], 1);
    EXPECT_EQ(std::string(::getenv("USER")), "alice");
    EXPECT_FALSE(Orvane::isreseller());

    // ftp is on in the default list and not mentioned in gold, so it stays on; gold's "shell 0"
    // overrides the default's 1.
    EXPECT_TRUE(Orvane::hasfeature("ftp"));
    EXPECT_FALSE(Orvane::hasfeature("shell"));
    EXPECT_TRUE(Orvane::hasfeature(Orvane::ALIAS_FEATURE));
    EXPECT_FALSE(Orvane::hasfeature("")) << "no feature under no name";
    EXPECT_EQ(Orvane::current_username(), "alice");
}

TEST_F(UserStateTest, AResellerMayUseAUsableSessionThemeOnly) {
    // Only the first theme is taken. A path, an end-of-life theme and a name with a line feed at
    // its end each leave rita with harbor from her record.
    for (auto [session, expected] : {std::pair{"lantern", "lantern"}, std::pair{"../../../etc", "harbor"},
                                     std::pair{"x3", "harbor"}, std::pair{"harbor\n", "harbor"}}) {
        SCOPED_TRACE(session);
        reset_caches();
        ::setenv("OVSESSIONTHEME", session, 1);
        Orvane::initov("rita");
        EXPECT_TRUE(Orvane::isreseller());
        EXPECT_EQ(Orvane::state().OVDATA["RS"], expected);
    }
    // Not a reseller: the session theme is not theirs to choose.
    reset_caches();
    ::setenv("OVSESSIONTHEME", "harbor", 1);
    Orvane::initov("alice");
    // This is the replacement for the x3 in alice's record; harbor here would mean that the
    // session theme had been used.
    EXPECT_EQ(Orvane::state().OVDATA["RS"], "lantern");
}

TEST_F(UserStateTest, ATeamUsersTeamListSwitchesOffFeatures) {
    // The team list is filed under the account's name, alice, not under the team user's name, bob.
    // It takes ftp away, which the default list grants, and leaves ssl alone.
    write_plain(CF::feature_list_team_dir() + "/alice", "ftp 0\n");
    ::setenv("TEAM_USER", "bob", 1);
    Orvane::initov("alice");
    EXPECT_FALSE(Orvane::hasfeature("ftp"));
    EXPECT_TRUE(Orvane::hasfeature("ssl"));
    reset_caches();
    ::setenv("TEAM_USER", "../../x", 1);
    // A team user's name with a path in it stops the setup instead of being passed over.
    EXPECT_THROW(Orvane::initov("alice"), Orvane::Exception);
}

TEST_F(UserStateTest, RootLoginsAndUnknownUsers) {
    Orvane::initov("root");
    EXPECT_TRUE(Orvane::state().rootlogin);
    // Root gets no account data. The default list has both ssl and ftp on, so the two answers
    // below show that root's features don't simply follow it.
    EXPECT_TRUE(Orvane::state().OVDATA.empty());
    EXPECT_TRUE(Orvane::hasfeature("ssl"));
    EXPECT_FALSE(Orvane::hasfeature("ftp"));
    reset_caches();
    EXPECT_THROW(Orvane::initov("nobody-here"), Orvane::Exception::UserNotFound);
    // A user of the password file without an account record, not a reseller.
    reset_caches();
    std::filesystem::remove(CF::orvane_users() + "/alice");
    EXPECT_THROW(Orvane::initov("alice"), Orvane::Exception);
}

TEST_F(UserStateTest, ChangesToCONFStayInThisProcessesCopy) {
    EXPECT_EQ(Orvane::CONF().get("ADDR"), "192.0.2.1");
    // CONF() hands out this process's own copy. Setting, erasing and clearing act on it, and
    // erasing a key that isn't there does nothing.
    Orvane::CONF().set("ADDR", "203.0.113.9");
    Orvane::CONF().erase("NOT_THERE");
    EXPECT_EQ(Orvane::CONF().get("ADDR"), "203.0.113.9");
    auto shared = Orvane::Config::LoadOvConf::loadovconf_not_copy();
    ASSERT_TRUE(shared);
    // The shared configuration still has the address from the file, because other users of it must
    // not see the change.
    EXPECT_EQ((*shared)["ADDR"], "192.0.2.1");
    Orvane::CONF().clear();
    EXPECT_FALSE(Orvane::CONF().contains("ADDR"));
    EXPECT_EQ((*Orvane::Config::LoadOvConf::loadovconf_not_copy())["ADDR"], "192.0.2.1");
}

TEST_F(UserStateTest, ApiErrorsAreKeptUnderTheirModule) {
    // The return value is 0 and the text is filed under the module. Without a text, as for dns, a
    // standard sentence takes its place.
    EXPECT_EQ(Orvane::set_api_error("quota exceeded", "quota"), 0);
    Orvane::set_api_error(std::nullopt, "dns");
    EXPECT_EQ(Orvane::OVERROR()["quota"], "quota exceeded");
    EXPECT_EQ(Orvane::OVERROR()["dns"], "An unknown error occurred.");
}

}  // namespace
