// The JSON reader and writer: the public parsing suite, a table of our own
// edge cases, the exact layouts, and agreement with nlohmann's own parser.
#include "files/codec/JSONCodec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "core/Exception.hpp"
#include "files/codec/JSON.hpp"
#include "util/UTF8Strict.hpp"

using namespace Orvane;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps CR and NUL bytes as they are, which the UTF-16 documents depend on. A file
// that cannot be opened yields the same empty string as an empty one, so a caller sees a parse
// error rather than an I/O error.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// How a text fared: "ok" plus the compact dump, or the kind of refusal.
std::string outcome(std::string_view text, bool relaxed = false) {
    try {
        // Loading and dumping share one try block, so the result string stands for the whole trip.
        // An exception that matches neither handler leaves the function and fails the test that
        // called it.
        Json v = relaxed ? JSON::LoadRelaxed(text) : JSON::Load(text);
        // Dumping the tree normalises it: `{"b":1,"a":2}` comes back as `ok {"a":2,"b":1}`.
        // Expected strings in the tables must therefore be written in compact layout with sorted
        // keys, not as the input was spelled.
        return "ok " + JSON::Dump(v);
    } catch (const Exception::JSONParseError&) {
        return "parse error";
    } catch (const PlainError&) {
        return "plain error";
    }
}

// Judges a text by whether the strict decoder throws. The parameter is taken by value, so the
// decoder works on its own string and the caller's text stays as it was.
bool valid_utf8(std::string s) {
    try {
        UTF8::Strict::decode(s);
        return true;
    } catch (const PlainError&) {
        return false;
    }
}

// The suite stands beside the source tree, in ../shared/testdata (from a
// work tree further down, in the first ancestor that has it).
fs::path suite_dir() {
    fs::path first = fs::path(ORVANE_SOURCE_DIR) / ".." / "shared" / "testdata" / "json-test-suite" / "test_parsing";
    // Climbs from the parent of the source directory towards the root. With sources in /w/a/src it
    // tries /w/a/shared and then /w/shared; it stops before testing the root itself, and the check
    // for an empty path ends the climb when the source directory is a relative path.
    for (fs::path p = fs::path(ORVANE_SOURCE_DIR).parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        fs::path candidate = p / "shared" / "testdata" / "json-test-suite" / "test_parsing";
        if (fs::is_directory(candidate)) return candidate;
    }
    // Reached when no ancestor holds the suite. The path need not exist: callers test it with
    // is_directory and print it in their skip message, so the reader learns where the suite was
    // expected.
    return first;
}

}  // namespace

// ==== The public parsing suite ============================================

TEST(JSONSuite, AcceptsEveryValidDocumentAndRefusesEveryInvalidOne) {
    fs::path dir = suite_dir();
    // A checkout without the suite skips instead of failing. The message prints the directory that
    // was tried.
    if (!fs::is_directory(dir)) GTEST_SKIP() << "the JSON parsing suite is not at " << dir;

    // The texts that only the relaxed grammar takes: a comma after the
    // last element, or a "#" that starts a comment ("/**/" is none).
    const std::set<std::string> relaxed_accepts = {
        "n_array_extra_comma.json",
        "n_array_number_and_comma.json",
        "n_object_trailing_comma.json",
        "n_object_lone_continuation_byte_in_key_and_trailing_comma.json",
        "n_object_with_trailing_garbage.json",
        "n_structure_trailing_#.json",
    };
    // Counts the documents seen of either kind. Without the minimum counts checked at the end, an
    // empty or half-copied directory would let the loop pass without having tested much.
    int y = 0, n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        std::string text = read_bytes(entry.path());
        if (name.starts_with("y_")) {
            ++y;
            // The first two characters are enough to tell the outcomes apart, since the refusals
            // start with "pa" and "pl". The full outcome is printed on failure to show what was
            // made of the text.
            EXPECT_EQ(outcome(text).substr(0, 2), "ok") << name << ": " << outcome(text);
            EXPECT_EQ(outcome(text, true).substr(0, 2), "ok") << name << " (relaxed)";
        } else if (name.starts_with("n_")) {
            ++n;
            EXPECT_NE(outcome(text).substr(0, 2), "ok") << name << " was accepted: " << outcome(text);
            bool relaxed_ok = outcome(text, true).starts_with("ok");
            // Compares two booleans, so it fails in both directions: when the relaxed grammar
            // takes a document that is not in the set, and when it refuses one that is. A new
            // relaxed form that affects the suite needs an entry in the set.
            EXPECT_EQ(relaxed_ok, relaxed_accepts.count(name) == 1) << name << " (relaxed): " << outcome(text, true);
        }
    }
    EXPECT_GT(y, 90);
    EXPECT_GT(n, 180);
}

// The implementation-defined cases, decided one by one. Strings are bytes,
// so invalid UTF-8 passes unless the loader checks it (DECODE_UTF8); an
// unpaired surrogate escape is always refused, since it stands for no
// character and would make bytes that are not UTF-8; numbers beyond the
// range of a double are refused while tiny ones round to zero; integers
// too large for 64 bits become doubles; a byte-order mark is no JSON.
TEST(JSONSuite, DecidesEveryImplementationDefinedCase) {
    fs::path dir = suite_dir();
    if (!fs::is_directory(dir)) GTEST_SKIP() << "the JSON parsing suite is not at " << dir;

    // Maps a file name to its exact outcome, apart from two marker words, "bytes" and "nested",
    // which the loop below turns into looser checks. Those two are not outcomes and would fail a
    // direct comparison.
    const std::map<std::string, std::string> decided = {
        {"i_number_double_huge_neg_exp.json", "ok [0.0]"},
        {"i_number_huge_exp.json", "parse error"},
        {"i_number_neg_int_huge_exp.json", "parse error"},
        {"i_number_pos_double_huge_exp.json", "parse error"},
        {"i_number_real_neg_overflow.json", "parse error"},
        {"i_number_real_pos_overflow.json", "parse error"},
        {"i_number_real_underflow.json", "ok [0.0]"},
        {"i_number_too_big_neg_int.json", "ok [-1.2312312312312312e+29]"},
        {"i_number_too_big_pos_int.json", "ok [1e+20]"},
        {"i_number_very_big_negative_int.json", "ok [-2.374623746732769e+47]"},
        {"i_object_key_lone_2nd_surrogate.json", "plain error"},
        {"i_string_1st_surrogate_but_2nd_missing.json", "plain error"},
        {"i_string_1st_valid_surrogate_2nd_invalid.json", "plain error"},
        {"i_string_UTF-16LE_with_BOM.json", "parse error"},
        {"i_string_UTF-8_invalid_sequence.json", "bytes"},
        {"i_string_UTF8_surrogate_U+D800.json", "bytes"},
        {"i_string_incomplete_surrogate_and_escape_valid.json", "plain error"},
        {"i_string_incomplete_surrogate_pair.json", "plain error"},
        {"i_string_incomplete_surrogates_escape_valid.json", "plain error"},
        {"i_string_invalid_lonely_surrogate.json", "plain error"},
        {"i_string_invalid_surrogate.json", "plain error"},
        {"i_string_invalid_utf-8.json", "bytes"},
        {"i_string_inverted_surrogates_U+1D11E.json", "plain error"},
        {"i_string_iso_latin_1.json", "bytes"},
        {"i_string_lone_second_surrogate.json", "plain error"},
        {"i_string_lone_utf8_continuation_byte.json", "bytes"},
        {"i_string_not_in_unicode_range.json", "bytes"},
        {"i_string_overlong_sequence_2_bytes.json", "bytes"},
        {"i_string_overlong_sequence_6_bytes.json", "bytes"},
        {"i_string_overlong_sequence_6_bytes_null.json", "bytes"},
        {"i_string_truncated-utf-8.json", "bytes"},
        {"i_string_utf16BE_no_BOM.json", "parse error"},
        {"i_string_utf16LE_no_BOM.json", "parse error"},
        {"i_structure_500_nested_arrays.json", "nested"},
        {"i_structure_UTF-8_BOM_empty_object.json", "parse error"},
    };
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with("i_")) continue;
        ++seen;
        auto it = decided.find(name);
        // Must be an ASSERT: it leaves the test before the end iterator is dereferenced below. It
        // also means that a document added to the suite has to be decided here before the test
        // passes again.
        ASSERT_NE(it, decided.end()) << "undecided: " << name;
        std::string text = read_bytes(entry.path());
        std::string got = outcome(text);
        if (it->second == "bytes") {
            // Accepted as the bytes they are; refused where UTF-8 is checked.
            EXPECT_TRUE(got.starts_with("ok")) << name << ": " << got;
            // Confirms that the document really holds malformed UTF-8. Otherwise its acceptance
            // would say nothing about bytes being passed through unchecked.
            EXPECT_FALSE(valid_utf8(text)) << name;
        } else if (it->second == "nested") {
            // Comparing a prefix saves spelling out 500 brackets on either side. The depth of 500
            // lies under the reader's limit of 512 levels, so the document has to load.
            EXPECT_TRUE(got.starts_with("ok [[[[")) << name << ": " << got;
        } else {
            EXPECT_EQ(got, it->second) << name;
        }
    }
    // File names are unique and each one was found in the table, so equal counts mean that no
    // table entry lacks its file. A misspelt or stale key shows up here.
    EXPECT_EQ(seen, static_cast<int>(decided.size()));
}

// The documents on which parsers differ, with what ours makes of them.
TEST(JSONSuite, LoadsTheDisputedDocumentsAsDocumented) {
    // This set lies next to the parsing suite, so its place is derived from the same search. It
    // can be missing on its own and has its own skip.
    fs::path dir = suite_dir().parent_path() / "test_transform";
    if (!fs::is_directory(dir)) GTEST_SKIP() << "the JSON transform documents are not at " << dir;
    // The integer rows sit on the type borders. 10000000000000000999 is above the signed maximum
    // 9223372036854775807 but below the unsigned maximum 18446744073709551615, so it stays exact;
    // -9223372036854775809 is one below the signed minimum and becomes a double. In the key rows
    // "e" is byte 0x65 and sorts before 0xc3, so the decomposed key comes first whichever order
    // the file has.
    const std::map<std::string, std::string> expected = {
        {"number_-9223372036854775808.json", "ok [-9223372036854775808]"},
        {"number_-9223372036854775809.json", "ok [-9.223372036854776e+18]"},
        {"number_1.0.json", "ok [1.0]"},
        {"number_1.000000000000000005.json", "ok [1.0]"},
        {"number_1000000000000000.json", "ok [1000000000000000]"},
        {"number_10000000000000000999.json", "ok [10000000000000000999]"},
        {"number_1e-999.json", "ok [0.0]"},
        {"number_1e6.json", "ok [1000000.0]"},
        {"number_9223372036854775807.json", "ok [9223372036854775807]"},
        {"number_9223372036854775808.json", "ok [9223372036854775808]"},
        // Keys are bytes: no normalisation, bytewise order.
        {"object_key_nfc_nfd.json", "ok {\"e\xcc\x81\":\"NFD\",\"\xc3\xa9\":\"NFC\"}"},
        {"object_key_nfd_nfc.json", "ok {\"e\xcc\x81\":\"NFD\",\"\xc3\xa9\":\"NFC\"}"},
        {"object_same_key_different_values.json", "ok {\"a\":2}"},
        {"object_same_key_same_value.json", "ok {\"a\":1}"},
        {"object_same_key_unclear_values.json", "ok {\"a\":0}"},
        {"string_1_escaped_invalid_codepoint.json", "plain error"},
        {"string_2_escaped_invalid_codepoints.json", "plain error"},
        {"string_3_escaped_invalid_codepoints.json", "plain error"},
        {"string_1_invalid_codepoint.json", "ok [\"\xed\xa0\x80\"]"},
        {"string_2_invalid_codepoints.json", "ok [\"\xed\xa0\x80\xed\xa0\x80\"]"},
        {"string_3_invalid_codepoints.json", "ok [\"\xed\xa0\x80\xed\xa0\x80\xed\xa0\x80\"]"},
        {"string_with_escaped_NULL.json", "ok [\"A\\u0000B\"]"},
    };
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        auto it = expected.find(name);
        // Unlike the parsing suite, this directory is not filtered by prefix, so a stray file of
        // another name stops the test too.
        ASSERT_NE(it, expected.end()) << "undecided: " << name;
        ++seen;
        EXPECT_EQ(outcome(read_bytes(entry.path())), it->second) << name;
    }
    EXPECT_EQ(seen, static_cast<int>(expected.size()));
}

// ==== Our own table =======================================================

struct Case {
    // A plain C string ends at its first NUL, so a row cannot hold a raw NUL byte. The table
    // covers U+0000 through its escape instead.
    const char* text;
    const char* strict;   // outcome in the strict grammar
    const char* relaxed;  // outcome in the relaxed grammar (nullptr: same)
};

TEST(JSONReader, DecodesAndRefusesTheTableOfEdgeCases) {
    const std::vector<Case> cases = {
        // top-level scalars and surroundings
        {R"("str")", R"(ok "str")", nullptr},
        {"null", "ok null", nullptr},
        {" \t\r\n true \n", "ok true", nullptr},
        {"", "parse error", nullptr},
        {"   ", "parse error", nullptr},
        {"[1] x", "parse error", nullptr},
        {"[1][2]", "parse error", nullptr},
        {"nul", "parse error", nullptr},
        {"True", "parse error", nullptr},
        {"[1\x0c]", "parse error", nullptr},  // form feed is not JSON white space
        // numbers
        {"-0", "ok 0", nullptr},
        {"-0.0", "ok -0.0", nullptr},
        {"1.0", "ok 1.0", nullptr},
        {"1E+2", "ok 100.0", nullptr},
        {"1e-2", "ok 0.01", nullptr},
        {"18446744073709551615", "ok 18446744073709551615", nullptr},
        {"18446744073709551616", "ok 1.8446744073709552e+19", nullptr},
        {"-9223372036854775808", "ok -9223372036854775808", nullptr},
        {"-9223372036854775809", "ok -9.223372036854776e+18", nullptr},
        {"1e400", "parse error", nullptr},
        {"-1e400", "parse error", nullptr},
        {"1e-400", "ok 0.0", nullptr},
        {"4.9e-324", "ok 5e-324", nullptr},
        {"01", "parse error", nullptr},
        {"-01", "parse error", nullptr},
        {"1.", "parse error", nullptr},
        {".5", "parse error", nullptr},
        {"-", "parse error", nullptr},
        {"+1", "parse error", nullptr},
        {"1e", "parse error", nullptr},
        {"1e+", "parse error", nullptr},
        {"0x10", "parse error", nullptr},
        {"Infinity", "parse error", nullptr},
        {"NaN", "parse error", nullptr},
        {"[1.5e3,-2]", "ok [1500.0,-2]", nullptr},
        // escapes
        {R"("\/\b\f\n\r\t\"\\")", R"(ok "/\b\f\n\r\t\"\\")", nullptr},
        {R"("\u00e9\u00E9")", "ok \"\xc3\xa9\xc3\xa9\"", nullptr},
        {R"("\u0000")", R"(ok "\u0000")", nullptr},
        {R"("\u0022\u005c\u0001")", R"(ok "\"\\\u0001")", nullptr},
        {R"("\uD83D\uDE00")", "ok \"\xf0\x9f\x98\x80\"", nullptr},
        {R"("\uDBFF\uDFFF")", "ok \"\xf4\x8f\xbf\xbf\"", nullptr},
        {R"("\uDE00")", "plain error", nullptr},
        {R"("\uD83D")", "plain error", nullptr},
        {R"("\uD83Dx")", "plain error", nullptr},
        {R"("\uD83D\u0041")", "plain error", nullptr},
        {R"("\uD83D\uD83D\uDE00")", "plain error", nullptr},
        {R"("\\u0041")", R"(ok "\\u0041")", nullptr},
        {R"("\\\u0041")", R"(ok "\\A")", nullptr},
        {R"("\u12")", "parse error", nullptr},
        {R"("\u12G4")", "parse error", nullptr},
        {R"("\x41")", "parse error", nullptr},
        {R"("\')", "parse error", nullptr},
        {"\"a\tb\"", "parse error", nullptr},
        {"\"a\nb\"", "parse error", nullptr},
        {"\"abc", "parse error", nullptr},
        {"\"abc\\", "parse error", nullptr},
        // bytes pass: invalid UTF-8 stays as it is; DEL is no control character
        {"\"\xff\xfe\"", "ok \"\xff\xfe\"", nullptr},
        {"\"\xc0\xaf\"", "ok \"\xc0\xaf\"", nullptr},
        {"\"\x7f\"", "ok \"\x7f\"", nullptr},
        {"[\xff]", "parse error", nullptr},
        // objects and arrays
        {R"({"a":1,"a":2})", R"(ok {"a":2})", nullptr},
        {R"({"a":{"x":1},"a":[2]})", R"(ok {"a":[2]})", nullptr},
        {R"({"b":1,"a":2})", R"(ok {"a":2,"b":1})", nullptr},
        {R"({"":0})", R"(ok {"":0})", nullptr},
        {R"({ "a" : [ ] , "b" : { } })", R"(ok {"a":[],"b":{}})", nullptr},
        {R"({"a" 1})", "parse error", nullptr},
        {R"({a:1})", "parse error", nullptr},
        {R"({"a":1 "b":2})", "parse error", nullptr},
        {R"([1 2])", "parse error", nullptr},
        {"[", "parse error", nullptr},
        {"{", "parse error", nullptr},
        {"]", "parse error", nullptr},
        // the relaxed forms
        {"[1,2,]", "parse error", "ok [1,2]"},
        {R"({"a":1,})", "parse error", R"(ok {"a":1})"},
        {"[ 1 , ]", "parse error", "ok [1]"},
        {"[[],]", "parse error", "ok [[]]"},
        {"[,]", "parse error", "parse error"},
        {"[1,,]", "parse error", "parse error"},
        {"{,}", "parse error", "parse error"},
        {"[1,,2]", "parse error", "parse error"},
        {"# note\n[1]", "parse error", "ok [1]"},
        {"[1, # one\n 2] # end", "parse error", "ok [1,2]"},
        {"[1 # cr ends it too\r,2]", "parse error", "ok [1,2]"},
        {"{\"a\" # k\n : # v\n 1}", "parse error", R"(ok {"a":1})"},
        {R"(["#not a comment"])", R"(ok ["#not a comment"])", nullptr},
        {"# only a comment", "parse error", "parse error"},
        {"[1] # trailing", "parse error", "ok [1]"},
        {"[1 // no", "parse error", "parse error"},
        {"[1 /* no */]", "parse error", "parse error"},
        {"[\"a\tb\"]", "parse error", "parse error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(c.text), c.strict) << "strict: " << c.text;
        // A null relaxed column falls back to the strict one, so a row without a third value also
        // states that both grammars agree on that text. Rows refused by both, such as `[,]`, may
        // spell the refusal out twice.
        EXPECT_EQ(outcome(c.text, true), c.relaxed ? c.relaxed : c.strict) << "relaxed: " << c.text;
    }
}

TEST(JSONReader, LimitsNestingTo512LevelsBothWays) {
    // Builds a run of opening brackets followed by as many closing ones. The innermost pair is
    // empty, and it counts as a level like the others.
    auto nested = [](int depth, char open, char close) {
        return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
    };
    EXPECT_TRUE(outcome(nested(512, '[', ']')).starts_with("ok"));
    EXPECT_EQ(outcome(nested(513, '[', ']')), "parse error");
    std::string objects;
    for (int i = 0; i < 512; ++i) objects += "{\"k\":";
    EXPECT_TRUE(outcome(objects + "1" + std::string(512, '}')).starts_with("ok"));
    // The 512 objects are accepted on their own with a number in the middle, so the scalar adds no
    // level. One array around them makes 513 and is refused, which shows that arrays and objects
    // draw on the same count.
    EXPECT_EQ(outcome("[" + objects + "1" + std::string(512, '}') + "]"), "parse error");
    // Hostile depth fails quickly instead of exhausting the stack.
    EXPECT_EQ(outcome(std::string(1'000'000, '[')), "parse error");

    Json deep = Json::array();
    // The loop starts at 1 because the empty array is already the first level: 511 wraps give
    // exactly 512. The next wrap makes 513, which the writer refuses with its own Codec::Error,
    // not with the parse error of the reader.
    for (int i = 1; i < 512; ++i) deep = Json::array({deep});
    EXPECT_NO_THROW(JSON::Dump(deep));
    deep = Json::array({deep});
    EXPECT_THROW(JSON::Dump(deep), JSON::Codec::Error);
}

TEST(JSONReader, NamesTheOffsetAndSourceOfASyntaxError) {
    try {
        JSON::Load("[1, 2 x]", std::string("/tmp/state.json"));
        FAIL() << "accepted";
    } catch (const Exception::JSONParseError& e) {
        EXPECT_EQ(e.get("path"), "/tmp/state.json");
        EXPECT_EQ(e.get("excerpt"), "[1, 2 x]");
        EXPECT_EQ(e.get("excerpt_offset"), 0);
        // Offsets count bytes from zero: in `[1, 2 x]` the `x` is byte 6 of 8. The offset is less
        // than 16 bytes into the text, so the excerpt starts at 0 and shows the whole of it.
        EXPECT_EQ(e.get("offset"), 6);
        EXPECT_EQ(e.get("length"), 8);
        EXPECT_NE(e.get("error").get<std::string>().find("byte offset 6"), std::string::npos) << e.get("error");
        EXPECT_NE(e.to_string().find("/tmp/state.json"), std::string::npos) << e.to_string();
    }
    // Deep in a long text the error shows a short window from a little
    // before the offset, not the text.
    std::string long_text = "[";
    // One bracket and 5000 pairs of "1," make 10001 bytes, which puts the `x` at offset 10001 and
    // gives a total length of 10003.
    for (int i = 0; i < 5000; ++i) long_text += "1,";
    long_text += "x]";
    try {
        JSON::Load(long_text);
        FAIL() << "accepted";
    } catch (const Exception::JSONParseError& e) {
        EXPECT_EQ(e.get("offset"), 10001);
        EXPECT_EQ(e.get("length"), long_text.size());
        EXPECT_EQ(e.get("excerpt_offset"), 10001 - 16);
        // The window opens 16 bytes before the error, at 9985, and may hold 64 bytes. Here substr
        // stops at the end of the text after 18, so the test also covers a window cut short by the
        // end.
        EXPECT_EQ(e.get("excerpt"), long_text.substr(10001 - 16, 64));
    }
    try {
        JSON::Load("[");
        FAIL() << "accepted";
    } catch (const Exception::JSONParseError& e) {
        // Without a source argument the path is present but null, so a handler has to be ready for
        // a value that is not a string.
        EXPECT_TRUE(e.get("path").is_null());
        EXPECT_NE(e.get("error").get<std::string>().find("end of the text"), std::string::npos) << e.get("error");
    }
    try {
        // An unpaired surrogate is well-formed as syntax but stands for no character, so it
        // arrives as a PlainError that names the code unit. Code that catches JSONParseError alone
        // should not be relied on to handle it.
        JSON::Load(R"(["\uDE00"])");
        FAIL() << "accepted";
    } catch (const PlainError& e) {
        EXPECT_NE(std::string(e.what()).find("U+DE00"), std::string::npos) << e.what();
    }
}

// ==== The writer's layouts ================================================

TEST(JSONWriter, WritesTheCompactAndPrettyLayoutsExactly) {
    // The tree is built by nlohmann's parser, so a fault in our reader cannot hide one in the
    // writer. The keys are given out of order to show that the output sorts them.
    Json doc = Json::parse(R"({"b":[1,2.5,{"x":null}],"a":"s","c":{},"d":[],"e":true})");
    EXPECT_EQ(JSON::Dump(doc), R"({"a":"s","b":[1,2.5,{"x":null}],"c":{},"d":[],"e":true})");
    // The pretty layout indents by three spaces, puts a space on both sides of the colon, keeps
    // empty containers on one line and ends with a newline. Even a bare scalar gets that newline,
    // as in "7\n", while the compact layout has none.
    const char* pretty =
        "{\n"
        "   \"a\" : \"s\",\n"
        "   \"b\" : [\n"
        "      1,\n"
        "      2.5,\n"
        "      {\n"
        "         \"x\" : null\n"
        "      }\n"
        "   ],\n"
        "   \"c\" : {},\n"
        "   \"d\" : [],\n"
        "   \"e\" : true\n"
        "}\n";
    EXPECT_EQ(JSON::pretty_dump(doc), pretty);
    EXPECT_EQ(JSON::pretty_canonical_dump(doc), pretty);
    EXPECT_EQ(JSON::pretty_dump(Json(7)), "7\n");
    EXPECT_EQ(JSON::pretty_dump(Json::array()), "[]\n");
    EXPECT_EQ(JSON::Dump(Json("x")), "\"x\"");

    // The same record built in either order gives the same text.
    Json one, two;
    // The commas are comma operators, so the assignments run from left to right and the two
    // records receive their keys in opposite orders. The canonical text must not reveal which
    // order was used.
    one["z"] = 1, one["a"] = 2, one["m"] = Json::array({3});
    two["m"] = Json::array({3}), two["a"] = 2, two["z"] = 1;
    EXPECT_EQ(JSON::canonical_dump(one), JSON::canonical_dump(two));
    EXPECT_EQ(JSON::canonical_dump(one), R"({"a":2,"m":[3],"z":1})");
}

TEST(JSONWriter, EscapesOnlyWhatJSONRequiresAndPassesOtherBytes) {
    std::string s = "q\" b\\ /\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\xff";
    s += '\0';
    EXPECT_EQ(JSON::Dump(Json(s)), "\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\xff\\u0000\"");
    // The string holds a stray 0xff byte, so reading it back also shows that reader and writer
    // agree on passing invalid UTF-8 through.
    EXPECT_EQ(JSON::Load(JSON::Dump(Json(s))), Json(s));
    // Doubles: shortest text that reads back the same, integral ones keep
    // ".0"; what JSON cannot hold becomes null.
    EXPECT_EQ(JSON::Dump(Json::array({1.0, 0.1, 1e100, -0.0, 1e-7, std::nan(""), INFINITY})),
              "[1.0,0.1,1e+100,-0.0,1e-07,null,null]");
    // The two ends of the 64-bit range: the signed minimum and the unsigned maximum both print as
    // exact integers, not as doubles.
    EXPECT_EQ(JSON::Dump(Json::array({INT64_MIN, UINT64_MAX})), "[-9223372036854775808,18446744073709551615]");
    // A tree can hold a binary value, but JSON has no form for one. It is refused with an
    // exception, unlike NaN and infinity above, which turn into null.
    EXPECT_THROW(JSON::Dump(Json::binary({1, 2})), JSON::Codec::Error);
}

TEST(JSONWriter, SafeDumpHidesEverySlashAndStillDecodesTheSame) {
    Json v = {{"html", "</script><script>alert(1)</script>"}, {"a/b", "//"}};
    std::string text = JSON::SafeDump(v);
    // Text without "</" cannot close a script element when it is placed inside an HTML page. Since
    // `\/` is an ordinary JSON escape for a slash, the value read back is still equal to the
    // original.
    EXPECT_EQ(text.find("</"), std::string::npos) << text;
    EXPECT_EQ(text, R"({"a\/b":"\/\/","html":"<\/script><script>alert(1)<\/script>"})");
    EXPECT_EQ(JSON::Load(text), v);
    EXPECT_EQ(JSON::SafeDump(Json::array({1})), "[1]");
}

// ==== Agreement with nlohmann's own parser ================================

namespace {

// Random documents written with random white space and random escapes, so
// that the reader meets every form of every token.
class Generator {
public:
    // A fixed seed repeats the same documents from run to run with the same standard library.
    // Another library may map the engine's numbers differently in uniform_int_distribution and so
    // produce other documents.
    explicit Generator(uint32_t seed) : rng_(seed) {}

    // Appends one value to a single buffer that is handed down by reference. The value writes its
    // own leading white space, so just the trailing run is added here.
    std::string document() {
        std::string out;
        value(out, 0);
        space(out);
        return out;
    }

private:
    // Returns a number from 0 to n - 1. The caller must pass at least 1: with 0 the upper bound
    // would lie below the lower one, which the distribution does not allow.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    void space(std::string& out) {
        static const char ws[] = {' ', '\t', '\n', '\r'};
        while (pick(4) == 0) out += ws[pick(4)];
    }

    void value(std::string& out, int depth) {
        space(out);
        // Beyond depth 6 the choice shrinks to kinds 0 to 4, the scalars, which ends the
        // recursion. Containers can thus open at depths 0 to 6, seven levels at most, far below
        // the reader's limit.
        int kind = depth > 6 ? pick(5) : pick(7);
        switch (kind) {
            case 0: out += pick(2) ? "true" : "false"; break;
            case 1: out += "null"; break;
            case 2: number(out); break;
            case 3:
            case 4: string(out); break;
            case 5: {
                out += '[';
                int n = pick(5);
                for (int i = 0; i < n; ++i) {
                    if (i) out += ',';
                    value(out, depth + 1);
                    space(out);
                }
                // With elements, white space is written around them; an empty array would
                // otherwise come out as a bare `[]`, and the form `[ ]` would go untested.
                if (n == 0) space(out);
                out += ']';
                break;
            }
            default: {
                out += '{';
                int n = pick(5);
                for (int i = 0; i < n; ++i) {
                    if (i) out += ',';
                    space(out);
                    // Few distinct keys, so that duplicates happen.
                    if (pick(3) == 0) out += "\"k" + std::to_string(pick(3)) + "\"";
                    else string(out);
                    space(out);
                    out += ':';
                    value(out, depth + 1);
                    space(out);
                }
                if (n == 0) space(out);
                out += '}';
            }
        }
    }

    // Writes 1 to max digits. JSON forbids a leading zero in the integer part of a longer number
    // but allows it in a fraction or an exponent, hence the flag: when it is false the first digit
    // is drawn from 1 to 9.
    void digits(std::string& out, int max, bool leading_zero_ok) {
        int n = 1 + pick(max);
        for (int i = 0; i < n; ++i) out += static_cast<char>('0' + (i == 0 && !leading_zero_ok ? 1 + pick(9) : pick(10)));
    }

    // Follows the JSON number grammar part by part. An integer part of at most 24 digits with an
    // exponent of at most 99 stays below 1e123, well inside the range of a double, so no document
    // is refused for overflow. Raising either bound has to respect this.
    void number(std::string& out) {
        if (pick(2)) out += '-';
        switch (pick(4)) {
            case 0: out += '0'; break;
            case 1: digits(out, 3, false); break;
            default: digits(out, 24, false);  // around and beyond 64 bits
        }
        if (pick(3) == 0) {
            out += '.';
            digits(out, 20, true);
        }
        if (pick(4) == 0) {
            out += "eE"[pick(2)];
            if (pick(2)) out += "+-"[pick(2)];
            digits(out, 2, true);
        }
    }

    // Writes one character as a surrogate pair, an escape or raw UTF-8, chosen at random where
    // JSON leaves a choice. The caller must keep surrogates out, since both an escaped and a raw
    // one would spoil the document.
    void code_point(std::string& out, uint32_t cp) {
        auto escape = [&](uint32_t u) {
            // Six characters and the terminator need 7 bytes, so 8 suffice as long as u has at
            // most four hex digits. Code points from 0x10000 up are split into two units before
            // they get here.
            char buf[8];
            std::snprintf(buf, sizeof buf, pick(2) ? "\\u%04x" : "\\u%04X", u);
            out += buf;
        };
        if (cp >= 0x10000 && pick(2)) {
            // The offset above 0x10000 has 20 bits, split into two halves of ten. For U+1F600 it
            // is 0xF600: shifted right by 10 it gives 0x3D and so D83D, and its low ten bits are
            // 0x200 and so DE00.
            escape(0xD800 + ((cp - 0x10000) >> 10));
            escape(0xDC00 + ((cp - 0x10000) & 0x3ff));
            return;
        }
        // Control characters, the quote and the backslash must be escaped for the text to stay
        // valid. Other characters below 0x10000 take this path one time in three, just for
        // variety.
        if (cp < 0x20 || cp == '"' || cp == '\\' || (cp < 0x10000 && pick(3) == 0)) {
            static const std::map<uint32_t, const char*> shorts = {
                {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
            auto it = shorts.find(cp);
            if (it != shorts.end() && pick(2)) out += it->second;
            else escape(cp);
            return;
        }
        if (cp == '/' && pick(2)) {
            out += "\\/";
            return;
        }
        // Spreads the bits over one to four UTF-8 bytes, six to each continuation byte. For U+00E9
        // the lead byte is 0xc0 | 3 = 0xc3 and the second is 0x80 | 0x29 = 0xa9.
        std::string bytes;
        if (cp < 0x80) bytes += static_cast<char>(cp);
        else if (cp < 0x800) bytes += {static_cast<char>(0xc0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3f))};
        else if (cp < 0x10000)
            bytes += {static_cast<char>(0xe0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
                      static_cast<char>(0x80 | (cp & 0x3f))};
        else
            bytes += {static_cast<char>(0xf0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3f)),
                      static_cast<char>(0x80 | ((cp >> 6) & 0x3f)), static_cast<char>(0x80 | (cp & 0x3f))};
        out += bytes;
    }

    void string(std::string& out) {
        out += '"';
        int n = pick(12);
        for (int i = 0; i < n; ++i) {
            uint32_t cp;
            // The first four cases match the UTF-8 lengths of one to four bytes, so long sequences
            // turn up as often as short ones. The default, two draws in six, favours characters
            // that need or allow escaping.
            switch (pick(6)) {
                case 0: cp = static_cast<uint32_t>(pick(0x80)); break;
                case 1: cp = static_cast<uint32_t>(0x80 + pick(0x780)); break;
                case 2: cp = static_cast<uint32_t>(0x800 + pick(0xF800)); break;
                case 3: cp = static_cast<uint32_t>(0x10000 + pick(0x100000)); break;
                default: cp = static_cast<uint32_t>("abc/\\\" xyz"[pick(10)]);
            }
            // Case 2 spans 0x800 to 0xFFFF and can hit the surrogate range. Such a value is
            // replaced by a plain letter, because neither parser would accept it as an escape.
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'S';
            code_point(out, cp);
        }
        out += '"';
    }

    // One engine feeds all the choices, so adding or removing a single draw shifts what comes
    // after it. Expect different documents from the same seed after such a change.
    std::mt19937 rng_;
};

// Same tree, same types: nlohmann's == takes 1 and 1.0 as equal, so the
// compact texts are compared as well.
void expect_same(const Json& ours, const Json& theirs, const std::string& text) {
    EXPECT_EQ(ours, theirs) << text;
    EXPECT_EQ(JSON::Dump(ours), theirs.dump()) << text;
}

}  // namespace

TEST(JSONDifferential, LoadsAgreeWithNlohmannOnGeneratedDocuments) {
    Generator gen(20261231);
    for (int i = 0; i < 3000; ++i) {
        std::string text = gen.document();
        // This call throws on invalid JSON, so a generator that breaks the grammar fails the test
        // here, before our reader is blamed.
        Json theirs = Json::parse(text);
        expect_same(JSON::Load(text), theirs, text);
        // The generated texts use strict JSON, and the relaxed grammar merely adds forms to it.
        // Both loaders must therefore give the same tree.
        expect_same(JSON::LoadRelaxed(text), theirs, text);
        // Our compact output is theirs, byte for byte, and reads back the same.
        EXPECT_EQ(JSON::Load(theirs.dump()), theirs) << text;
        EXPECT_EQ(Json::parse(JSON::pretty_dump(theirs)), theirs) << text;
        // Stops at the first document that disagrees. A single fault in the reader would otherwise
        // print thousands of long texts.
        if (HasFailure()) return;
    }
}

TEST(JSONDifferential, AcceptsExactlyWhatNlohmannAcceptsOnMutatedValidUTF8) {
    Generator gen(7);
    // The edits draw from an engine of their own, so changing how texts are mutated leaves the
    // sequence of generated documents alone.
    std::mt19937 rng(99);
    // Mostly characters with a meaning in JSON, so that an edit often lands close to valid text,
    // plus `#` and `x`, which strict JSON has no place for outside strings. The index is taken
    // modulo sizeof - 1 to leave out the terminating NUL.
    static const char alphabet[] = "[]{},:\"\\/ 0123456789.eE+-tfnul#x\n";
    int compared = 0, refused = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string text = gen.document();
        int edits = 1 + static_cast<int>(rng() % 3);
        // Erasing may empty a short text such as "0". The check on each round keeps the next line
        // from taking a remainder by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            size_t at = rng() % text.size();
            switch (rng() % 3) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
                default: text[at] = alphabet[rng() % (sizeof alphabet - 1)];
            }
        }
        // An edit can split a multi-byte character. nlohmann's parser refuses the invalid UTF-8
        // that results while ours passes it as bytes, a known difference that would drown the real
        // ones.
        if (!valid_utf8(text)) continue;
        ++compared;
        bool theirs_ok = Json::accept(text);
        std::string ours = outcome(text);
        EXPECT_EQ(ours.starts_with("ok"), theirs_ok) << text << " -> " << ours;
        if (theirs_ok && ours.starts_with("ok")) {
            EXPECT_EQ(ours, "ok " + Json::parse(text).dump()) << text;
        }
        if (!theirs_ok) ++refused;
        if (HasFailure()) return;
    }
    // Guards against a comparison that has become hollow: enough texts must survive the UTF-8
    // filter, and enough of those must be refused, for agreement to mean something.
    EXPECT_GT(compared, 2000);
    EXPECT_GT(refused, 500);
}
