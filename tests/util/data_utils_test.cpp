/*
 * Checks string, list, sorting, hashing, encoding, packing, local-time and UTF-8 helpers against
 * fixed inputs and expected results. Most of the tests stand alone and share nothing. The
 * local-time tests are different: the time zone and the cached offset outlive a single call, so
 * they run on a fixture that sets up a temporary path root, clears the caches and puts the old
 * zone back. Within them, the zone is changed through the fixture's helper, except where a stale
 * cache is the thing being observed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "util/ArrayFunc.hpp"
#include "util/Encoder.hpp"
#include "util/Hash.hpp"
#include "util/Pack.hpp"
#include "util/SortUtils.hpp"
#include "util/StringFunc.hpp"
#include "util/TimeLocal.hpp"
#include "util/UTF8Strict.hpp"

using Orvane::Json;
using Strings = std::vector<std::string>;

TEST(Trim, PatternAndFixedTrims) {
    namespace T = Orvane::StringFunc::Trim;
    // The second argument is a set of characters, not a fixed text: "xy" strips any mix of x and y
    // from both ends, and "0-9" is a range, so "0099" is stripped to nothing.
    EXPECT_EQ(T::ltrim("--a--", "-"), "a--");
    EXPECT_EQ(T::rtrim("--a--", "-"), "--a");
    EXPECT_EQ(T::trim("xyaxy", "xy"), "a");
    EXPECT_EQ(T::trim("  a  "), "a");
    EXPECT_EQ(T::trim("0099", "0-9"), "");
    // A lone backslash does not complete a character set, so it is refused instead of being taken
    // literally.
    EXPECT_THROW(T::trim("a", "\\"), Orvane::PlainError);
    // begintrim and endtrim take a fixed text instead of a set, and return the input unchanged
    // when it does not start or end with that text.
    EXPECT_EQ(T::begintrim("prefix-a", "prefix-"), "a");
    EXPECT_EQ(T::begintrim("a", "prefix-"), "a");
    EXPECT_EQ(T::endtrim("a.conf", ".conf"), "a");
    EXPECT_EQ(T::endtrim("a.conf", ".txt"), "a.conf");

    // Only ASCII whitespace goes, including vertical tab and form feed. The bytes c2 a0 are a
    // UTF-8 no-break space and must stay, since trimming single bytes could cut a character in
    // half.
    const std::pair<const char*, const char*> ws[] = {
        {"  a b \n", "a b"}, {"\t\r\n\v\f", ""}, {"ab", "ab"}, {"", ""}, {"\xc2\xa0x", "\xc2\xa0x"}, {" x", "x"}};
    for (auto [in, out] : ws) EXPECT_EQ(T::ws_trim(in), out) << in;

    Strings list{" a", "b ", " c "};
    EXPECT_EQ(T::ws_trim_array(list), (Strings{"a", "b", "c"}));
    std::map<std::string, std::string> map{{" k ", " v "}};
    T::ws_trim_hash_values(map);
    // Only the values are trimmed, in place; the key keeps its blanks and must still be looked up
    // with them.
    EXPECT_EQ(map.at(" k "), "v");
}

TEST(Case, PlainAsciiTable) {
    // Bytes outside ASCII pass through unchanged, so é keeps its case and the length of the text
    // stays the same.
    EXPECT_EQ(Orvane::StringFunc::Case::ToUpper("abc-XYZ-é-ß"), "ABC-XYZ-é-ß");
    EXPECT_EQ(Orvane::StringFunc::Case::ToLower("ABC-xyz-É"), "abc-xyz-É");
}

TEST(ListsAndSets, KeepFirstListOrder) {
    EXPECT_EQ(Orvane::ArrayFunc::Uniq::uniq({"b", "a", "b", "c", "a"}), (Strings{"b", "a", "c"}));
    // Difference and intersection filter the first list without removing repeats: taking 2 and 3
    // from 1, 2, 3, 1 leaves 1 twice. With nothing to subtract, the list comes back whole, repeats
    // included.
    EXPECT_EQ(Orvane::Set::difference({"1", "2", "3", "2"}, {{"2"}}), (Strings{"1", "3"}));
    EXPECT_EQ(Orvane::Set::difference({"1", "2", "3", "2"}), (Strings{"1", "2", "3", "2"}));
    EXPECT_EQ(Orvane::Set::difference({"1", "2", "3", "1"}, {{"2"}, {"3"}}), (Strings{"1", "1"}));
    EXPECT_EQ(Orvane::Set::intersection({"c", "a", "b", "a"}, {"a", "c"}), (Strings{"c", "a", "a"}));
}

TEST(Shuffle, PermutesAndReachesEveryOrder) {
    // Every one of the 6 orders of three elements shows up, and each shuffle
    // is a permutation of the input.
    std::set<Strings> seen;
    // With a fair shuffle the chance that 600 rounds miss one of the six orders is below 1 in
    // 10^46, so a failure here means a biased shuffle, not bad luck.
    for (int i = 0; i < 600; ++i) {
        Strings l{"a", "b", "c"};
        Orvane::ArrayFunc::Shuffle::shuffle(l);
        // Sorting a copy shows that no element was lost or doubled, and leaves the shuffled order
        // intact for the set.
        Strings sorted = l;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted, (Strings{"a", "b", "c"}));
        seen.insert(l);
    }
    EXPECT_EQ(seen.size(), 6u);
    Strings empty;
    EXPECT_TRUE(Orvane::ArrayFunc::Shuffle::shuffle(empty).empty());
}

TEST(SortUtils, AddressesAndDepth) {
    namespace S = Orvane::Sort::Utils;
    EXPECT_EQ(S::sort_ipv4_list({"10.0.0.10", "10.0.0.2", "9.0.0.1", "10.0.0.1", "192.168.0.1"}),
              (Strings{"9.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.10", "192.168.0.1"}));
    // IPv4 addresses come first, then IPv6, each in numeric order. Entries that are not addresses,
    // here "bad" and "1.2.3", are dropped, so the result can be shorter than the input.
    EXPECT_EQ(S::sort_ip_list({"::10", "bad", "10.0.0.10", "2001:db8::1", "::2", "10.0.0.2", "1.2.3"}),
              (Strings{"10.0.0.2", "10.0.0.10", "::2", "::10", "2001:db8::1"}));
    // Depth decides first and the name only among equals, so /c comes before the deeper /a/b and a
    // parent comes before its children.
    EXPECT_EQ(S::sort_dirdepth_list({"/a/b", "/c", "/a"}), (Strings{"/a", "/c", "/a/b"}));
}

TEST(Hash, Fnv1aKnownValues) {
    // With no bytes to mix in, the hash is just the FNV-1a starting value.
    EXPECT_EQ(Orvane::Hash::fnv1a_32(""), 2166136261u);
    EXPECT_EQ(Orvane::Hash::fnv1a_32("a"), 3826002220u);
    EXPECT_EQ(Orvane::Hash::fnv1a_32("foobar"), 0xbf9cf968u);
    EXPECT_EQ(Orvane::Hash::get_fastest_hash("foobar"), 0xbf9cf968u);
}

TEST(Stringify, EqualMapsEqualTextsAndDifferentMapsDifferentTexts) {
    using Orvane::Hash::Stringify::sorted_hashref_string;
    // Both objects hold the same data, entered in opposite order at both levels, so the text may
    // not depend on the order of insertion.
    Json a = Json::object(), b = Json::object();
    a["x"] = "1";
    a["y"] = Json{{"n", nullptr}, {"l", Json::array({"p", "q"})}};
    b["y"] = Json{{"l", Json::array({"p", "q"})}, {"n", nullptr}};
    b["x"] = "1";
    EXPECT_EQ(sorted_hashref_string(a), sorted_hashref_string(b));
    EXPECT_EQ(sorted_hashref_string(Json::object()), "{}");

    // Maps that a plain join would confuse: every text differs.
    const Json maps[] = {
        Json{{"a", "b,c"}},
        Json{{"a", "b"}, {"c", ""}},
        Json{{"a,b", "c"}},
        Json{{"a", Json::array({"b", "c"})}},
        Json{{"a", Json::array({"b|c"})}},
        Json{{"a", "b|c"}},
        Json{{"a", Json{{"b", "c"}}}},
        Json{{"a", "{b,c}"}},
        Json{{"a", nullptr}},
        Json{{"a", "\\N"}},
        Json{{"a", "N"}},
        Json{{"a", ""}},
        Json{{"a", Json::array()}},
        Json{{"a", Json::array({""})}},
        Json{{"a", Json::array({"", ""})}},
        Json{{"a", Json::array({Json::array()})}},
        Json{{"a", Json::array({Json::array({""})})}},
        Json{{"a", "\\E"}},
        Json{{"a", Json::object()}},
        Json{{"a", "[]"}},
        Json{{"a", "{}"}},
        Json{{"", ""}},
        Json::object(),
        Json{{"{}", ""}},
        Json{{"a", Json::array({Json::array({"b"}), "c"})}},
        Json{{"a", Json::array({Json::array({"b", "c"})})}},
    };
    // The set keeps one copy of equal texts, so any two maps that collide make it smaller than the
    // table. A failure shows only the counts, not which pair collided.
    std::set<std::string> texts;
    for (const auto& m : maps) texts.insert(sorted_hashref_string(m));
    EXPECT_EQ(texts.size(), std::size(maps));
}

TEST(Encoders, HtmlXmlAndAngleBrackets) {
    namespace T = Orvane::Encoder::Tiny;
    EXPECT_EQ(T::safe_html_encode_str("plain text"), "plain text");
    EXPECT_EQ(T::safe_html_encode_str("<a href=\"x\">'&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    // Parts in a list are joined with nothing between them. The XML form differs from the HTML one
    // in the single quote: &apos; instead of &#39;.
    EXPECT_EQ(T::safe_html_encode_str({"a<", "b"}), "a&lt;b");
    EXPECT_EQ(T::safe_xml_encode_str({"it's", " <x>"}), "it&apos;s &lt;x&gt;");
    // Only the angle brackets are replaced; ampersands and quotes stay as they are.
    EXPECT_EQ(T::angle_bracket_encode("a<b>c<d"), "a&lt;b&gt;c&lt;d");
    EXPECT_EQ(T::angle_bracket_encode("&\"'"), "&\"'");
    // Decoding is one pass: an encoded entity stays one level encoded.
    EXPECT_EQ(T::safe_html_decode_str("&amp;lt; &lt;&gt;&quot;&#39;&#x27;&apos; &bogus; &"), "&lt; <>\"''' &bogus; &");
    // The parts are joined before decoding, so an entity cut in two between them is still
    // recognised.
    EXPECT_EQ(T::safe_html_decode_str({"&am", "p;"}), "&");
    // The third string already looks encoded: it becomes &amp;amp; and one pass of decoding brings
    // back &amp; exactly.
    for (const char* s : {"<&>\"'", "x", "&amp;", ""})
        EXPECT_EQ(T::safe_html_decode_str(T::safe_html_encode_str(s)), s);
}

TEST(Encoders, UriTable) {
    namespace U = Orvane::Encoder::URI;
    EXPECT_EQ(U::uri_encode_str("aZ09-._~"), "aZ09-._~");
    // The text is encoded byte by byte with upper-case hex digits, so a byte that is not valid
    // UTF-8, such as ff, is encoded too.
    EXPECT_EQ(U::uri_encode_str("a b/c?d=e&f+\xff"), "a%20b%2Fc%3Fd%3De%26f%2B%FF");
    // The explicit length is needed because a string built from the bare literal would end at the
    // zero byte and be empty.
    EXPECT_EQ(U::uri_encode_str(std::string("\0", 1)), "%00");
    // The slash is kept as a separator wherever it stands, doubled, leading or trailing, and only
    // the text between slashes is encoded.
    const std::pair<const char*, const char*> dirs[] = {
        {"/x y/z/", "/x%20y/z/"}, {"a/b", "a/b"}, {"a//b", "a//b"}, {"/", "/"}, {"", ""}, {"d i r/", "d%20i%20r/"}};
    for (auto [in, out] : dirs) EXPECT_EQ(U::uri_encode_dirstr(in), out) << in;
    // Only the form variant reads a plus as a space; the noform variant keeps it.
    EXPECT_EQ(U::uri_decode_str("a+b%20c"), "a b c");
    EXPECT_EQ(U::uri_decode_str_noform("a+b%20c"), "a+b c");
    // An escape with wrong or missing hex digits stays as written instead of raising an error.
    EXPECT_EQ(U::uri_decode_str("%zz%4"), "%zz%4");
    EXPECT_EQ(U::uri_decode_str("%2b%2B%00"), std::string("++\0", 3));
    // The nonul variant decodes %41 but leaves %00 as three characters, so its result gains no
    // zero byte from an escape. The cut-off %0 and the final % also stay.
    EXPECT_EQ(U::uri_decode_str_nonul("a+%41%00%0%"), "a+A%00%0%");
    std::string all;
    for (int c = 0; c < 256; ++c) all += char(c);
    EXPECT_EQ(U::uri_decode_str_noform(U::uri_encode_str(all)), all);
    EXPECT_EQ(Orvane::Encoder::ASCII::to_hex("\x01\xab"), "01ab");
}

TEST(Pack, RecordsRoundTrip) {
    using T = Orvane::Pack::Template;
    // Arguments come in pairs of name and template, so an odd count is refused, and so is a
    // template code the class does not know.
    EXPECT_THROW(Orvane::Pack({"a", T::PACK_TEMPLATE_U8, "b"}), Orvane::PlainError);
    EXPECT_THROW(Orvane::Pack({"a", "Q"}), Orvane::PlainError);

    // Fields lie next to each other without padding: 2 + 4 = 6 bytes, where a C struct with these
    // fields would usually take 8.
    Orvane::Pack rec({"len", T::PACK_TEMPLATE_BE16, "id", T::PACK_TEMPLATE_BE32});
    EXPECT_EQ(rec.size_of(), 6u);
    EXPECT_EQ(rec.malloc(), std::string(6, '\0'));
    EXPECT_EQ(rec.template_str(), "nN");
    EXPECT_EQ(rec.keys(), (Strings{"len", "id"}));
    std::string bytes = rec.pack_from_hashref(Json{{"len", 0x0102}, {"id", 0x0a0b0c0d}});
    // Big-endian fields put the high byte first on any host: 0x0102 becomes 01 02.
    EXPECT_EQ(bytes, std::string("\x01\x02\x0a\x0b\x0c\x0d", 6));
    EXPECT_EQ(rec.unpack_to_hashref(bytes), (Json{{"len", 0x0102}, {"id", 0x0a0b0c0d}}));
    // Three bytes cover len and just one byte of id. A field that is not complete is reported as
    // null, not built from part of its bytes.
    EXPECT_EQ(rec.unpack_to_hashref(bytes.substr(0, 3)), (Json{{"len", 0x0102}, {"id", nullptr}}));

    Orvane::Pack native({"a", T::PACK_TEMPLATE_U8, "b", T::PACK_TEMPLATE_U16, "c", T::PACK_TEMPLATE_U32, "d",
                         T::PACK_TEMPLATE_INT, "e", T::PACK_TEMPLATE_UNSIGNED_INT, "f", T::PACK_TEMPLATE_UNSIGNED_LONG});
    // The size is the plain sum of the field sizes, so records with mixed widths have no alignment
    // gaps either.
    EXPECT_EQ(native.size_of(), 1 + 2 + 4 + sizeof(int) + sizeof(unsigned) + sizeof(unsigned long));
    // The first three values are the largest their widths can hold, -5 checks the sign of INT, and
    // 1ul << 40 lies beyond 32 bits and shows that the upper half of an unsigned long survives.
    Json values{{"a", 255}, {"b", 65535}, {"c", 4294967295u}, {"d", -5}, {"e", 7}, {"f", 1ul << 40}};
    EXPECT_EQ(native.unpack_to_hashref(native.pack_from_hashref(values)), values);
}

// Gives each test an empty temporary path root and puts the process-wide zone state back
// afterwards. Without that, a later test could read an offset left over from this one.
class TimeLocalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/timelocal.XXXXXX";
        dir_ = mkdtemp(tmpl);
        guard_ = std::make_unique<Orvane::Paths::ScopedTestRoot>(dir_);
        const char* tz = getenv("TZ");
        // The value is copied because a later setenv may invalidate the pointer that getenv
        // returned.
        if (tz) saved_tz_ = tz;
        Orvane::Time::Local::_clear_caches();
    }
    void TearDown() override {
        if (saved_tz_) setenv("TZ", saved_tz_->c_str(), 1);
        else unsetenv("TZ");
        // The C library must read TZ again before the caches are cleared, or a new offset could
        // still be computed from the old zone.
        tzset();
        Orvane::Time::Local::_clear_caches();
        // The root override ends before the directory is deleted, so no path still leads into a
        // removed tree.
        guard_.reset();
        std::system(("rm -rf " + dir_).c_str());
    }
    // The order matters: change the variable, let the C library read it, then drop offsets cached
    // for the old zone. Tests that want a stale cache call setenv and tzset themselves.
    static void set_tz(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
        Orvane::Time::Local::_clear_caches();
    }
    std::string dir_;
    std::unique_ptr<Orvane::Paths::ScopedTestRoot> guard_;
    // Empty means TZ was not set at all, which is not the same as set to an empty string, so
    // TearDown unsets it in that case.
    std::optional<std::string> saved_tz_;
};

TEST_F(TimeLocalTest, OffsetTextAndSecondsForZonesEastAndWest) {
    namespace L = Orvane::Time::Local;
    struct Row {
        const char* tz;  // POSIX zones count west as positive
        const char* text;
        long seconds;
    };
    // XST+03:30 lies west, hence the negative result: -(3 * 3600 + 30 * 60) = -12600. XST+00:30
    // checks that the minus sign survives when the hour part is zero.
    const Row rows[] = {
        {"UTC0", "+0000", 0},         {"XST+03:30", "-0330", -12600}, {"XST-05:45", "+0545", 20700},
        {"XST+00:30", "-0030", -1800}, {"XST-14", "+1400", 50400},     {"XST+12", "-1200", -43200},
    };
    for (const auto& r : rows) {
        set_tz(r.tz);
        EXPECT_EQ(L::get_server_offset_as_offset_string(), r.text) << r.tz;
        EXPECT_EQ(L::get_server_offset_in_seconds(), r.seconds) << r.tz;
    }
}

TEST_F(TimeLocalTest, OffsetCrossesTheYearAndIsCachedUntilLocaltimeChanges) {
    namespace L = Orvane::Time::Local;
    // 2026-12-31 23:00 UTC is already the next year 11 hours east.
    set_tz("XST-11");
    time_t t = 1798758000;  // 2026-12-31T23:00:00Z
    EXPECT_EQ(L::get_server_offset_as_offset_string(t), "+1100");
    EXPECT_EQ(L::localtime2timestamp(t, "T"), "2027-01-01T10:00:00 +1100");
    EXPECT_EQ(L::localtime2timestamp(t, " "), "2027-01-01 10:00:00 +1100");
    set_tz("XST+10");
    EXPECT_EQ(L::get_server_offset_as_offset_string(t), "-1000");

    // The cached offset of now survives a zone change until the local-time
    // file changes (here: appears as a link to another zone).
    EXPECT_EQ(L::get_server_offset_in_seconds(), -36000);
    // Goes around set_tz on purpose: the zone becomes UTC but the cached -36000 stays and is
    // returned once more.
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(L::get_server_offset_in_seconds(), -36000);
    // The fixture's root redirects the path, so the link is made in the temporary directory and
    // the machine's own file is not touched.
    ASSERT_EQ(mkdir((dir_ + "/etc").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/usr/share/zoneinfo/UTC", L::ETC_LOCALTIME().c_str()), 0);
    EXPECT_EQ(L::get_server_offset_in_seconds(), 0);
    EXPECT_EQ(L::get_server_offset_as_offset_string(), "+0000");
}

// Where local time and UTC fall on different days, months or years, the
// offset still comes out right.
TEST_F(TimeLocalTest, StampOffsetIsRightAcrossDayMonthAndYearEnds) {
    struct Case {
        const char* tz;
        time_t when;
        const char* want;
    };
    // In the first row 23:30 UTC is 13:30 on the next local day. Subtracting the clock times alone
    // gives -10 hours; adding the 24 hours of the day change gives the right +14.
    const Case cases[] = {
        {"UTC-14", 1798759800, "2027-01-01 13:30:00 +1400"},   // 2026-12-31 23:30 UTC
        {"UTC+10", 1798779600, "2026-12-31 19:00:00 -1000"},   // 2027-01-01 05:00 UTC
        {"UTC-3", 1772316000, "2026-03-01 01:00:00 +0300"},    // 2026-02-28 22:00 UTC
        {"UTC-5:45", 1798761600, "2027-01-01 05:45:00 +0545"}, // 2027-01-01 00:00 UTC
        {"UTC+3:30", 1798761600, "2026-12-31 20:30:00 -0330"},
        {"UTC0", 1798761600, "2027-01-01 00:00:00 +0000"},
    };
    for (const Case& c : cases) {
        set_tz(c.tz);
        EXPECT_EQ(Orvane::Time::Local::localtime2timestamp(c.when), c.want) << c.tz;
    }
}

// One function behind every form: the short forms take the default
// delimiter and now, and share the cache of the previous stamp.
TEST_F(TimeLocalTest, ShortFormsTakeNowAndTheDefaultDelimiterAndRepeatThePreviousText) {
    namespace L = Orvane::Time::Local;
    set_tz("XST-11");
    const time_t t = 1798758000;  // 2026-12-31T23:00:00Z
    EXPECT_EQ(L::localtime2timestamp(t), "2027-01-01 10:00:00 +1100");
    // The zone changes, but the same time and delimiter give the previous text.
    setenv("TZ", "XST+10", 1);
    tzset();
    EXPECT_EQ(L::localtime2timestamp(t, L::DEFAULT_TIMESTAMP_DELIMITER), "2027-01-01 10:00:00 +1100");
    EXPECT_EQ(L::localtime2timestamp(t), "2027-01-01 10:00:00 +1100");
    // The previous text is reused only if both time and delimiter match. Another delimiter forces
    // a new stamp, which now shows the new zone: 23:00 minus 10 hours is 13:00.
    EXPECT_EQ(L::localtime2timestamp(t, "T"), "2026-12-31T13:00:00 -1000");
    EXPECT_EQ(L::localtime2timestamp(t + 1), "2026-12-31 13:00:01 -1000");

    // No time, and 0, mean now (read again if the clock passed a second).
    for (int tries = 0; tries < 10; ++tries) {
        time_t now = ::time(nullptr);
        std::string bare = L::localtime2timestamp(), zero = L::localtime2timestamp(0);
        std::string explicit_now = L::localtime2timestamp(now, " ");
        if (::time(nullptr) != now) continue;
        EXPECT_EQ(bare, explicit_now);
        EXPECT_EQ(zero, explicit_now);
        // One second in which all three calls agree is enough; the failure below is reached only
        // when the clock ticked during each of the ten tries.
        return;
    }
    FAIL() << "the clock never stood still for a second";
}

TEST(UTF8Strict, RefusesMalformedAndKeepsErrno) {
    // The refused inputs include sequences cut short, overlong forms (c0 af would be a slash), a
    // surrogate (ed a0 80), a code point above U+10FFFF (f4 90 80 80) and a continuation byte with
    // no start.
    const std::pair<std::string, bool> cases[] = {
        {"plain", true},           {"\xc3\xa9", true},      {"\xf0\x9f\x98\x80", true}, {"", true},
        {"\xc3", false},           {"a\xe2\x82", false},    {"\xc0\xaf", false},        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false}, {"\xff", false},        {"\x80", false},            {"\xe0\x80\xaf", false},
    };
    for (const auto& [bytes, ok] : cases) {
        std::string buf = bytes;
        // EPERM is only a marker: decode must leave errno as it was, both when it succeeds and
        // when it throws.
        errno = EPERM;
        if (ok) {
            // Comparing addresses shows that decode hands back the caller's own buffer and not a
            // copy.
            EXPECT_EQ(&Orvane::UTF8::Strict::decode(buf), &buf);
            EXPECT_EQ(buf, bytes);
        } else {
            try {
                Orvane::UTF8::Strict::decode(buf);
                ADD_FAILURE() << Orvane::Encoder::ASCII::to_hex(bytes);
            } catch (const Orvane::PlainError& e) {
                // The message carries the input in hex, so bytes that cannot be printed can still
                // be read in it.
                EXPECT_NE(std::string(e.what()).find(Orvane::Encoder::ASCII::to_hex(bytes)), std::string::npos);
            }
        }
        EXPECT_EQ(errno, EPERM);
    }
}
