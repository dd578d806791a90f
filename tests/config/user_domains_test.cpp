/*
 * Runs the user-domain loaders, the counters beside them and the suspended-account check against
 * small files written below a test root. Each test writes its files first and then calls the code,
 * because the results are expected to follow the files' text as it stands at the call. The loaders
 * hand back an optional map, while the counters return a number and signal trouble by throwing.
 * Tests of limits and suspensions build on accounts made by the fixture's accounts() helper.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigTestSupport.hpp"
#include "accounts/Suspended.hpp"
#include "config/ConfigFiles.hpp"
#include "config/LoadUserDomains.hpp"
#include "config/ServerType.hpp"
#include "core/Exception.hpp"

namespace LUD = Orvane::Config::LoadUserDomains;
namespace CF = Orvane::ConfigFiles;
using ConfigTest::write_plain;
using Orvane::Json;

namespace {

class UserDomains : public ConfigTest::Fixture {
protected:
    // Puts an entry named after the user into the suspension directory. The directory is created
    // on demand, so a test that never suspends anyone runs without one.
    void suspend(const std::string& user) {
        std::filesystem::create_directories(CF::SUSPENDED_DIR());
        write_plain(CF::SUSPENDED_DIR() + "/" + user, "unpaid\n");
    }
};

}  // namespace

TEST_F(UserDomains, MapsEveryDomainBothWaysWithoutTheLineOfNoAccount) {
    write_plain(CF::USERDOMAINS_FILE(),
                "# generated\n"
                "a.example: alice\n"
                "*: nobody\n"
                "b.example: alice\n"
                "c.example: bob\n");
    // With no flags the map goes from owner to one domain, and a later line replaces an earlier
    // one: alice has a.example and then b.example, so b.example stays.
    auto by_owner = LUD::loaduserdomains();
    ASSERT_TRUE(by_owner);
    EXPECT_EQ(*by_owner, (Json{{"alice", "b.example"}, {"bob", "c.example"}}));

    // The third argument asks for lists, which keep both of alice's domains in the order of the
    // file.
    auto lists = LUD::loaduserdomains(nullptr, false, true);
    ASSERT_TRUE(lists);
    EXPECT_EQ(*lists, (Json{{"alice", {"a.example", "b.example"}}, {"bob", {"c.example"}}}));

    // The second argument turns the map round to domain and owner, where no entry of alice's is
    // lost.
    auto by_domain = LUD::loaduserdomains(nullptr, true);
    ASSERT_TRUE(by_domain);
    EXPECT_EQ(*by_domain, (Json{{"a.example", "alice"}, {"b.example", "alice"}, {"c.example", "bob"}}));

    // A map passed in is filled in place and keeps what it held (carol), and the returned map
    // equals it.
    Json into{{"carol", "d.example"}};
    auto merged = LUD::loaduserdomains(&into);
    ASSERT_TRUE(merged);
    EXPECT_EQ(into, (Json{{"alice", "b.example"}, {"bob", "c.example"}, {"carol", "d.example"}}));
    EXPECT_EQ(*merged, into);
}

TEST_F(UserDomains, TrueUserDomainsAndTheirReverse) {
    write_plain(CF::TRUEUSERDOMAINS_FILE(), "a.example: alice\nc.example: bob\n");
    write_plain(CF::DOMAINUSERS_FILE(), "alice: a.example\nbob: c.example\n");
    EXPECT_EQ(LUD::loadtrueuserdomains(), (Json{{"a.example", "alice"}, {"c.example", "bob"}}));
    // With the second argument true the result is keyed by owner. The two fixture files hold the
    // same pairs from either side.
    EXPECT_EQ(LUD::loadtrueuserdomains(nullptr, true), (Json{{"alice", "a.example"}, {"bob", "c.example"}}));
}

// A file that is not there is no accounts; one that is there and can't be
// read must never look like that.
TEST_F(UserDomains, AMissingFileIsNoAccountsButAnUnreadableOneIsAFailure) {
    EXPECT_EQ(LUD::loaduserdomains(), Json::object());
    EXPECT_EQ(LUD::loadtrueuserdomains(), Json::object());
    EXPECT_EQ(LUD::Count::counttrueuserdomains(), 0);
    EXPECT_EQ(LUD::Count::countuserdomains(), 0);
    EXPECT_EQ(LUD::Count::Active::count_active_trueuserdomains(), 0);

    // A directory at the file's path exists but can't be read as a file, which holds for root as
    // well, unlike a permission bit.
    std::filesystem::create_directories(CF::USERDOMAINS_FILE());
    std::filesystem::create_directories(CF::TRUEUSERDOMAINS_FILE());
    // The loaders report the failure as nullopt, apart from the empty map above. A count has no
    // such value to spare, so the counters throw.
    EXPECT_EQ(LUD::loaduserdomains(), std::nullopt);
    EXPECT_EQ(LUD::loadtrueuserdomains(), std::nullopt);
    EXPECT_THROW(LUD::Count::counttrueuserdomains(), Orvane::Exception);
    EXPECT_THROW(LUD::Count::countuserdomains(), Orvane::Exception);
}

TEST_F(UserDomains, AFileTheCallerMayNotReadThrowsNamingTheFile) {
    // Mode 0600 shuts out the child, which runs as nobody. The parent expects 0 from it when the
    // lambda returned true.
    write_plain(CF::TRUEUSERDOMAINS_FILE(), "a.example: alice\n", 0600);
    const std::string path = CF::TRUEUSERDOMAINS_FILE();
    int rc = FilesTest::run_as_nobody([&] {
        try {
            LUD::Count::counttrueuserdomains();
        } catch (const Orvane::Exception::IO::FileOpenError& e) {
            return e.get("path") == path && e.to_string().find(path) != std::string::npos;
        }
        return false;
    });
    EXPECT_EQ(rc, 0);
    rc = FilesTest::run_as_nobody([&] { return !LUD::loadtrueuserdomains().has_value(); });
    EXPECT_EQ(rc, 0);
}

TEST_F(UserDomains, LinesAreCountedWithOrWithoutTheLastLineFeed) {
    struct Case {
        std::string text;
        long long lines;
    };
    // A last line without a line feed still counts, and so do blank lines: "\n\n" gives 2.
    for (const Case& c : std::vector<Case>{{"", 0},
                                           {"a: x", 1},
                                           {"a: x\n", 1},
                                           {"a: x\nb: y\nc: z", 3},
                                           {"a: x\nb: y\nc: z\n", 3},
                                           {"\n\n", 2}}) {
        EXPECT_EQ(LUD::Count::count_lines(c.text), c.lines) << c.text;
        write_plain(CF::TRUEUSERDOMAINS_FILE(), c.text);
        EXPECT_EQ(LUD::Count::counttrueuserdomains(), c.lines) << c.text;
    }
}

TEST_F(UserDomains, TheUserDomainsCountLeavesOutTheLineOfNoAccountAndNeverGoesBelowZero) {
    write_plain(CF::USERDOMAINS_FILE(), "");
    EXPECT_EQ(LUD::Count::countuserdomains(), 0);
    // The count is the number of lines less one for "*: nobody": 1 - 1 = 0 here and 3 - 1 = 2
    // below. The empty file above would come to -1 and is held at 0.
    write_plain(CF::USERDOMAINS_FILE(), "*: nobody\n");
    EXPECT_EQ(LUD::Count::countuserdomains(), 0);
    write_plain(CF::USERDOMAINS_FILE(), "a.example: alice\n*: nobody\nb.example: alice");
    EXPECT_EQ(LUD::Count::countuserdomains(), 2);
}

TEST_F(UserDomains, TheAccountLimitCutsTheMapOnlyWhenAMaximumIsConfigured) {
    accounts(3);
    struct Case {
        std::optional<std::string> record;
        size_t limited;
    };
    // A maximum of 0 means no limit, just like a missing record or one without the key. With three
    // accounts, 2 cuts the map to two entries and 5 changes nothing.
    for (const Case& c : std::vector<Case>{{std::nullopt, 3},
                                           {"products=orvane\n", 3},
                                           {"max_users=0\n", 3},
                                           {"max_users=2\n", 2},
                                           {"max_users=5\n", 3}}) {
        // The record of the round before has to go, or the case without a record would still find
        // it. The reset below keeps a remembered maximum from deciding this round.
        std::filesystem::remove(CF::server_type_file());
        if (c.record) write_plain(CF::server_type_file(), *c.record);
        Orvane::Server::Type::reset();
        auto limited = LUD::loadtrueuserdomains();
        ASSERT_TRUE(limited);
        EXPECT_EQ(limited->size(), c.limited) << c.record.value_or("no record");
        // The third argument lifts the limit, so three entries come back even under max_users=2.
        EXPECT_EQ(LUD::loadtrueuserdomains(nullptr, false, true)->size(), 3u);
    }
}

TEST_F(UserDomains, ActiveAccountsLeaveOutSuspendedOnesThatStillExist) {
    accounts(4);
    EXPECT_EQ(LUD::Count::Active::count_active_trueuserdomains(), 4);
    suspend("user2");
    suspend("removed");  // its account is gone: no effect
    // Neither a ".lock" file nor a name with a leading dot suspends anyone, so user2 alone is
    // taken off: 4 - 1 = 3.
    write_plain(CF::SUSPENDED_DIR() + "/user3.lock", "");
    write_plain(CF::SUSPENDED_DIR() + "/.user4", "");
    EXPECT_EQ(LUD::Count::Active::count_active_trueuserdomains(), 3);
    EXPECT_TRUE(Overdesk::Accounts::Suspended::is_locked("user3"));
    EXPECT_FALSE(Overdesk::Accounts::Suspended::is_locked("user2"));
    EXPECT_FALSE(Overdesk::Accounts::Suspended::is_locked("../user3"));
    // Five suspension entries now face four accounts. Subtracting the number of entries would give
    // -1; matching them by name gives 0.
    for (int i = 1; i <= 4; ++i) suspend("user" + std::to_string(i));
    EXPECT_EQ(LUD::Count::Active::count_active_trueuserdomains(), 0);
}

TEST_F(UserDomains, ASuspensionDirectoryThatCannotBeListedThrows) {
    accounts(2);
    // Whatever is at the path must go before a plain file can take its place. Listing a plain file
    // fails for root too.
    std::filesystem::remove_all(CF::SUSPENDED_DIR());
    write_plain(CF::SUSPENDED_DIR(), "not a directory");
    EXPECT_THROW(LUD::Count::Active::count_active_trueuserdomains(), Orvane::Exception::IO::DirectoryOpenError);
}
