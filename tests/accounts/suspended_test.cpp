#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "AccountsTestSupport.hpp"
#include "accounts/PwCache.hpp"
#include "accounts/Suspended.hpp"

namespace S = Overdesk::Accounts::Suspended;
namespace CF = Orvane::ConfigFiles;
namespace P = Orvane::Paths;
using FilesTest::write_plain;

namespace {

// bob: marked with the prefix, a reason file with a time and a lock;
// carol: marked inside the hash, no reason file; ivy: an empty reason
// file; jack: a reason "file" that is a link; erin: over her bandwidth
// limit only; dave and guest: not suspended.
class SuspendedList : public AccountsTest::Fixture {
protected:
    SuspendedList() {
        write_plain(P::under(P::Root::Etc, "passwd"),
                    std::string(AccountsTest::kPasswd) + "ivy:x:1004:1004::/home/ivy:/bin/sh\n"
                                                         "jack:x:1005:1005::/home/jack:/bin/sh\n");
        write_plain(P::under(P::Root::Etc, "shadow"),
                    "root:*:19000:0:99999:7:::\n"
                    "bob:!$6$salt$bobhash:19000:0:99999:7:::\n"
                    "carol:$6$salt$*LOCKED*carolhash:19000:0:99999:7:::\n"
                    "dave:$6$salt$davehash:19000:0:99999:7:::\n"
                    "erin:$6$salt$erinhash:19000:0:99999:7:::\n"
                    "ivy:!!:19000:0:99999:7:::\n"
                    "jack:!*:19000:0:99999:7:::\n"
                    "guest:!:19000:0:99999:7:::\n",
                    0600);
        write_plain(CF::TRUEUSERDOMAINS_FILE(),
                    "bob.example: bob\ncarol.example: carol\ndave.example: dave\nerin.example: erin\n"
                    "ivy.example: ivy\njack.example: jack\nfrank.example: frank\n");
        account("carol", "DNS=carol.example\nSUSPENDTIME=1690000000\n");
        account("erin", "DNS=erin.example\nSUSPENDTIME=1695000000\n");
        account("jack", "DNS=jack.example\n");
        const std::string dir = CF::SUSPENDED_DIR();
        std::filesystem::create_directories(dir);
        write_plain(dir + "/bob", "Unpaid invoice\nsecond line");
        ConfigTest::set_mtime(dir + "/bob", 1700000000, 0);
        write_plain(dir + "/bob.lock", "");
        write_plain(dir + "/ivy", "");
        ConfigTest::set_mtime(dir + "/ivy", 1710000000, 0);
        write_plain(dir + "/elsewhere", "x");
        std::filesystem::create_symlink(dir + "/elsewhere", dir + "/jack");
        write_plain(dir + "/dave", "an old reason");  // dave's password is not marked
        const std::string bw = CF::BANDWIDTH_DIR();
        std::filesystem::create_directories(bw);
        for (const char* name : {"erin", ".dave", "zed"}) write_plain(bw + "/" + name, "");
    }
};

TEST_F(SuspendedList, AllAccountsWithReasonsTimesAndLocks) {
    std::map<std::string, Orvane::Config::OvUser::Object> loaded;
    S::List l = S::getsuspendedlist({.fetchtime = true, .ovuser_data_by_user = &loaded});
    using M = std::map<std::string, int>;
    EXPECT_EQ(l.suspended, (M{{"bob", 1}, {"carol", 1}, {"erin", 1}, {"ivy", 1}, {"jack", 1}}));
    EXPECT_EQ(l.reason, (std::map<std::string, std::string>{{"bob", "Unpaid invoice\nsecond line"},
                                                           {"carol", std::string(S::DEFAULT_REASON)},
                                                           {"erin", std::string(S::BANDWIDTH_REASON)},
                                                           {"ivy", std::string(S::DEFAULT_REASON)},
                                                           {"jack", std::string(S::DEFAULT_REASON)}}));
    EXPECT_EQ(l.time, (std::map<std::string, long long>{
                          {"bob", 1700000000}, {"carol", 1690000000}, {"erin", 1695000000}, {"ivy", 1710000000},
                          {"jack", 0}}));
    EXPECT_EQ(l.locked, (M{{"bob", 1}, {"carol", 0}, {"erin", 0}, {"ivy", 0}, {"jack", 0}}));
    // The account files read for the times are handed back.
    EXPECT_EQ(loaded.count("carol"), 1u);
    EXPECT_EQ(loaded.at("carol").get("SUSPENDTIME"), "1690000000");
    EXPECT_EQ(loaded.count("bob"), 0u);
    // The link was not followed, and said so.
    EXPECT_NE(log_text().find("The suspension file “" + CF::SUSPENDED_DIR() + "/jack” could not be opened: " +
                              std::strerror(ELOOP)),
              std::string::npos)
        << log_text();
}

TEST_F(SuspendedList, OneUserASetOfUsersAndNoBandwidthUsers) {
    S::List one = S::getsuspendedlist({.check_users = std::string("bob")});
    EXPECT_EQ(one.suspended, (std::map<std::string, int>{{"bob", 1}}));
    EXPECT_EQ(one.reason.at("bob"), "Unpaid invoice\nsecond line");
    EXPECT_TRUE(one.time.empty());  // no fetchtime
    EXPECT_EQ(one.locked.at("bob"), 1);

    EXPECT_TRUE(S::getsuspendedlist({.check_users = std::string("dave")}).suspended.empty());

    S::List some = S::getsuspendedlist({.check_users = std::set<std::string>{"carol", "dave", "erin"},
                                        .include_bandwidth_limited_users = false});
    EXPECT_EQ(some.suspended, (std::map<std::string, int>{{"carol", 1}}));

    // guest's password is marked, but guest holds no account.
    EXPECT_EQ(S::getsuspendedlist().suspended.count("guest"), 0u);
}

TEST_F(SuspendedList, BandwidthUsersAreOnlyTheValidOnesAndAMissingDirectoryAddsNone) {
    std::map<std::string, int> suspended;
    std::map<std::string, std::string> reasons{{"erin", "kept"}};
    S::get_bandwidth_suspended_users(suspended, reasons, {"erin", "dave", "frank"});
    EXPECT_EQ(suspended, (std::map<std::string, int>{{"erin", 1}}));
    EXPECT_EQ(reasons.at("erin"), "kept");

    std::filesystem::remove_all(CF::BANDWIDTH_DIR());
    suspended.clear();
    S::get_bandwidth_suspended_users(suspended, reasons, {"erin"});
    EXPECT_TRUE(suspended.empty());
}

TEST_F(SuspendedList, NoSuspensionDirectoryGivesTheDefaultReasonAndTheAccountTime) {
    std::filesystem::remove_all(CF::SUSPENDED_DIR());
    S::List l = S::getsuspendedlist({.fetchtime = true});
    EXPECT_EQ(l.reason.at("bob"), S::DEFAULT_REASON);
    EXPECT_EQ(l.time.at("bob"), 0);
    EXPECT_EQ(l.time.at("carol"), 1690000000);
    EXPECT_EQ(l.locked.at("bob"), 0);
    EXPECT_EQ(log_text().find("could not"), std::string::npos) << log_text();
}

TEST_F(SuspendedList, TheDirectoryAloneStillListsItsUsersAndLocks) {
    EXPECT_EQ(S::suspended_users(), (std::set<std::string>{"bob", "dave", "elsewhere", "ivy", "jack"}));
    EXPECT_TRUE(S::is_locked("bob"));
    EXPECT_FALSE(S::is_locked("ivy"));
    EXPECT_FALSE(S::is_locked("../suspended/bob"));
}

TEST(SuspensionMarker, ThePrefixOrTheInnerMarkerSuspends) {
    for (const char* pw : {"!", "!!", "!$6$x$y", "$6$x$*LOCKED*y", "*LOCKED*"}) EXPECT_TRUE(S::is_suspension_marked(pw)) << pw;
    for (const char* pw : {"", "x", "*", "$6$x$y!", "$6$x$LOCKED"}) EXPECT_FALSE(S::is_suspension_marked(pw)) << pw;
}

}  // namespace
