// The theme and plugin file-header scanner over headers written for the test.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wptool/PhpHeaders.hpp"

namespace {

using Orvane::Json;
namespace H = Orvane::Quillbox::PhpHeaders;

// Runs the header scanner over short PHP and style-sheet texts and compares what it finds with the
// expected Json. The table rows compare whole objects, so an extra field fails a row just as a
// missing one does. The later tests pin down when reading stops, which keys the full parse adds to
// the found ones, and how text is cut into comment blocks. The tests share no state and can run in
// any order.
struct HeaderCase {
    const char* name;
    std::string text;
    Json want;  // the fields found (parse_fields)
};

TEST(PhpHeaders, FieldsFoundInTheCommentsOfATable) {
    // As long as the limit itself, so with the opening tag in front the comment of that row starts
    // past the limit whatever its value is.
    const std::string long_code(H::SCAN_LIMIT, ';');
    const std::vector<HeaderCase> cases = {
        {"plugin docblock",
         "<?php\n/**\n * Plugin Name: Hello Dolly\n * Version: 1.7.2\n * Author: Someone\n */\n",
         {{"name", "Hello Dolly"}, {"version", "1.7.2"}, {"author", "Someone"}}},
        {"theme style sheet",
         "/*\nTheme Name: Twenty\nTheme URI: https://example.org/t\nText Domain: twenty\n*/\nbody{}\n",
         {{"name", "Twenty"}, {"theme_uri", "https://example.org/t"}, {"text_domain", "twenty"}}},
        {"odd spacing and case",
         "<?php\n/*\n  *   plugin name   :    Spaced Out   \t\n\tVERSION:2.0\n*/",
         {{"name", "Spaced Out"}, {"version", "2.0"}}},
        {"CRLF line ends", "<?php\r\n/*\r\nPlugin Name: Windows\r\nVersion: 3\r\n*/\r\n",
         {{"name", "Windows"}, {"version", "3"}}},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF/*\nTheme Name: Bom\n*/", {{"name", "Bom"}}},
        {"line comments", "<?php\n// Plugin Name: Slashes\n// Version: 1\n# Author: Hash\n",
         {{"name", "Slashes"}, {"version", "1"}, {"author", "Hash"}}},
        // Text after the comment's end is code, not header.
        {"comment that ends early", "<?php /* Plugin Name: Short */ Version: 9\n$x = 1;\n", {{"name", "Short"}}},
        {"unterminated comment counts to the end", "<?php\n/*\nPlugin Name: Open\nVersion: 4", {{"name", "Open"}, {"version", "4"}}},
        {"markers inside strings are not comments",
         "<?php\n$u = \"http://x/*\"; $v = '# no';\n/* Plugin Name: Real */\n", {{"name", "Real"}}},
        {"keys without values and unknown keys are skipped",
         "/*\nPlugin Name:\nVersion:   \nColour: red\n: lonely\nDescription: Has: colons: inside\n*/",
         {{"description", "Has: colons: inside"}}},
        {"a header past the scan limit is not read", "<?php\n" + long_code + "\n/* Plugin Name: Too Far */\n",
         Json::object()},
        {"no comments at all", "<?php echo 1;", Json::object()},
        {"empty", "", Json::object()},
    };
    // EXPECT lets the remaining rows run after a failure, and the row's name tells which one
    // failed.
    for (const auto& c : cases) EXPECT_EQ(H::parse_fields(c.text), c.want) << c.name;
}

TEST(PhpHeaders, ReadingStopsAfterTheBlockThatCompletedTheHeader) {
    // Six fields in the first block: the second block is not read, not
    // even for a field the first one lacks.
    const std::string text =
        "/*\nPlugin Name: A\nVersion: 1\nAuthor: B\nLicense: GPL\nText Domain: a\nTags: x\n*/\n"
        "/*\nDescription: later\n*/\n";
    Json found = H::parse_fields(text);
    // Exactly six: the fields of the first block and nothing from the second.
    EXPECT_EQ(found.size(), 6u);
    EXPECT_FALSE(found.contains("description"));
    // Five fields are not enough: the next block is read too.
    const std::string five = "/*\nPlugin Name: A\nVersion: 1\nAuthor: B\nLicense: GPL\nText Domain: a\n*/\n/*\nDescription: later\n*/";
    // The empty fallback turns a missing field into a failed comparison instead of an exception.
    EXPECT_EQ(H::parse_fields(five).value("description", ""), "later");
}

TEST(PhpHeaders, ParseFillsTheDefaultsAndKeepsTheFoundFields) {
    Json h = H::parse("/* Theme Name: T\nRequires PHP: 8.1 */");
    EXPECT_EQ(h["name"], "T");
    EXPECT_EQ(h["requires_php"], "8.1");
    // Checks the presence of the keys, not their values, since two of them hold found text here.
    for (auto& [k, v] : H::defaults().items()) EXPECT_TRUE(h.contains(k)) << k;
    EXPECT_EQ(h["version"], "");
    EXPECT_EQ(H::parse(""), H::defaults());
    // Every recognised name maps to a field.
    EXPECT_EQ(H::meta_map().size(), 18u);
}

TEST(PhpHeaders, CommentBlocksOfMixedStyles) {
    // The line comments “one” and “two” have only white space between them and join into one block
    // with a newline. The “x” is code, so “three” starts a new block. The last comment has no end
    // marker and runs to the end of the text.
    auto blocks = H::comment_blocks("/** doc */ code // one\n  // two\nx # three\n/* open");
    // The indexes below need four blocks, so a wrong count ends the test here.
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0], " doc ");
    EXPECT_EQ(blocks[1], " one\n two");
    EXPECT_EQ(blocks[2], " three");
    EXPECT_EQ(blocks[3], " open");
}

}  // namespace
