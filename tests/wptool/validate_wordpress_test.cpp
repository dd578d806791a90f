// The slug and user-role checks that stand between outside input and the
// WordPress command line.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/Exception.hpp"
#include "wptool/ValidateWordPress.hpp"

namespace Slug = Orvane::Validate::WordPress::Slug;
namespace UserRole = Orvane::Validate::WordPress::UserRole;

namespace {

// Each row pairs a value with the verdict expected for it. The rows fix the edges: 200 characters
// pass and 201 fail, and a dot may stand inside a slug but may neither lead it nor be doubled. The
// row with the NUL byte gives its length, 8, because a string built from the bare literal would
// end at "ak" and pass as a plain slug.
TEST(WordPressSlug, DirectorySlugsPassAndAnythingAToolCouldMisreadFails) {
    const std::pair<std::string, bool> cases[] = {
        {"akismet", true},
        {"contact-form-7", true},
        {"wp_mail_smtp", true},
        {"twentytwentyfour", true},
        {"Hello.Dolly-1.7", true},  // local plugin folders may carry case and dots
        {"7", true},
        {std::string(200, 'a'), true},
        {std::string(201, 'a'), false},
        {"-rf", false},             // read as an option
        {"--url=evil.example", false},
        {"_ok", true},
        {".hidden", false},
        {"..", false},
        {"a..b", false},
        {"../../etc", false},
        {"a/b", false},
        {"/abs", false},
        {"a b", false},
        {"a\tb", false},
        {"akismet\n", false},       // the whole value, not up to a final newline
        {std::string("ak\0ismet", 8), false},
        {"akísmet", false},
        {"a;rm", false},
        {"$(id)", false},
        {"", false},
    };
    for (const auto& [slug, valid] : cases) {
        SCOPED_TRACE(slug);
        EXPECT_EQ(Slug::is_valid(slug), valid);
    }
    // No value at all is answered with false, not with an exception, so callers may ask without
    // checking first.
    EXPECT_FALSE(Slug::is_valid(std::nullopt));
}

TEST(WordPressSlug, ValidateOrDieTellsAMissingSlugFromABadOne) {
    // Success is the number 1, not the slug.
    EXPECT_EQ(Slug::validate_or_die("akismet"), 1);
    EXPECT_THROW(Slug::validate_or_die(std::nullopt), Orvane::Exception::MissingParameter);
    try {
        // The empty string counts as missing, although is_valid() rejects it like a malformed
        // slug. An exception of another type is not caught below and fails the test.
        Slug::validate_or_die("");
        FAIL() << "an empty slug passed";
    } catch (const Orvane::Exception::MissingParameter& e) {
        EXPECT_NE(e.to_string().find("slug"), std::string::npos) << e.to_string();
    }
    try {
        Slug::validate_or_die("../x");
        FAIL() << "a bad slug passed";
    } catch (const Orvane::Exception::InvalidParameter& e) {
        // The message quotes the refused value in typographic quotes, so the search text must
        // contain them too.
        EXPECT_NE(e.to_string().find("“../x”"), std::string::npos) << e.to_string();
    }
}

// Roles are compared exactly: "Editor" with a capital and "editor " with a space both fail, as
// nothing is trimmed or folded to lower case.
TEST(WordPressUserRole, OnlyTheFiveDefaultRolesExactlyAsWritten) {
    for (const char* role : {"administrator", "editor", "author", "contributor", "subscriber"}) {
        SCOPED_TRACE(role);
        EXPECT_TRUE(UserRole::is_valid(role));
        EXPECT_EQ(UserRole::validate_or_die(role), 1);
    }
    for (const char* role : {"Editor", "ADMINISTRATOR", "editor ", " author", "shop_manager", "", "subscriber\n"}) {
        SCOPED_TRACE(role);
        EXPECT_FALSE(UserRole::is_valid(role));
        try {
            UserRole::validate_or_die(role);
            FAIL() << "an invalid role passed";
        } catch (const Orvane::Exception::InvalidParameter& e) {
            EXPECT_NE(e.to_string().find(std::string("“") + role + "”"), std::string::npos) << e.to_string();
        }
    }
    EXPECT_FALSE(UserRole::is_valid(std::nullopt));
    // A missing role raises InvalidParameter, unlike a missing slug, which raises
    // MissingParameter. Code that catches one type for both checks would miss a case.
    EXPECT_THROW(UserRole::validate_or_die(std::nullopt), Orvane::Exception::InvalidParameter);
}

}  // namespace
