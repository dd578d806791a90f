/*
 * Tables of names check the wildcard helpers from both directions: a name is encoded into its
 * current and legacy spellings, and each spelling must decode back to it. Further tests cover
 * names that only resemble an encoded one, the matching of two domains, and the folding of a list
 * into wildcards. The tests share no state and need no set-up, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/WildcardDomain.hpp"

namespace WD = Orvane::WildcardDomain;

TEST(WildcardDomain, EncodingAndDecodingFollowTheLeadingWildcardLabelOnly) {
    struct Case {
        const char* name;
        const char* encoded;
        const char* legacy;
    };
    const Case cases[] = {
        {"*.example.com", "_wildcard_.example.com", "wildcard_safe.example.com"},
        {"*", "_wildcard_", "wildcard_safe"},
        {"example.com", "example.com", "example.com"},
        {"a.*.example.com", "a.*.example.com", "a.*.example.com"},  // only a leading label is a wildcard
        {"*x.example.com", "*x.example.com", "*x.example.com"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WD::encode_wildcard_domain(c.name), c.encoded);
        EXPECT_EQ(WD::encode_legacy_wildcard_domain(c.name), c.legacy);
        // In rows without a leading wildcard label the encoded text equals the name, so this also
        // checks that decoding leaves ordinary names alone.
        EXPECT_EQ(WD::decode_wildcard_domain(c.encoded), c.name);
        EXPECT_EQ(WD::decode_wildcard_domain(c.legacy), c.name);
    }
}

TEST(WildcardDomain, NamesThatMerelyBeginWithThePrefixLettersDecodeToThemselves) {
    // The marker counts only as the whole first label: in "_wildcard_x" the label goes on,
    // "_wildcard" lacks the last underscore, and in "x._wildcard_.com" the marker stands second.
    for (const char* name : {"_wildcard_x.example.com", "wildcard_safety.example.com", "_wildcard", "x._wildcard_.com"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(WD::decode_wildcard_domain(name), name);
        EXPECT_EQ(WD::decode_wildcard_domain(WD::encode_wildcard_domain(name)), name);
    }
}

TEST(WildcardDomain, StripSafeAndTheCheapTests) {
    EXPECT_EQ(WD::strip_wildcard("*.example.com"), "example.com");
    // A bare "*" has no parent domain, so nothing is left of it.
    EXPECT_EQ(WD::strip_wildcard("*"), "");
    EXPECT_EQ(WD::strip_wildcard("www.example.com"), "www.example.com");
    EXPECT_EQ(WD::safe_domain(std::nullopt), std::nullopt);
    EXPECT_EQ(WD::safe_domain(std::string("*.example.com")), "_wildcard_.example.com");
    EXPECT_EQ(WD::safe_domain(std::string("example.com")), "example.com");
    EXPECT_TRUE(WD::Tiny::is_wildcard_domain("*.example.com"));
    EXPECT_FALSE(WD::is_wildcard_domain("a.*.example.com"));
    EXPECT_TRUE(WD::contains_wildcard_domain("a.*.example.com"));
    EXPECT_FALSE(WD::Tiny::contains_wildcard_domain("example.com"));
}

TEST(WildcardDomain, AWildcardMatchesExactlyOneLabelEitherWayRound) {
    struct Case {
        const char* a;
        const char* b;
        bool match;
    };
    // The star stands for one label: against "a.b.example.com" it would have to cover "a.b", and
    // against "example.com" it would have nothing to cover. Pairs are listed in both orders
    // because either argument may hold the star.
    const Case cases[] = {
        {"example.com", "example.com", true},
        {"*.example.com", "a.example.com", true},
        {"a.example.com", "*.example.com", true},
        {"*.example.com", "a.b.example.com", false},
        {"*.example.com", "example.com", false},
        {"*.example.com", "a.example.org", false},
        {"*.example.com", "*.example.com", true},
        {"*.example.com", ".example.com", false},  // an empty label is no label
        {"a.example.com", "b.example.com", false},
        {"*.a.example.com", "b.example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
        EXPECT_EQ(WD::wildcard_domains_match(c.a, c.b), c.match);
    }
}

TEST(WildcardDomain, ToWildcardsReplacesTheFirstLabelAndKeepsFirstOccurrences) {
    using V = std::vector<std::string>;
    EXPECT_EQ(WD::to_wildcards({"a.example.com", "b.example.com"}), V{"*.example.com"});
    // The four names become "*.b.org", "*.example.com", "*.b.org" and "*.example.com"; the repeats
    // are dropped and the order of first appearance stays, without sorting.
    EXPECT_EQ(WD::to_wildcards({"x.b.org", "a.example.com", "y.b.org", "*.example.com"}),
              (V{"*.b.org", "*.example.com"}));
    EXPECT_EQ(WD::to_wildcards({"localhost"}), V{"*"});
    EXPECT_EQ(WD::to_wildcards({}), V{});
}
