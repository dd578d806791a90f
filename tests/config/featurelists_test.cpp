// Feature lists: paths, merging in order, the JSON cache of a merged set,
// the test of one feature and the custom features file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../support/FakePrivd.hpp"
#include "ConfigTestSupport.hpp"
#include "config/ConfigFiles.hpp"
#include "config/Features.hpp"
#include "core/Exception.hpp"

namespace {

using Orvane::Json;
namespace L = Orvane::Features::Load;
namespace O = Orvane::Features::Orvane;
namespace U = Orvane::Features::Utils;
namespace Custom = Orvane::Features::Custom;
using ConfigTest::set_mtime;
using ConfigTest::write_plain;

// The fixture hands this instant to O::now, and the tests date their list files relative to it, so
// an expected time such as kNow - 200 does not depend on when the test runs.
constexpr time_t kNow = 1'800'000'000;

// The constructor makes both list directories, empties the two in-process caches and fixes the
// clock. The destructor empties the caches and resets the clock, because both outlive a single
// test and would otherwise carry its lists over into the next one.
class FeatureLists : public ConfigTest::Fixture {
protected:
    FeatureLists() {
        std::filesystem::create_directories(L::feature_list_dir());
        std::filesystem::create_directories(L::feature_list_team_dir());
        O::clear_memory_cache();
        Custom::clear_cache();
        O::now(kNow);
    }
    ~FeatureLists() override {
        O::clear_memory_cache();
        Custom::clear_cache();
        O::reset_now();
    }
    // A list file with a modification time `age` seconds before now.
    void list(const std::string& name, const std::string& text, time_t age = 100) {
        const std::string path = L::feature_list_dir() + "/" + name;
        write_plain(path, text);
        // Set after the write, which would itself stamp the file with the real time. A negative
        // age dates the list ahead of the clock: -3600 gives kNow + 3600.
        set_mtime(path, kNow - age, 0);
    }
    // Starts from an empty map, so the result holds just what the merge put there.
    static Json merged(const std::string& featurelist) {
        Json data = Json::object();
        O::augment_hashref_with_features(featurelist, data);
        return data;
    }
};

TEST_F(FeatureLists, ListPathsStayInTheirDirectories) {
    const std::string team = L::feature_list_team_dir();
    EXPECT_EQ(L::featurelist_file("gold"), L::feature_list_dir() + "/gold");
    EXPECT_EQ(L::featurelist_file(team + "/alice"), team + "/alice");
    // Besides steps upward, slashes and the empty name, these cover the team directory with no
    // name after it and a sibling directory that merely shares its prefix (team + "x/alice"),
    // which a plain prefix comparison would let through.
    for (const std::string& bad : {std::string("../etc/shadow"), std::string("a/b"), std::string(".."), std::string(""),
                                  team + "/../../../etc/shadow", team + "/", team + "/..", team + "/a/b",
                                  team + "x/alice"}) {
        SCOPED_TRACE(bad);
        try {
            L::featurelist_file(bad);
            // ADD_FAILURE does not end the test, so the remaining names are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const Orvane::Exception& e) {
            EXPECT_NE(e.to_en_string_no_id().find("is not valid"), std::string::npos) << e.to_en_string_no_id();
        }
    }
}

TEST_F(FeatureLists, ListsMergeInOrderAndTheClosingListSwitchesFeaturesOff) {
    list("default", "ftp 1\nshell 1\nbackup 1\n# comment\n\n");
    list("gold", "shell 0\nssl 1\nbackup unset\n");
    // Read after "default" and "gold": ftp is 1 in the defaults, not mentioned in "gold" and 0
    // here, so it ends as "0".
    list("disabled", "ftp 0\nzone 1\n");
    Json data = merged("gold");
    EXPECT_EQ(data["FEATURE-FTP"], "0");  // the defaults said 1
    EXPECT_EQ(data["FEATURE-SHELL"], "0");
    EXPECT_EQ(data["FEATURE-SSL"], "1");
    EXPECT_EQ(data["FEATURE-BACKUP"], "1");  // "unset" leaves it
    EXPECT_FALSE(U::ovuser_data_has_feature(data, "ftp"));
    EXPECT_TRUE(U::ovuser_data_has_feature(data, "ssl"));
    // A feature that no list mentions counts as present. That is why an entirely empty map has to
    // throw below: it would otherwise grant everything.
    EXPECT_TRUE(U::ovuser_data_has_feature(data, "never-listed"));
    EXPECT_THROW(U::ovuser_data_has_feature(data, ""), Orvane::Exception);
    EXPECT_THROW(U::ovuser_data_has_feature(Json::object(), "ftp"), Orvane::Exception);
    // An account naming the defaults list merges it once, as the defaults.
    EXPECT_EQ(merged("default")["FEATURE-SHELL"], "1");
}

TEST_F(FeatureLists, TheMergedSetIsCachedOnDiskAndUsedWhileNewerThanEveryList) {
    list("default", "ftp 1\n", 300);
    list("gold", "ssl 1\n", 200);
    Json first = merged("gold");
    // Works out the cache path from the same lists as the merge above, so it must name the file
    // which that merge has just written.
    auto files = O::calculate_cache_file_name_and_maxmtime(O::fetch_feature_file_list_from_featurelist("gold"));
    struct stat st {};
    ASSERT_EQ(::stat(files.cache_file.c_str(), &st), 0) << files.cache_file;
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // "gold" at 200 seconds old is newer than "default" at 300, and the newest list sets the time
    // a cache has to beat.
    EXPECT_EQ(files.max_mtime.tv_sec, kNow - 200);
    EXPECT_EQ(Json::parse(FilesTest::read_plain(files.cache_file)), (Json{{"FEATURE-FTP", "1"}, {"FEATURE-SSL", "1"}}));

    // A valid cache is believed over the lists.
    write_plain(files.cache_file, R"({"FEATURE-FROM-CACHE":"1"})");
    // Ten seconds old is newer than both lists. The memory cache has to go as well, or the answer
    // could come from the first merge instead of the disk.
    set_mtime(files.cache_file, kNow - 10, 0);
    O::clear_memory_cache();
    EXPECT_EQ(merged("gold"), (Json{{"FEATURE-FROM-CACHE", "1"}}));
    // One older than a list is not.
    set_mtime(files.cache_file, kNow - 250, 0);
    // At kNow - 250 the cache is newer than "default" (kNow - 300) but older than "gold" (kNow -
    // 200), so beating one of the lists is not enough.
    O::clear_memory_cache();
    EXPECT_EQ(merged("gold"), first);
}

TEST_F(FeatureLists, AListDatedInTheFutureDoesNotCountAsTheNewest) {
    list("default", "ftp 1\n", 500);
    // Dated an hour ahead of the clock. If it counted, no cache written now could be newer than
    // it, so the maximum comes from "default" instead.
    list("gold", "ssl 1\n", -3600);
    auto files = O::calculate_cache_file_name_and_maxmtime(O::fetch_feature_file_list_from_featurelist("gold"));
    EXPECT_EQ(files.max_mtime.tv_sec, kNow - 500);
}

TEST_F(FeatureLists, CacheNamesNeverCollideAndTeamNamesAreChecked) {
    list("default", "", 100);
    list("a_b", "", 100);
    list("a", "", 100);
    list("b_disabled", "", 100);
    auto name = [](const std::string& featurelist, std::optional<O::Team> team = std::nullopt) {
        return O::calculate_cache_file_name_and_maxmtime(O::fetch_feature_file_list_from_featurelist(featurelist), team)
            .cache_file;
    };
    EXPECT_NE(name("a_b"), name("a"));
    EXPECT_NE(name("a", O::Team{"b", "c"}), name("a_b", O::Team{"c", "x"}));
    // Joined with plain underscores, both teams would read b_c_d and share one cache file.
    EXPECT_NE(name("a", O::Team{"b_c", "d"}), name("a", O::Team{"b", "c_d"}));
    Json data = Json::object();
    // Owner and user both become part of a path, so a step upward in either, or an empty owner, is
    // refused with an exception.
    for (const O::Team& bad : {O::Team{"..", "x"}, O::Team{"alice", "../../etc"}, O::Team{"", "x"}})
        EXPECT_THROW(O::augment_hashref_with_features("a", data, bad), Orvane::Exception) << bad.owner << bad.user;
}

TEST_F(FeatureLists, ATeamListSwitchesOffFeaturesOfEveryList) {
    list("default", "ftp 1\nssl 1\n");
    write_plain(L::feature_list_team_dir() + "/alice", "ftp 0\n");
    set_mtime(L::feature_list_team_dir() + "/alice", kNow - 50, 0);
    Json data = Json::object();
    // No list is named here, so the defaults merge with the team list, whose file bears the
    // owner's name, alice, and not that of the user bob.
    auto built = O::augment_hashref_with_features("", data, O::Team{"alice", "bob"});
    EXPECT_EQ(data["FEATURE-FTP"], "0");
    EXPECT_EQ(data["FEATURE-SSL"], "1");
    // The returned time is that of the newest list: the team list at 50 seconds old against the
    // defaults at 100.
    EXPECT_EQ(built.tv_sec, kNow - 50);
}

TEST_F(FeatureLists, FeatureListNames) {
    list("gold", "ssl 1\n");
    list("disabled", "");
    EXPECT_TRUE(L::is_feature_list("gold"));
    // "disabled" exists as a file and is still not accepted as a list; "silver" has no file, and
    // the others are no plain names.
    for (const char* no : {"", "disabled", "silver", "../features/gold", "gold\n"}) EXPECT_FALSE(L::is_feature_list(no)) << no;
    // Names stay as written in the file; the FEATURE- prefix appears only in the merged map.
    EXPECT_EQ(L::load_featurelist("gold"), (Json{{"ssl", "1"}}));
    EXPECT_FALSE(L::load_featurelist("silver"));
}

TEST_F(FeatureLists, AUserWhoMayNotReadAListAsksThePrivilegedWrapper) {
    list("gold", "ssl 1\n");
    ::chmod((L::feature_list_dir() + "/gold").c_str(), 0600);
    // The "from" key is not in the list file, so finding it in the child's result proves that the
    // data came through the wrapper.
    Json answer = {{"status", 1}, {"data", {{"status", 1}, {"payload", {{{"ssl", "1"}, {"from", "wrapper"}}}}}}};
    OrvaneTest::FakePrivd fake(Json::array({Json{{"reply", answer.dump()}}}));
    auto child = OrvaneTest::run_child_as_nobody([] {
        // Exit status 2 means that the wrapper was not considered necessary, 1 that the loaded
        // data was wrong.
        if (!L::load_and_fix_perms("gold")) return 2;
        auto got = L::load_featurelist("gold");
        return got == Json{{"ssl", "1"}, {"from", "wrapper"}} ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code(), 0) << child.err;
    auto records = fake.finish();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["uid"], 65534);
    Json sent = Json::parse(records[0]["request"].get<std::string>());
    EXPECT_EQ(sent["data"][1], Json::array({"gold"}));
    EXPECT_FALSE(L::load_and_fix_perms("gold"));  // root reads it itself
}

TEST_F(FeatureLists, CustomFeaturesDecideWhenTheFileExists) {
    // Without a custom file an arbitrary name is available and configurable, but not always on.
    EXPECT_TRUE(Custom::is_available("x"));
    EXPECT_TRUE(Custom::is_configurable("x"));
    EXPECT_FALSE(Custom::is_always_on("x"));
    write_plain(Custom::CUSTOM_FEATURES_FILE(), "configurable:\n  - ftp\nalways_on:\n  - ssl\n");
    // The answers above were given while the file was absent; without this they could be repeated
    // from memory.
    Custom::clear_cache();
    EXPECT_TRUE(Custom::is_configurable("ftp"));
    EXPECT_FALSE(Custom::is_configurable("ssl"));
    EXPECT_TRUE(Custom::is_always_on("ssl"));
    // An always-on feature is available although it cannot be configured, while "x", found in
    // neither list, is no longer available.
    EXPECT_TRUE(Custom::is_available("ssl"));
    EXPECT_FALSE(Custom::is_available("x"));
}

}  // namespace
