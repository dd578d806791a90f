/*
 * Checks the rules for system account names and for e-mail style virtual names, with the files
 * those rules read replaced by small ones under a temporary root. Each UsernameRoot test starts
 * from the same passwd, group, alias and sudoers files and then changes a file, a cache or the
 * transfer state to see the answer move. Those caches and the transfer state belong to the
 * process, so a test that rewrites a file already consulted must clear the matching cache before
 * asking again. Permission cases run as nobody, because root can read files whatever their mode.
 * The VirtualUsername tests need none of this and use no fixture.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "accounts/DBNames.hpp"
#include "accounts/TransferState.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "util/ValidateUsername.hpp"

#include "../files/FilesTestSupport.hpp"
#include "../support/Child.hpp"

namespace U = Orvane::Validate::Username;
namespace V = Orvane::Validate::VirtualUsername;
namespace P = Orvane::Paths;

namespace {

// A re-rooted /etc and /var/orvane with the files the rules read, and the
// process-wide caches forgotten before and after.
class UsernameRoot : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::make_unique<P::ScopedTestRoot>(dir_.path());
        // Parents come before their children in this list, since mkdir makes one level at a time
        // and its result is not checked.
        for (const char* d : {"etc", "etc/sudoers.d", "etc/sudoers.d/nested", "var", "var/orvane", "usr", "usr/local",
                              "usr/local/orvane", "usr/local/orvane/logs"})
            ::mkdir((dir_ / d).c_str(), 0755);
        FilesTest::write_plain(dir_ / "etc/passwd", "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/sh\n");
        FilesTest::write_plain(dir_ / "etc/group", "root:x:0:\nstaff:x:50:alice\n");
        FilesTest::write_plain(dir_ / "etc/aliases", "# mail aliases\nmarketing: alice\nbad name: x\n\nsales:alice\n");
        // The indented %admins line and the %wheel rule repeated in the drop-in file are there for
        // the reserved-name test. Mode 0440 keeps nobody from reading either sudoers file.
        FilesTest::write_plain(dir_ / "etc/sudoers", "root ALL=(ALL) ALL\n%wheel ALL=(ALL) ALL\n  %admins ALL=(ALL) ALL\n", 0440);
        FilesTest::write_plain(dir_ / "etc/sudoers.d/nested/ops", "%operators ALL=(ALL) NOPASSWD: ALL\n%wheel ALL=(ALL) ALL\n", 0440);
        forget();
    }
    void TearDown() override {
        forget();
        root_.reset();
    }
    // Answers remembered from another test's root would otherwise be served here. Ending the
    // transfer also matters: the scrub test starts one and leaves it running, which would loosen
    // the name rules for whatever runs next.
    static void forget() {
        U::Mode::_clear_cache();
        U::Core::_clear_reserved_cache();
        Orvane::DB::Prefix::Conf::_clear_cache();
        Overdesk::Transfers::State::end_transfer();
    }

    // Declared before root_ and therefore destroyed after it, so the directory is still there when
    // the re-rooting is undone.
    FilesTest::TempDir dir_;
    std::unique_ptr<P::ScopedTestRoot> root_;
};

}  // namespace

TEST_F(UsernameRoot, AccountNameLengthsAndCharacters) {
    // The two limits differ: an account name may have 16 characters, a system name 31. A name of
    // 17 therefore passes only the system check, and one of 32 neither.
    struct Case {
        std::string name;
        bool account;
        bool system;
    } cases[] = {
        {"a", true, true},
        {std::string(16, 'a'), true, true},
        {std::string(17, 'a'), false, true},
        {std::string(31, 'a'), false, true},
        {std::string(32, 'a'), false, false},
        {"bob_1-x", true, true},
        {"1bob", false, false},
        {"Bob", false, false},
        {"bob\n", false, false},  // anchored at the very end
        {"bo.b", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(U::is_valid(c.name), c.account) << c.name;
        EXPECT_EQ(U::is_valid_system_username(c.name), c.system) << c.name;
    }
    EXPECT_FALSE(U::is_valid(std::nullopt));
}

TEST_F(UsernameRoot, LeadingDigitsFollowTheMarkerFileLookedUpOnce) {
    EXPECT_FALSE(U::is_valid(std::string("1bob")));
    FilesTest::write_plain(dir_ / "var/orvane/allow_leading_digits_in_usernames", "");
    EXPECT_FALSE(U::is_valid(std::string("1bob"))) << "the answer is cached for the process";
    // The marker's presence is what counts, as the file is empty. The first call cached "not
    // there", so creating the file changes nothing until this call.
    U::Mode::_clear_cache();
    EXPECT_TRUE(U::is_valid(std::string("1bob")));
    EXPECT_EQ(U::scrub(std::string("123abc")), "123abc");
}

TEST_F(UsernameRoot, ScrubMakesAnAcceptableName) {
    // The third row shows the steps together: blanks trimmed, letters lowered, dot and dash
    // dropped, leaving johnsmith1984. The first row is cut from 20 letters to 16.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"abcdefghijklmnopqrst", "abcdefghijklmnop"},
        {"123abc", "abc"},
        {"  John.Smith-1984 ", "johnsmith1984"},
        {"_under", "under"},
        {"__two", "_two"},
        {"9_x", "_x"},  // digits go after the one leading "_" check
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(U::scrub(std::string(c.in)), c.out) << c.in;
    // No name in gives no name out, whereas an empty string gives an empty string.
    EXPECT_FALSE(U::scrub(std::nullopt));
    // During a transfer the dot and dash survive scrubbing.
    Overdesk::Transfers::State::start_transfer();
    EXPECT_EQ(U::scrub(std::string("John.Smith-1984")), "john.smith-1984");
    EXPECT_EQ(U::normalize(std::string("\t MiXeD \n")), "mixed");
}

TEST_F(UsernameRoot, ReservedNamesPrefixesSuffixesAndPattern) {
    const auto& names = U::list_reserved_usernames();
    for (const char* r : {"root", "postmaster", "www-data", "orvane"})
        EXPECT_TRUE(U::reserved_username_check(r)) << r;
    // From the alias file (comment and blank lines, and names with a blank, skipped).
    EXPECT_TRUE(U::reserved_username_check("marketing"));
    EXPECT_TRUE(U::reserved_username_check("sales"));
    EXPECT_EQ(std::count(names.begin(), names.end(), "bad name"), 0);
    // From "%group" rules of sudoers and of a nested drop-in file, once each.
    EXPECT_TRUE(U::reserved_username_check("wheel"));
    EXPECT_TRUE(U::reserved_username_check("admins"));
    EXPECT_TRUE(U::reserved_username_check("operators"));
    EXPECT_EQ(std::count(names.begin(), names.end(), "wheel"), 1);

    for (const std::string& p : U::reserved_username_prefixes()) EXPECT_TRUE(U::reserved_username_check(p + "x")) << p;
    for (const std::string& s : U::reserved_username_suffixes()) EXPECT_TRUE(U::reserved_username_check("x" + s)) << s;
    EXPECT_TRUE(U::reserved_username_check("tmp42"));
    EXPECT_FALSE(U::reserved_username_check("alicetmp"));
    EXPECT_FALSE(U::reserved_username_check(""));
    EXPECT_FALSE(U::reserved_username_check("Root")) << "exact, case-sensitive";
    EXPECT_EQ(U::reserved_username_prefixes().size(), 10u);
    EXPECT_EQ(U::reserved_username_suffixes().size(), 6u);
    const auto patterns = U::list_reserved_username_patterns();
    // One general pattern comes first, then one per prefix, then one per suffix, 17 in all. Index
    // 1 is thus the first prefix, anchored at the start, and the last entry is a suffix, anchored
    // at the end with its dash escaped.
    EXPECT_EQ(patterns.size(), 1u + 10u + 6u);
    EXPECT_EQ(patterns[1], "\\Aorvane");
    EXPECT_EQ(patterns.back(), "\\-bak\\z");
}

TEST_F(UsernameRoot, ADropInDirectoryThatCannotBeOpenedIsAnError) {
    ::chmod((dir_ / "etc/sudoers.d/nested").c_str(), 0);
    // The mode bits do not stop root, so the call has to run as nobody. A true result from the
    // lambda arrives here as 0.
    const int rc = FilesTest::run_as_nobody([&] {
        try {
            U::Core::sudoers_groups();
        } catch (const Orvane::PlainError& e) {
            return std::string(e.what()).find("nested") != std::string::npos;
        }
        return false;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(UsernameRoot, AnUnprivilegedCallerBuildsTheListWithoutTheUnreadableSudoers) {
    const int rc = FilesTest::run_as_nobody([] {
        // SetUp emptied the cache, so the list is built here with nobody's rights. wheel stands in
        // both sudoers files, so a count of 0 shows that neither was read, while the readable
        // alias file still contributes.
        const auto& names = U::list_reserved_usernames();
        return std::count(names.begin(), names.end(), "wheel") == 0 &&
               std::count(names.begin(), names.end(), "marketing") == 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(UsernameRoot, StrictPatternFollowsTransferModeAndTheDatabasePrefix) {
    // No main configuration: database names carry the prefix, so no "_".
    EXPECT_TRUE(U::is_strictly_valid(std::string("bob1")));
    EXPECT_FALSE(U::is_strictly_valid(std::string("bob_1")));
    EXPECT_FALSE(U::is_strictly_valid(std::string("bob.1")));
    EXPECT_FALSE(U::is_strictly_valid(std::string(17, 'b')));
    Overdesk::Transfers::State::start_transfer();
    EXPECT_TRUE(U::Mode::in_transfer_mode());
    EXPECT_TRUE(U::is_strictly_valid(std::string("bob_1")));
    EXPECT_TRUE(U::is_strictly_valid(std::string("bob.1-x")));
    Overdesk::Transfers::State::end_transfer();
    EXPECT_FALSE(U::Mode::in_transfer_mode());

    FilesTest::write_plain(dir_ / "var/orvane/orvane.conf", "database_prefix=0\n");
    // The checks above already consulted the configuration when the file did not exist, so the new
    // setting is seen only after this. It frees the underscore but not the dot, which still needs
    // a transfer.
    Orvane::DB::Prefix::Conf::_clear_cache();
    EXPECT_TRUE(U::is_strictly_valid(std::string("bob_1")));
    EXPECT_FALSE(U::is_strictly_valid(std::string("bob.1")));
}

TEST_F(UsernameRoot, ValidateOrDieNamesTheName) {
    EXPECT_TRUE(U::validate_or_die(std::string("bob")));
    try {
        U::validate_or_die(std::string("../x"));
        FAIL();
    } catch (const Orvane::Exception::InvalidUsername& e) {
        EXPECT_EQ(e.get("name"), "../x");
        EXPECT_NE(e.to_en_string().find("../x"), std::string::npos);
    }
}

TEST_F(UsernameRoot, ExistenceInTheUserAndGroupFiles) {
    EXPECT_TRUE(U::user_exists("alice"));
    EXPECT_TRUE(U::user_exists("root"));
    // The whole first field must match: alic is only the start of alice, and x:0 occurs inside
    // root's line but spans two fields.
    EXPECT_FALSE(U::user_exists("alic"));
    EXPECT_FALSE(U::user_exists("x:0"));
    EXPECT_TRUE(U::group_exists("staff"));
    EXPECT_FALSE(U::group_exists("alice")) << "a member is not a group";
    EXPECT_FALSE(U::user_exists(""));
    EXPECT_TRUE(U::user_exists_or_die("alice"));
    EXPECT_THROW(U::user_exists_or_die("nobody-here"), Orvane::Exception::UserNotFound);

    // A line longer than the read buffer cannot smuggle a name in its tail.
    FilesTest::write_plain(dir_ / "etc/passwd", std::string(70000, 'x') + "mallory:x:1:1::/:/bin/sh\n");
    EXPECT_FALSE(U::user_exists("mallory"));
}

TEST_F(UsernameRoot, AnUnreadableUserFileMeansTheNameIsTaken) {
    ::chmod((dir_ / "etc/passwd").c_str(), 0600);
    auto r = OrvaneTest::run_child_as_nobody([] {
        // Set in the child alone, so that the logged message lands in the stderr captured in r.err
        // and the parent's logging stays as it was.
        Orvane::Logger::ALWAYS_OUTPUT_TO_STDERR() = true;
        // When the file cannot be read the answer is "exists", so a name that may be in use is not
        // handed out as free.
        return U::user_exists("nobody-at-all") ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(r.err.find("nobody-at-all"), std::string::npos) << r.err;
}

// The third row is 250 + 12 = 262 characters and breaks both length limits; expecting 254 in the
// message shows that the total is checked before the local part. The 65-character local part makes
// only 77 in total, so it meets the limit of 64 alone.
TEST(VirtualUsername, RefusalsInOrder) {
    struct Case {
        std::string name;
        bool ok;
        const char* holds;
    } cases[] = {
        {"info@example.com", true, ""},
        {"", false, "Provide a user name"},
        {std::string(250, 'a') + "@example.com", false, "254"},
        {std::string(65, 'a') + "@example.com", false, "64"},
        {std::string(64, 'a') + "@example.com", true, ""},
        {"a+b@example.com", false, "“a+b”"},
        {"a..b@example.com", false, "“a..b”"},
        {"info@localhost", false, "“localhost”"},
        {"info@site.cache", false, "“site.cache”"},
        {"info", false, "“@”"},
    };
    for (const auto& c : cases) {
        try {
            V::validate_or_die(c.name);
            // Reached only when nothing was thrown, so a bad name that slips through fails here.
            EXPECT_TRUE(c.ok) << c.name;
        } catch (const Orvane::Exception::InvalidParameter& e) {
            EXPECT_FALSE(c.ok) << c.name << ": " << e.to_en_string();
            EXPECT_NE(e.to_en_string().find(c.holds), std::string::npos) << c.name << ": " << e.to_en_string();
            EXPECT_FALSE(e.has_trace()) << "validation errors carry no stack trace";
        }
        EXPECT_EQ(V::is_valid(c.name), c.ok) << c.name;
    }
    EXPECT_FALSE(V::is_valid(std::nullopt));
}

TEST(VirtualUsername, CreationIsStricterOnTheLocalPart) {
    // An existing name may hold characters that a new one may not: "!" passes the general check
    // and fails the one for creation.
    EXPECT_TRUE(V::is_valid("a!b@example.com"));
    EXPECT_FALSE(V::is_valid_for_creation("a!b@example.com"));
    EXPECT_TRUE(V::is_valid_for_creation("a.b-c_d@example.com"));
    try {
        V::validate_for_creation_or_die(std::string("a!b@example.com"));
        FAIL();
    } catch (const Orvane::Exception::InvalidParameter& e) {
        EXPECT_NE(e.to_en_string().find("“a!b”"), std::string::npos) << e.to_en_string();
    }
    EXPECT_FALSE(V::is_valid_for_creation(std::nullopt));
}
