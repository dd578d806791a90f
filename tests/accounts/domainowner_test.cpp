#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "AccountsTestSupport.hpp"
#include "../net/NetTestSupport.hpp"
#include "accounts/DomainLocal.hpp"
#include "accounts/DomainOwner.hpp"

namespace DO = Orvane::AcctUtils::DomainOwner::Tiny;
namespace CF = Orvane::ConfigFiles;
using FilesTest::write_plain;

namespace {

class DomainOwner : public AccountsTest::Fixture {
protected:
    DomainOwner() {
        account("bob", "DNS=bob.example\nDNS1=extra.example\n");
        account("dave", "DNS=dave.example\n");
        account("guest", "DNS=guest.example\nDNS1=alias.guest.example\n");
        write_plain(CF::TRUEUSERDOMAINS_FILE(),
                    "bob.example: bob\ndave.example: dave\nva.example: dave\nvc.example: dave\n"
                    "vr.example: dave\nboth.example: bob\nab: bob\n*.wild.example: dave\n");
        write_plain(CF::USERDOMAINS_FILE(),
                    "bob.example: bob\nextra.example: bob\ndave.example: dave\nsub.example: dave\n"
                    "both.example: dave\n*: nobody\n");
        valias("va.example", 1000);      // bob, who has an account file
        valias("vc.example", 1001);      // carol, who has none
        valias("vr.example", 0);         // root
        valias("ab", 1000);
        valias("*.wild.example", 1000);  // a wildcard name has no alias file of its own
        valias("cacheonly.example", 1000);
    }
};

TEST_F(DomainOwner, TheFirstSourceThatKnowsTheDomainGivesTheOwnerAndItsReason) {
    struct Case {
        const char* domain;
        const char* owner;
        std::string_view reason;
    };
    const Case cases[] = {
        {"va.example", "bob", DO::Reason::VALIASES},
        {"vc.example", "dave", DO::Reason::TRUEUSERDOMAINS},  // alias owner without an account file
        {"vr.example", "dave", DO::Reason::TRUEUSERDOMAINS},  // alias file of root's
        {"both.example", "bob", DO::Reason::TRUEUSERDOMAINS},
        {"sub.example", "dave", DO::Reason::USERDOMAINS},
        {"www.sub.example", "dave", DO::Reason::USERDOMAINS},
        {"*.wild.example", "dave", DO::Reason::TRUEUSERDOMAINS},
        {"unknown.example", "nobody", DO::Reason::NONE},
        {"ab", "nobody", DO::Reason::NONE},  // listed everywhere, but too short to be looked up
        {"a..b.example", "nobody", DO::Reason::NONE},
        {"va.example/../x", "nobody", DO::Reason::NONE},
        {"*", "nobody", DO::Reason::NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        auto r = DO::getdomainowner_with_reason(c.domain);
        EXPECT_EQ(r.owner, c.owner);
        EXPECT_EQ(r.reason, c.reason);
    }
    EXPECT_EQ(DO::getdomainowner("unknown.example", {.default_ = "root"}), "root");
    EXPECT_EQ(DO::getdomainowner("unknown.example", {.default_ = ""}), "");
}

TEST_F(DomainOwner, SkipTrueLookupReadsNeitherMap) {
    // Both maps list sub.example.
    EXPECT_EQ(DO::getdomainowner_with_reason("sub.example", {.skiptruelookup = true}).reason, DO::Reason::NONE);
    EXPECT_EQ(DO::getdomainowner("va.example", {.skiptruelookup = true}), "bob");
    EXPECT_TRUE(DO::domain_has_owner("va.example"));
    EXPECT_FALSE(DO::domain_has_owner("sub.example"));
}

TEST_F(DomainOwner, AnswersAreKeptUntilTheCacheIsCleared) {
    EXPECT_EQ(DO::getdomainowner("sub.example"), "dave");
    write_plain(CF::USERDOMAINS_FILE(), "sub.example: bob\n");
    EXPECT_EQ(DO::getdomainowner("sub.example"), "dave");
    EXPECT_EQ(DO::get_cache().owners.at("sub.example").reason, DO::Reason::USERDOMAINS);
    DO::clearcache();
    EXPECT_EQ(DO::getdomainowner("sub.example"), "bob");
}

TEST_F(DomainOwner, AfterTheFullMapIsLoadedADomainOutsideItHasNoOwner) {
    DO::build_domain_cache();
    auto cache = DO::get_cache();
    EXPECT_TRUE(cache.cache_is_set);
    EXPECT_EQ(cache.owners.count("*"), 0u);
    EXPECT_EQ(DO::getdomainowner_with_reason("cacheonly.example").reason, DO::Reason::NONE);
    EXPECT_EQ(DO::getdomainowner("cacheonly.example"), "nobody");
    auto r = DO::getdomainowner_with_reason("extra.example");
    EXPECT_EQ(r.owner, "bob");
    EXPECT_EQ(r.reason, DO::Reason::DOMAIN_CACHE);
    DO::clearcache();
    EXPECT_FALSE(DO::get_cache().cache_is_set);
    EXPECT_EQ(DO::getdomainowner("cacheonly.example"), "bob");
}

TEST_F(DomainOwner, TheLoadedTrueOwnerMapAnswersInsteadOfItsFile) {
    DO::build_truedomain_cache();
    EXPECT_EQ(DO::get_cache().true_owners.at("both.example"), "bob");
    write_plain(CF::TRUEUSERDOMAINS_FILE(), "both.example: erin\n");
    EXPECT_EQ(DO::getdomainowner("both.example"), "bob");
}

TEST_F(DomainOwner, AMapThatCannotBeReadIsSkippedWithAWarningAndNeverThrows) {
    std::filesystem::remove(CF::TRUEUSERDOMAINS_FILE());
    std::filesystem::create_directory(CF::TRUEUSERDOMAINS_FILE());  // opens, but every read fails
    DO::OwnerAndReason r;
    ASSERT_NO_THROW(r = DO::getdomainowner_with_reason("both.example"));
    EXPECT_EQ(r.owner, "dave");
    EXPECT_EQ(r.reason, DO::Reason::USERDOMAINS);
    EXPECT_NE(log_text().find("could not be read"), std::string::npos) << log_text();

    std::filesystem::remove_all(CF::USERDOMAINS_FILE());
    std::filesystem::create_directory(CF::USERDOMAINS_FILE());
    ASSERT_NO_THROW(DO::build_domain_cache());
    EXPECT_FALSE(DO::get_cache().cache_is_set);
    EXPECT_EQ(DO::getdomainowner("sub.example"), "nobody");
}

TEST_F(DomainOwner, AnUnprivilegedCallerSkipsUnreadableMapsAndFindsItsOwnDomains) {
    ::chmod(CF::TRUEUSERDOMAINS_FILE().c_str(), 0600);
    ::chmod(CF::USERDOMAINS_FILE().c_str(), 0644);
    auto r = OrvaneTest::run_child_as_nobody([] {
        auto expect = [](const char* domain, const char* owner, std::string_view reason) {
            auto got = DO::getdomainowner_with_reason(domain);
            if (got.owner == owner && got.reason == reason) return true;
            std::printf("%s: %s (%s)\n", domain, got.owner.c_str(), got.reason.c_str());
            return false;
        };
        bool ok = expect("alias.guest.example", "guest", DO::Reason::OWN_ACCOUNT) &&
                  expect("guest.example", "guest", DO::Reason::OWN_ACCOUNT) &&
                  expect("both.example", "dave", DO::Reason::USERDOMAINS) &&    // the true map is root's
                  expect("va.example", "bob", DO::Reason::VALIASES) &&
                  expect("dave.example", "dave", DO::Reason::USERDOMAINS) &&
                  expect("elsewhere.example", "nobody", DO::Reason::NONE);
        return ok ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
}

TEST_F(DomainOwner, TheMainDomainOfAnAccountComesFromItsFile) {
    EXPECT_EQ(Orvane::AcctUtils::Domain::getdomain("bob"), "bob.example");
    EXPECT_EQ(Orvane::AcctUtils::Domain::getdomain("carol"), std::nullopt);
    EXPECT_EQ(Orvane::AcctUtils::Domain::getdomain("../users/bob"), std::nullopt);
}

TEST_F(DomainOwner, AMailSubdomainExistsForAnOwnedDomainThatIsNotASubdomainOfTheSameAccount) {
    namespace M = Orvane::Domain::Mail;
    EXPECT_TRUE(M::is_mail_subdomain("mail.example.com"));
    EXPECT_FALSE(M::is_mail_subdomain("mailer.example.com"));
    EXPECT_EQ(M::make_mail_subdomain("example.com"), "mail.example.com");
    EXPECT_EQ(M::make_mail_subdomain("mail.example.com"), "mail.example.com");
    write_plain(CF::USERDOMAINS_FILE(), "bob.example: bob\nshop.bob.example: bob\nbob.dave.example: bob\n"
                                        "dave.example: dave\n");
    EXPECT_TRUE(M::mail_subdomain_exists("bob.example"));
    EXPECT_FALSE(M::mail_subdomain_exists("shop.bob.example"));  // the parent is bob's too
    EXPECT_TRUE(M::mail_subdomain_exists("bob.dave.example"));   // the parent is another account's
    EXPECT_FALSE(M::mail_subdomain_exists("nobody.example"));
}

TEST(DomainLocal, LoopbackNamesAndAddressesAreLocalAndOthersAreNot) {
    namespace L = Orvane::Domain::Local;
    for (const char* name : {"localhost", "localhost.localdomain", "127.0.0.1", "127.0.0.53", "::1"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(L::domain_or_ip_is_on_local_server(name));
    }
    EXPECT_FALSE(L::domain_or_ip_is_on_local_server(""));
}

TEST(DomainLocal, AnAddressOrNameIsLocalWhenThisHostHasItsAddress) {
    NETTEST_REQUIRE_ROOT();
    FilesTest::TempDir tmp;
    Orvane::Paths::ScopedTestRoot root(tmp.path());
    NetTest::in_private_netns([] {
        namespace L = Orvane::Domain::Local;
        NetTest::ip({"link", "set", "lo", "up"});
        NetTest::ip({"addr", "add", "198.51.100.7/32", "dev", "lo"});
        EXPECT_TRUE(L::domain_or_ip_is_on_local_server("198.51.100.7"));
        EXPECT_FALSE(L::domain_or_ip_is_on_local_server("198.51.100.8"));
        EXPECT_FALSE(L::domain_or_ip_is_on_local_server("2001:db8::9"));
        // Nothing answers inside the namespace: the name resolves to nothing.
        EXPECT_FALSE(L::domain_or_ip_is_on_local_server("no-such-host.invalid"));
        EXPECT_FALSE(L::domain_or_ip_is_on_local_server("no-such-host.invalid"));
    });
}

}  // namespace
