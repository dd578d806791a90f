/*
 * Feeds literal cookie headers to get_cookie_hashref_from_string and compares the whole resulting
 * map, so a stray or lost name fails just as a wrong value does. Most tests pass a table to
 * expect_cases; two build their headers in code, one by trying each short combination of a few
 * characters and one by sheer length. The last test goes through HTTP_COOKIE and the cached map
 * instead, which is state shared by the whole process, so its steps depend on their order.
 */
#include "net/Cookies.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace C = Orvane::Cookies;
using Map = C::CookieMap;
using std::nullopt;

namespace {

struct Case {
    const char* what;
    std::string header;
    // A name mapped to nullopt came without an equals sign, while an empty string means the sign
    // was there with nothing after it. The comparison keeps the two apart.
    Map expected;
};

void expect_cases(const std::vector<Case>& cases) {
    // EXPECT rather than ASSERT lets the rest of the table run after a mismatch, and the label
    // tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(C::get_cookie_hashref_from_string(c.header), c.expected) << c.what;
}

}  // namespace

TEST(Cookies, PiecesSplitOnlyAtSemicolonBlankAndThenAtTheFirstEquals) {
    EXPECT_TRUE(C::get_cookie_hashref_from_string(nullopt).empty());
    expect_cases({
        {"empty header", "", {}},
        {"two pieces", "a=1; b=2", {{"a", "1"}, {"b", "2"}}},
        {"no blank after the semicolon", "a=1;b=2", {{"a", "1;b=2"}}},
        {"equals inside the value", "t=x=y==; u==", {{"t", "x=y=="}, {"u", "="}}},
        {"empty value", "a=; b=2", {{"a", ""}, {"b", "2"}}},
        {"piece without equals has no value", "flag; a=1", {{"flag", nullopt}, {"a", "1"}}},
        {"quotes are part of the value", "q=\"a b\"", {{"q", "\"a b\""}}},
        {"only one blank is a separator", "a=1;  b=2", {{"a", "1"}, {" b", "2"}}},
        {"blanks around equals are kept", "a = 1", {{"a ", " 1"}}},
        {"empty pieces and empty names are skipped", "; ; =v; =; a=1; ", {{"a", "1"}}},
        {"bytes that are not UTF-8 stay", "n\xff=\xc3\x28\x80", {{"n\xff", "\xc3\x28\x80"}}},
    });
}

TEST(Cookies, PercentEscapesBecomeBytesExceptNul) {
    expect_cases({
        {"escaped equals", "v=x%3Dy", {{"v", "x=y"}}},
        {"either case of hex", "v=%2b%2B%c3%A9", {{"v", "++\xc3\xa9"}}},
        {"escaped name", "a%20b=1", {{"a b", "1"}}},
        {"escape to a byte that is not UTF-8", "v=%FF%fe", {{"v", "\xff\xfe"}}},
        {"not hex", "v=%zz%g1", {{"v", "%zz%g1"}}},
        {"trailing percent and half escape", "v=a%; w=%4", {{"v", "a%"}, {"w", "%4"}}},
        {"percent before an escape", "v=%%41", {{"v", "%A"}}},
        {"escapes are decoded once", "v=%2541", {{"v", "%41"}}},
        // A NUL would cut the text short wherever it meets a C string
        // ("admin%00x" read as "admin"), so "%00" is kept as written.
        {"nul in a value", "v=admin%00x", {{"v", "admin%00x"}}},
        {"nul in a name", "a%00b=1", {{"a%00b", "1"}}},
        {"nul next to other escapes", "v=%41%00%42", {{"v", "A%00B"}}},
    });
}

TEST(Cookies, TheFirstPieceOfARepeatedNameWins) {
    expect_cases({
        {"plain repeat", "sid=specific; sid=general", {{"sid", "specific"}}},
        {"repeat spelled with an escape", "a=1; %61=2", {{"a", "1"}}},
        {"first piece has no value", "a; a=1", {{"a", nullopt}}},
        {"skipped empty name does not count", "=x; a=1; a=2", {{"a", "1"}}},
    });
}

// Every header over a small alphabet of the characters that matter: the
// parser must not fail, and no name is empty and nothing holds a NUL.
TEST(Cookies, NoHeaderGivesAnEmptyNameOrANulByte) {
    // The percent sign and the zero can form "%00", "a" serves both as a name and as a hex digit,
    // and "z" makes an escape invalid.
    const std::string alphabet = "a=; %0z";
    std::string header;
    size_t checked = 0;
    // The lambda receives itself as an argument because it cannot name itself while its type is
    // deduced. A failed ASSERT leaves only the current call, so the caller still pops its
    // character and the shared header stays balanced.
    auto check = [&](auto&& self, size_t depth) -> void {
        Map m = C::get_cookie_hashref_from_string(header);
        for (const auto& [name, value] : m) {
            ASSERT_FALSE(name.empty()) << '"' << header << '"';
            ASSERT_EQ(name.find('\0'), std::string::npos) << '"' << header << '"';
            if (value) {
                ASSERT_EQ(value->find('\0'), std::string::npos) << '"' << header << '"';
            }
        }
        ++checked;
        // The header is checked before this return, so lengths 0 to 6 are covered.
        if (depth == 6) return;
        for (char c : alphabet) {
            header.push_back(c);
            self(self, depth + 1);
            header.pop_back();
        }
    };
    check(check, 0);
    // Seven characters at lengths 0 to 6 give 1 + 7 + 49 + ... + 117649 = 137257 headers. The
    // bound catches a recursion that stops early.
    EXPECT_GT(checked, 100000u);
}

TEST(Cookies, AVeryLongHeaderIsParsedWhole) {
    std::string header;
    const int pieces = 50000;
    for (int i = 0; i < pieces; ++i) header += "k" + std::to_string(i) + "=v%3D" + std::to_string(i) + "; ";
    std::string big(1 << 20, 'x');
    header += "big=" + big;
    Map m = C::get_cookie_hashref_from_string(header);
    // The extra entry is "big", whose value of 1 MiB comes after the 50000 numbered pieces.
    ASSERT_EQ(m.size(), size_t(pieces) + 1);
    EXPECT_EQ(m.at("k0"), "v=0");
    EXPECT_EQ(m.at("k49999"), "v=49999");
    EXPECT_EQ(m.at("big"), big);
}

TEST(Cookies, TheEnvironmentIsParsedOnceUntilRecached) {
    ::unsetenv("HTTP_COOKIE");
    // Recaching first discards a map that earlier code in the process may have cached.
    EXPECT_TRUE(C::get_cookie_hashref_recache().empty());
    ::setenv("HTTP_COOKIE", "session_locale=de; a=1", 1);
    EXPECT_TRUE(C::get_cookie_hashref().empty()) << "the cached map was parsed without the header";
    Map fresh = C::get_cookie_hashref_recache();
    EXPECT_EQ(fresh, (Map{{"session_locale", "de"}, {"a", "1"}}));
    ::setenv("HTTP_COOKIE", "a=2", 1);
    // The variable now says a=2, but the map from the previous recache is still served.
    EXPECT_EQ(C::get_cookie_hashref(), fresh);
    ::setenv("HTTP_COOKIE", "", 1);
    EXPECT_TRUE(C::get_cookie_hashref_recache().empty());
    ::unsetenv("HTTP_COOKIE");
    // This also leaves an empty map in the cache for whatever runs next in the process.
    EXPECT_TRUE(C::get_cookie_hashref_recache().empty());
}
