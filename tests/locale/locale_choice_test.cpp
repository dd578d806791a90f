// Which locale a handle gets: the caller's tags, the session cookie, the
// user data, the server locale; and the user's saved locale.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "LocaleTestSupport.hpp"
#include "accounts/PwCache.hpp"

using namespace LocaleTest;
using Orvane::Locale;

namespace {

// Sets several locale sources against each other and checks which tag Locale settles on, then how
// a user's own choice is saved, refused and read back. Set-up gives each test the same seven
// one-entry catalogues, so a well-formed tag with no catalogue, such as nl, serves as the unknown
// locale. Locale keeps what it has found between calls, so the table tests call
// _reset_singleton_stash() before each row.
class TagChoice : public LocaleFixture {
protected:
    void SetUp() override {
        LocaleFixture::SetUp();
        for (const char* tag : {"de", "fr", "es", "ja", "ru", "pt_br", "ar"}) make_cdb(db(tag), {{"x", "y"}});
    }
};

// One row of sources and the tag they must give. An absent optional leaves its source unset, which
// differs from one that is set but empty: the row with "session_locale=" does set HTTP_COOKIE.
struct Row {
    const char* name;
    std::vector<std::string> caller;
    std::optional<std::string> cookie;  // HTTP_COOKIE
    Orvane::Json user;                  // user data
    std::optional<std::string> env;     // ORVANE_SERVER_LOCALE
    std::optional<std::string> conf;    // server_locale of the main configuration
    std::optional<std::string> file;    // the server-locale file
    const char* want;
};

// A malformed environment value does not hand over to the next source: with "../de" set, the
// configured ja and the file's ru are both ignored and the result is en. Caller tags behave
// differently, being dropped one by one: of "../de", "zz" and "fr", the first two fall out and fr
// wins.
TEST_F(TagChoice, TheFirstSourceThatNamesALocaleWins) {
    const Orvane::Json none = Orvane::Json::object();
    const Row rows[] = {
        {"nothing at all", {}, {}, none, {}, {}, {}, "en"},
        {"server file with its newline", {}, {}, none, {}, {}, "ru\n", "ru"},
        {"server file with blanks", {}, {}, none, {}, {}, "  ja \r\n", "ja"},
        {"configuration before the file", {}, {}, none, {}, "ja", "ru\n", "ja"},
        {"environment before the configuration", {}, {}, none, "es", "ja", "ru\n", "es"},
        {"environment with a forbidden character names none", {}, {}, none, "../de", "ja", "ru\n", "en"},
        {"LANG as an old-style name", {}, {}, {{"LANG", "spanish-utf8"}}, {}, {}, "ru", "es"},
        {"LOCALE before LANG", {}, {}, {{"LOCALE", "fr"}, {"LANG", "spanish"}}, {}, {}, {}, "fr"},
        {"cookie before LOCALE", {}, "a=1; session_locale=de; b=2", {{"LOCALE", "fr"}}, {}, {}, {}, "de"},
        {"an empty cookie is no choice", {}, "session_locale=", {{"LOCALE", "fr"}}, {}, {}, {}, "fr"},
        {"caller before everything", {"japanese"}, "session_locale=de", {{"LOCALE", "fr"}}, "es", {}, {}, "ja"},
        {"caller's region tag in capitals", {"pt-BR"}, {}, none, {}, {}, {}, "pt_br"},
        {"a variant of the base", {"en_US"}, {}, none, "de", {}, {}, "en"},
        {"invalid tags are dropped", {"../de", "zz", "fr"}, {}, none, {}, {}, {}, "fr"},
        {"a tag without a catalogue is not a locale", {}, {}, {{"LOCALE", "nl"}}, {}, {}, {}, "en"},
        {"an unknown old-style name", {}, {}, {{"LANG", "klingon"}}, {}, {}, {}, "en"},
    };
    // The rows share one process, so each must first undo the environment, files and kept state of
    // the row before it.
    for (const Row& r : rows) {
        Locale::_reset_singleton_stash();
        ::unsetenv("HTTP_COOKIE");
        ::unsetenv("ORVANE_SERVER_LOCALE");
        if (r.cookie) ::setenv("HTTP_COOKIE", r.cookie->c_str(), 1);
        if (r.env) ::setenv("ORVANE_SERVER_LOCALE", r.env->c_str(), 1);
        // Must come after HTTP_COOKIE has its value for this row, or cookies read for an earlier
        // row could decide the result.
        Orvane::Cookies::get_cookie_hashref_recache();
        // remove() only returns false for a file that does not exist, so rows that wrote nothing
        // need no check.
        std::filesystem::remove(var("orvane.conf"));
        std::filesystem::remove(Orvane::ConfigFiles::server_locale_file());
        if (r.conf) write_file(var("orvane.conf"), "server_locale=" + *r.conf + "\n");
        // Written exactly as the row gives it, so the row controls the white space: "  ja \r\n"
        // must still be read as ja.
        if (r.file) write_file(Orvane::ConfigFiles::server_locale_file(), *r.file);
        // An empty object means no user data at all. Such a row relies on the reset above having
        // dropped the data of the previous one.
        if (!r.user.empty()) Locale::set_user_data(r.user);
        EXPECT_EQ(Locale::get_handle(r.caller)->get_language_tag(), r.want) << r.name;
    }
}

// REMOTE_USER counts only under a panel application name: bob's record gives fr for three of them
// and en for the empty name. The names root, ../planted and nobody-here all end at the default.
TEST_F(TagChoice, ThePanelsRemoteUserBringsTheUsersRecordButNeverAPathOutsideTheUsers) {
    write_file(var("users/bob"), "LOCALE=fr\nRS=\n");
    // A real record one level above users/. Were the name joined to the directory unchecked, the
    // ../planted row would give de, so its en shows that the file was not used.
    write_file(var("planted"), "LOCALE=de\n");
    struct Case {
        const char* app;
        const char* remote_user;
        const char* want;
    } cases[] = {
        {"orvane", "bob", "fr"},
        {"webmail", "bob", "fr"},
        {"overdesk", "bob", "fr"},
        {"", "bob", "en"},               // not a panel application
        {"orvane", "root", "en"},        // the server's own account
        {"orvane", "../planted", "en"},  // never becomes users/../planted
        {"orvane", "nobody-here", "en"},
    };
    for (const auto& c : cases) {
        Locale::_reset_singleton_stash();
        Orvane::App::set_appname(c.app);
        ::setenv("REMOTE_USER", c.remote_user, 1);
        EXPECT_EQ(Locale::get_handle()->get_language_tag(), c.want) << c.app << " " << c.remote_user;
    }
}

// The file's value is kept after the first read, while the environment is looked at on each call.
// Rewriting the file to fr therefore still gives de, but setting the variable to ja takes effect
// at once.
TEST_F(TagChoice, TheServerLocaleFileIsReadOnce) {
    write_file(Orvane::ConfigFiles::server_locale_file(), "de\n");
    EXPECT_EQ(Locale::get_server_locale(), "de");
    write_file(Orvane::ConfigFiles::server_locale_file(), "fr\n");
    EXPECT_EQ(Locale::get_server_locale(), "de");
    ::setenv("ORVANE_SERVER_LOCALE", "ja", 1);
    EXPECT_EQ(Locale::get_server_locale(), "ja");
    ::setenv("ORVANE_SERVER_LOCALE", "ja;rm", 1);
    // A refused environment value gives no locale, not the kept de from the file.
    EXPECT_EQ(Locale::get_server_locale(), std::nullopt);
}

TEST_F(TagChoice, AnUnreadableServerLocaleFileWarnsAndTheDefaultIsUsed) {
    // Reading a directory fails even for root, whom permission bits would not stop.
    std::filesystem::create_directories(Orvane::ConfigFiles::server_locale_file());  // a directory
    size_t mark = log_mark();
    EXPECT_EQ(Locale::get_server_locale(), "en");
    EXPECT_TRUE(contains(log_since(mark), "server locale file")) << log_since(mark);
}

// With neither setting the answer is nullopt and not en, so a caller can tell that nothing was
// chosen. server_locale alone gives de, and orvane_locale wins once both are present.
TEST_F(TagChoice, TheUserPanelsLocaleComesFromItsOwnSettingFirst) {
    EXPECT_EQ(Locale::get_locale_for_user_orvane(), std::nullopt);
    write_file(var("orvane.conf"), "server_locale=de\n");
    Locale::_reset_singleton_stash();
    EXPECT_EQ(Locale::get_locale_for_user_orvane(), "de");
    write_file(var("orvane.conf"), "server_locale=de\norvane_locale=fr\n");
    Locale::_reset_singleton_stash();
    EXPECT_EQ(Locale::get_locale_for_user_orvane(), "fr");
}

TEST_F(TagChoice, AKnownLocaleIsSavedForTheUserAndAnUnknownOneRefused) {
    EXPECT_EQ(Locale::get_user_locale(), std::nullopt);
    Locale::set_user_locale("German");
    // The language was given by its English name, but the file holds the tag and a newline.
    EXPECT_EQ(OrvaneTest::slurp(Orvane::ConfigFiles::user_locale_file("root")), "de\n");
    EXPECT_EQ(Locale::get_user_locale(), "de");
    // Drops what is held in memory, so the next answer has to come from disk.
    Locale::_reset_singleton_stash();
    EXPECT_EQ(Locale::get_user_locale(), "de");  // from the saved file
    try {
        Locale::set_user_locale("../../etc/x");
        // Reached only if nothing was thrown. The try block is used instead of EXPECT_THROW
        // because the message text is compared too.
        FAIL() << "an invalid locale was saved";
    } catch (const Orvane::Exception& e) {
        EXPECT_EQ(e.to_string_no_id(), "“../../etc/x” is not a known locale.");
    }
    EXPECT_THROW(Locale::set_user_locale("nl"), Orvane::Exception);  // no catalogue
    // Neither refused call has disturbed the earlier choice.
    EXPECT_EQ(Locale::get_user_locale(), "de");
}

TEST_F(TagChoice, AnUnprivilegedUserReadsItsOwnSavedLocaleButCannotSaveOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    auto name = Orvane::PwCache::getusername(65534);
    if (!name) GTEST_SKIP() << "uid 65534 has no name here";
    write_file(Orvane::ConfigFiles::user_locale_file(*name), "fr\n");
    ::chmod(tmp.path().c_str(), 0755);
    // The privileges are dropped in a child because a root process that calls setuid() cannot take
    // them back. The child reports through its output and exit code, and the parent makes the
    // assertions.
    auto r = OrvaneTest::run_child([&] {
        // The group goes first, since setgid() would be refused once the user id is no longer
        // root. Exit code 2 tells a failed drop from a wrong locale.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
        fresh_logger();
        std::string out = Locale::get_user_locale().value_or("none");
        try {
            Locale::set_user_locale("de");
            out += "|saved";
        } catch (const Orvane::Exception&) {
            out += "|refused";
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.out, "fr|refused");
    EXPECT_EQ(OrvaneTest::slurp(Orvane::ConfigFiles::user_locale_file(*name)), "fr\n");
}

// en, en_us and i_default are valid without a catalogue from the set-up, and case does not matter.
// Any other tag needs a catalogue and a clean form: "de/../fr" is refused although both its ends
// are valid, and so is the file name "de.cdb".
TEST_F(TagChoice, ValidLocalesAreTheBaseTagsAndTheCompiledCatalogues) {
    struct Case {
        const char* tag;
        bool valid;
    } cases[] = {{"en", true},  {"en_us", true},     {"i_default", true}, {"EN_US", true}, {"de", true},
                 {"pt_br", true}, {"nl", false},     {"", false},         {"../de", false}, {"de/../fr", false},
                 {"de.cdb", false}, {"d", false},    {"toolongtag", false}};
    for (const auto& c : cases) EXPECT_EQ(Locale::orvane_is_valid_locale(c.tag), c.valid) << c.tag;
    // The seven catalogues plus en, in sorted order. en_us and i_default are valid but not listed.
    EXPECT_EQ(Locale::list_available_locales(),
              (std::vector<std::string>{"ar", "de", "en", "es", "fr", "ja", "pt_br", "ru"}));
    EXPECT_TRUE(Locale::tag_is_default_locale("i_default"));
    EXPECT_FALSE(Locale::tag_is_default_locale("de"));
}

TEST_F(TagChoice, DirectionComesFromTheOrientationTable) {
    // A fixed count: adding or removing a table entry means changing it here.
    EXPECT_EQ(Locale::orientation_table().size(), 43u);
    EXPECT_TRUE(Locale::get_handle({"ar"})->is_rtl());
    EXPECT_FALSE(Locale::get_handle({"de"})->is_rtl());
    EXPECT_EQ(Locale::orientation("xx"), Locale::LTR);  // unknown: left to right
    for (const auto& r : Locale::get_locales())
        EXPECT_EQ(r.direction, r.locale == "ar" ? "rtl" : "ltr") << r.locale;
    // The call below takes no locale, so its answer follows the user data.
    Locale::set_user_data({{"LOCALE", "ar"}});
    EXPECT_EQ(Locale::api2_get_html_dir_attr(), (Orvane::Json{{"dir", "rtl"}}));
}

}  // namespace
