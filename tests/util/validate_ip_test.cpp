/*
 * Pins down which texts the IP validators, the IPv6 expander and the file-name check accept,
 * refuse or produce. The table tests print the input on a mismatch and go on, so one failing row
 * does not hide the next. The IPv6 parser is also compared with inet_pton on generated texts,
 * where the expanded and shortened forms are parsed back into bytes to show that they still name
 * the same address. The last test looks at exception types and their parameters, since these tell
 * one refusal from another. No test depends on what an earlier one did.
 */
#include "util/ValidateIP.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <random>
#include <string>
#include <vector>

#include "util/FilesystemNodeName.hpp"
#include "core/Exception.hpp"

namespace V = Orvane::Validate::IP;
namespace E = Orvane::Validate::IP::Expand;

struct Case {
    const char* text;
    bool valid;
};

TEST(ValidateIPv4, AddressTable) {
    const Case cases[] = {
        {"1.2.3.4", true},      {"1.2.3.0", true},     {"1.0.0.0", true},      {"255.255.255.255", true},
        {"01.2.3.4", false},    {"1.2.3", false},      {"1.2.3.4.5", false},   {"1..3.4", false},
        {"256.1.1.1", false},   {"0.1.2.3", false},    {" 1.2.3.4", false},    {"1.2.3.4 ", false},
        {"1.2.3.4\n", false},   {"", false},           {"0", false},           {"1.2.3.04", false},
        {"1.2.3.-4", false},    {"1.2.3.+4", false},   {"a.b.c.d", false},     {"1.2.3.4.", false},
        {".1.2.3.4", false},    {"1.2.3.99999999999999999999", false},         {"١.2.3.4", false},
    };
    for (const auto& c : cases) EXPECT_EQ(V::v4::is_valid_ipv4(c.text), c.valid) << c.text;
}

TEST(ValidateIPv4, CidrTable) {
    const Case cases[] = {
        {"10.0.0.0/0", false}, {"10.0.0.0/32", true}, {"10.0.0.0/33", false}, {"10.0.0.0/", false},
        {"10.0.0.0/8/x", true}, {"10.0.0.0/8", true}, {"10.0.0.0", false},     {"/8", false},
        {"10.0.0/8", false},   {"10.0.0.0/8a", false}, {"", false},           {"10.0.0.0/999999999999", false},
        {"10.0.0.0/-1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(V::v4::is_valid_cidr4(c.text), c.valid) << c.text;
}

TEST(ValidateIPv6, AddressTable) {
    const Case cases[] = {
        {"::", true},
        {"::1", true},
        {"1::", true},
        {"1:2:3:4:5:6:7:8", true},
        {"::ffff:1.2.3.4", true},
        {"1:2:3:4:5:6:1.2.3.4", true},
        {"2001:DB8::ff00:42:8329", true},
        {"1:2:3:4:5:6:7::", true},
        {"::2:3:4:5:6:7:8", true},
        {":1", false},
        {"1:", false},
        {":", false},
        {":::", false},
        {"1:::2", false},
        {"1::2::3", false},
        {"12345::1", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1::2:3:4:5:6:7:8", false},
        {"1:2:3:4:5:6:7", false},
        {"::ffff:1.2.3", false},
        {"::ffff:256.2.3.4", false},
        {"1.2.3.4::", false},
        {"1:2:3:4:5:6:7:1.2.3.4", false},
        {"g::1", false},
        {"", false},
        {"0", false},
        {" ::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(V::is_valid_ipv6(c.text), c.valid) << c.text;
}

TEST(ValidateIPv6, AgreesWithInetPtonOnGeneratedAddresses) {
    // inet_pton is the system's own IPv6 parser: on texts built from hex
    // groups, colons and one optional IPv4 tail both must agree.
    std::mt19937 rng(12345);
    // The eighth entry, the IPv4 tail, can be drawn for the last field only. The empty entry is
    // what produces "::": the fields "", "" and "1" join to ::1, and "1", "" and "1" to 1::1.
    // 12345 is one digit too long for a group, so refusals are generated too.
    const std::string alphabet[] = {"0", "1", "ff", "abcd", "FFFF", "12345", "", "1.2.3.4"};
    // The seed is fixed and the C++ standard defines the mt19937 sequence, so a text that fails
    // turns up again on the next run.
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        int fields = 1 + int(rng() % 10);
        for (int i = 0; i < fields; ++i) {
            if (i) text += ':';
            text += alphabet[rng() % (i + 1 == fields ? 8 : 7)];
        }
        in6_addr addr;
        bool system = inet_pton(AF_INET6, text.c_str(), &addr) == 1;
        ASSERT_EQ(V::is_valid_ipv6(text), system) << text;
        if (!system) continue;
        // The two text forms name the same address as the system's parse.
        in6_addr full, normal;
        // Only texts both parsers accept get this far. That matters because expand_ipv6 gives
        // nullopt for a refused text, leaving nothing to dereference. The temporary string lives
        // until the whole expression ends, so inet_pton can still read it.
        ASSERT_EQ(inet_pton(AF_INET6, E::expand_ipv6(text)->c_str(), &full), 1) << text;
        ASSERT_EQ(inet_pton(AF_INET6, E::normalize_ipv6(text)->c_str(), &normal), 1) << text;
        EXPECT_EQ(memcmp(&addr, &full, 16), 0) << text;
        EXPECT_EQ(memcmp(&addr, &normal, 16), 0) << text;
        // Eight groups of four digits and seven colons: 8 * 4 + 7 = 39.
        EXPECT_EQ(E::expand_ipv6(text)->size(), 39u) << text;
    }
}

TEST(ValidateIPv6, PrefixAndDispatchers) {
    EXPECT_TRUE(V::is_valid_ipv6_prefix("::1/128"));
    EXPECT_FALSE(V::is_valid_ipv6_prefix("::1/0"));
    EXPECT_FALSE(V::is_valid_ipv6_prefix("::1/129"));
    EXPECT_TRUE(V::is_valid_ipv6_prefix("2001:db8::/32/junk"));
    EXPECT_FALSE(V::is_valid_ipv6_prefix("::1"));

    EXPECT_EQ(V::ip_version("10.1.2.3"), 4);
    EXPECT_EQ(V::ip_version("::1"), 6);
    EXPECT_EQ(V::ip_version("nope"), std::nullopt);
    EXPECT_TRUE(V::is_valid_ip("::1"));
    EXPECT_FALSE(V::is_valid_ip("1.2.3.4:80"));

    const Case cidr_or_prefix[] = {{"10.0.0.0/8", true}, {"10.0.0.1", true}, {"::/64", true},
                                   {"2001:db8::/64", true}, {"::1", true}, {"10.0.0.0/40", false}};
    for (const auto& c : cidr_or_prefix) EXPECT_EQ(V::is_valid_ip_cidr_or_prefix(c.text), c.valid) << c.text;
}

TEST(ValidateIP, RangeTable) {
    const Case cases[] = {
        {"10.0.0.1-10.0.0.9", true}, {"10.0.0.1-9", true},     {"10.0.0.1-256", false}, {"10.0.0.1-", false},
        {"-10.0.0.1", false},        {"::1-::2", true},        {"5-10.0.0.1", true},    {"10.0.0.1-0.9", true},
        {"10.0.0.1-1.2.3.4.5", false}, {"10.0.0.1-09", false}, {"10.0.0.1-1..2", false}, {"::1-10.0.0.1", false},
        {"10.0.0.0/24", true},       {"", false},              {"::1-::x", false},      {"a-b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(V::is_valid_ip_range_cidr_or_prefix(c.text), c.valid) << c.text;
}

TEST(ExpandIP, FullAndNormalForms) {
    struct Row {
        const char* in;
        const char* full;
        const char* normal;
    };
    const Row rows[] = {
        {"::1", "0000:0000:0000:0000:0000:0000:0000:0001", "::1"},
        {"::", "0000:0000:0000:0000:0000:0000:0000:0000", "::"},
        {"2001:0DB8:0000:0000:0000:FF00:0042:8329", "2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
        {"::ffff:1.2.3.4", "0000:0000:0000:0000:0000:ffff:0102:0304", "::ffff:102:304"},
        // The longest run of zeros wins, the first of equal runs, only runs of two or more.
        {"1:0:0:2:0:0:0:0", "0001:0000:0000:0002:0000:0000:0000:0000", "1:0:0:2::"},
        {"0:0:1:2:3:4:5:6", "0000:0000:0001:0002:0003:0004:0005:0006", "::1:2:3:4:5:6"},
        {"1:0:0:2:0:0:3:4", "0001:0000:0000:0002:0000:0000:0003:0004", "1::2:0:0:3:4"},
        {"1:0:2:3:4:5:6:7", "0001:0000:0002:0003:0004:0005:0006:0007", "1:0:2:3:4:5:6:7"},
        {"1:2:3:4:5:6:7::", "0001:0002:0003:0004:0005:0006:0007:0000", "1:2:3:4:5:6:7:0"},
        {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789",
         "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
        // 39 characters but not eight groups of four: no shortcut.
        {"1:2:3:4:5:6:7:8", "0001:0002:0003:0004:0005:0006:0007:0008", "1:2:3:4:5:6:7:8"},
        {"fe80::0:0:0:1", "fe80:0000:0000:0000:0000:0000:0000:0001", "fe80::1"},
        // 39 characters with a dotted tail: still expanded.
        {"FFFF:ffff:ffff:ffff:ffff:ffff:255.2.3.4", "ffff:ffff:ffff:ffff:ffff:ffff:ff02:0304",
         "ffff:ffff:ffff:ffff:ffff:ffff:ff02:304"},
    };
    for (const auto& r : rows) {
        // The result is an optional, and an empty one is unequal to any text, so a wrongly refused
        // address fails its row here as well.
        EXPECT_EQ(E::expand_ipv6(r.in), r.full) << r.in;
        EXPECT_EQ(E::normalize_ipv6(r.in), r.normal) << r.in;
        EXPECT_EQ(E::expand_ip(r.in), r.full) << r.in;
        EXPECT_EQ(E::normalize_ip(r.in), r.normal) << r.in;
        // Normalising a normal form or a full form gives the same text.
        EXPECT_EQ(E::normalize_ipv6(r.full), r.normal) << r.in;
        EXPECT_EQ(E::normalize_ipv6(r.normal), r.normal) << r.in;
    }
    EXPECT_EQ(E::expand_ipv6("1::2::3"), std::nullopt);
    EXPECT_EQ(E::normalize_ipv6("x"), std::nullopt);
    EXPECT_EQ(E::normalize_ipv4("10.0.0.1"), "10.0.0.1");
    // A leading zero is refused rather than dropped or read as octal.
    EXPECT_EQ(E::normalize_ipv4("010.0.0.1"), std::nullopt);
    EXPECT_EQ(E::expand_ip("10.0.0.1"), "10.0.0.1");
}

TEST(FilesystemNodeName, RefusesEachKindOfBadNameWithItsOwnError) {
    namespace F = Orvane::Validate::FilesystemNodeName;
    using Orvane::Exception;
    EXPECT_THROW(F::validate_or_die(""), Exception::Empty);
    for (const char* reserved : {".", ".."}) {
        try {
            F::validate_or_die(reserved);
            ADD_FAILURE() << reserved;
        } catch (const Exception::InvalidParameter& e) {
            EXPECT_EQ(e.get("name"), reserved);
        }
    }
    try {
        // One byte over the limit of 255; the accepted names further down include one of exactly
        // 255.
        F::validate_or_die(std::string(256, 'a'));
        ADD_FAILURE();
    } catch (const Exception::Limit& e) {
        EXPECT_EQ(e.get("limit"), 255);
        EXPECT_EQ(e.get("name"), std::string(256, 'a'));
    }
    // A name with both "/" and NUL reports the slash: that check comes first.
    const std::pair<std::string, std::string> bad_chars[] = {
        {"a/b", "/"}, {std::string("a\0b", 3), std::string(1, '\0')}, {std::string("/\0", 2), "/"}};
    // The strings holding NUL were built with an explicit length, because the constructor from a
    // plain literal stops at the first NUL. The error lists just the one character that was found
    // first, not all the bad ones.
    for (const auto& [name, ch] : bad_chars) {
        try {
            F::validate_or_die(name);
            ADD_FAILURE() << name;
        } catch (const Exception::InvalidParameter& e) {
            EXPECT_EQ(e.get("characters"), Orvane::Json::array({ch}));
            EXPECT_EQ(e.get("name"), name);
        }
    }
    // Only the exact names "." and ".." are reserved, so "..." and ".hidden" pass. Bytes that are
    // not valid UTF-8 pass too.
    for (const std::string& good : {std::string(255, 'a'), std::string("..."), std::string(".hidden"),
                                   std::string("a b"), std::string("\xff\xfe")})
        EXPECT_TRUE(F::is_valid(good)) << good;
    EXPECT_FALSE(F::is_valid(".."));
    EXPECT_FALSE(F::is_valid(""));
}
