// Messages through the handle: exceptions, deferred phrases, substitutions,
// the allow-list, unknown-phrase logging and the locale values.
#include <filesystem>

#include "LocaleTestSupport.hpp"
#include "core/LocaleString.hpp"

using namespace LocaleTest;
using Orvane::Json;
using Orvane::Locale;
using Orvane::LocaleString;

namespace {

// Follows phrases from their English text, which is also their catalogue key, to what a reader
// sees, whether they pass through an Exception, a LocaleString or maketext() on a handle.
// Exceptions and deferred phrases get their handle from the installed provider, and fall back to a
// raw rendering with a logged warning when that fails. Tests that check the log take a mark first,
// so that only later messages count. This phrase has a German entry but no English one.
constexpr const char* kMissing = "The file “[_1]” is missing.";

class Messages : public LocaleFixture {
protected:
    void SetUp() override {
        LocaleFixture::SetUp();
        // No English phrase is stored here, only the _AUTO entry, so in English a phrase is
        // rendered from its own key.
        make_cdb(db("en"), {{"_AUTO", "1"}});
        // "Bad [" has an unclosed bracket in both the key and the translation, so neither can be
        // rendered as a phrase.
        make_cdb(db("de"), {{kMissing, "Die Datei „[_1]“ fehlt."},
                            {"[_1] is ORVANE's name.", "[_1] ist der Name von ORVANE."},
                            {"Bad [", "Kaputt ["}});
        // Runs before each test, which is why the deferred-phrase test can replace the provider
        // without putting it back.
        Locale::install_as_provider();
    }
};

TEST_F(Messages, AnExceptionRendersInTheUsersLanguageAndInEnglish) {
    Locale::set_user_data({{"LOCALE", "de"}});
    auto e = Orvane::Exception::create("Orvane::Exception", kMissing, {"/etc/x"});
    EXPECT_EQ(e->to_locale_string_no_id(), "Die Datei „/etc/x“ fehlt.");
    EXPECT_EQ(e->to_en_string_no_id(), "The file “/etc/x” is missing.");
    // A reader of another language gets both texts, the local one first and the English one on the
    // next line.
    EXPECT_EQ(e->to_string_no_id(), "Die Datei „/etc/x“ fehlt.\nThe file “/etc/x” is missing.");
    EXPECT_EQ(e->message()->get_language_tag(), "de");
    EXPECT_EQ(Orvane::get_string(*e, true), e->to_string_no_id());
}

// With no user data the local text is the English one, and equal texts are shown once, not on two
// lines.
TEST_F(Messages, AnEnglishUserSeesOneText) {
    auto e = Orvane::Exception::create("Orvane::Exception", kMissing, {"/etc/x"});
    EXPECT_EQ(e->to_string_no_id(), "The file “/etc/x” is missing.");
}

TEST_F(Messages, WithoutTheLocaleDatabaseAnExceptionRendersRawWithAWarning) {
    Locale::set_user_data({{"LOCALE", "de"}});
    std::filesystem::remove_all(Orvane::ConfigFiles::locale_database_root());
    size_t mark = log_mark();
    auto e = Orvane::Exception::create("Orvane::Exception", "Text [_1] and [numf,_2] [quant,_2,file,files]", {"x", "3"});
    // Raw rendering fills in [_1] and reduces [numf,_2] to the plain argument, but leaves
    // [quant,...] as written, even its _2.
    EXPECT_EQ(e->to_string_no_id(), "Text x and 3 [quant,_2,file,files]");
    std::string log = log_since(mark);
    EXPECT_TRUE(contains(log, "the locale is not available")) << log;
    EXPECT_TRUE(contains(log, "is not installed")) << log;
}

TEST_F(Messages, APhraseTheHandleCannotRenderStillGivesTheExceptionsText) {
    Locale::set_user_data({{"LOCALE", "de"}});
    size_t mark = log_mark();
    auto e = Orvane::Exception::create("Orvane::Exception", "Bad [", {});
    // The broken phrase comes back unchanged instead of raising a second error while the first is
    // being reported.
    EXPECT_EQ(e->to_en_string_no_id(), "Bad [");
    EXPECT_TRUE(contains(log_since(mark), "could not be rendered")) << log_since(mark);
}

// The text is worked out at each call and not stored: the same object gives German first and
// English once the provider has gone.
TEST_F(Messages, ADeferredPhraseRendersThroughTheHandleOrRawWithoutOne) {
    Locale::set_user_data({{"LOCALE", "de"}});
    LocaleString p(kMissing, {"/a"});
    EXPECT_EQ(p.to_string(), "Die Datei „/a“ fehlt.");
    EXPECT_EQ(p.to_en_string(), "The file “/a” is missing.");
    EXPECT_EQ(Json(p), Json("Die Datei „/a“ fehlt."));
    // Keeps the phrase and changes the arguments in a new object; p still renders with /a below.
    EXPECT_EQ(p.clone_with_args({"/b"}).to_string(), "Die Datei „/b“ fehlt.");

    Orvane::LocaleHandle::set_provider(nullptr);
    EXPECT_EQ(p.to_string(), "The file “/a” is missing.");

    // A provider that throws must not make the phrase throw. Its error text goes to the log and
    // the raw text is returned.
    Orvane::LocaleHandle::set_provider([]() -> std::shared_ptr<Orvane::LocaleHandle> {
        throw std::runtime_error("no locale here");
    });
    size_t mark = log_mark();
    EXPECT_EQ(p.to_string(), "The file “/a” is missing.");
    EXPECT_TRUE(contains(log_since(mark), "no locale here")) << log_since(mark);
}

TEST_F(Messages, AFrozenPhraseSerialisesAsItsListAndThawsBack) {
    LocaleString p(kMissing, {"/a", "2"});
    Json frozen;
    {
        // Freezing lasts as long as this object, so it needs a name: an unnamed result would be
        // destroyed before the assignment below.
        auto freeze = LocaleString::set_json_to_freeze();
        frozen = p;
    }
    // The frozen form is the class name, the phrase and then the arguments, four items here.
    // to_list() leaves out the class name and gives three.
    EXPECT_EQ(frozen, (Json{"Orvane::LocaleString", kMissing, "/a", "2"}));
    EXPECT_EQ(Json(p), Json("The file “/a” is missing."));  // the guard is gone
    EXPECT_TRUE(LocaleString::is_frozen(frozen));
    LocaleString back = LocaleString::thaw(frozen);
    EXPECT_EQ(back.to_list(), p.to_list());

    // The class name alone is not enough; a phrase must follow it.
    for (const Json& not_frozen : {Json{"Orvane::LocaleString"}, Json{"Other", "x"}, Json("text"), Json::object()})
        EXPECT_FALSE(LocaleString::is_frozen(not_frozen)) << not_frozen.dump();
    EXPECT_THROW(LocaleString::thaw(Json{"Other", "x"}), Orvane::Exception);
    EXPECT_THROW(LocaleString(""), Orvane::PlainError);
    EXPECT_EQ(p.to_list(Orvane::Context::Want::List).size(), 3u);
    EXPECT_THROW(p.to_list(Orvane::Context::Want::Scalar), Orvane::Exception::Context);
}

// A protected name is left alone even when the same word is corrected elsewhere in the text: in
// "Use ORVANE-CLI with ORVANE." only the second one changes. Variable names and paths stay as they
// are.
TEST_F(Messages, SubstitutionsCorrectTheProductNamesButNotProtectedOnes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"Welcome to OrVane.", "Welcome to Orvane."},
        {"Orvaine and ORVANE", "Orvane and Orvane"},
        {"Use ORVANE-CLI with ORVANE.", "Use ORVANE-CLI with Orvane."},
        {"WebMail Pro is not WebMail.", "WebMail Pro is not Webmail."},
        {"ORVANE_SERVER_LOCALE stays", "ORVANE_SERVER_LOCALE stays"},
        {"/usr/local/orvane/bin", "/usr/local/orvane/bin"},
        {"The Orvane Panel and Overdsek", "The Orvane and Overdesk"},
    };
    for (const auto& c : cases) EXPECT_EQ(Locale::Utils::Substitutions::substitute(c.in), c.out) << c.in;
    // The English-only corrections need an English server.
    ::setenv("ORVANE_SERVER_LOCALE", "de", 1);
    // On a German server the spelling fix for Overdsek is off, while the fix for OrVane still
    // applies.
    EXPECT_EQ(Locale::Utils::Substitutions::substitute("Overdsek"), "Overdsek");
    EXPECT_EQ(Locale::Utils::Substitutions::substitute("OrVane"), "Orvane");
    // disabled() hands out the switch itself, shared by later callers, so it has to be turned back
    // before the rendering check below.
    Locale::Utils::Substitutions::disabled() = true;
    EXPECT_EQ(Locale::Utils::Substitutions::substitute("OrVane"), "OrVane");
    Locale::Utils::Substitutions::disabled() = false;
    // Rendering substitutes.
    EXPECT_EQ(Locale::get_handle({"de"})->maketext("[_1] is ORVANE's name.", {"OrVane"}),
              "Orvane ist der Name von Orvane.");
}

TEST_F(Messages, UnknownPhrasesAreLoggedWhenTheUserAsksForIt) {
    Locale::set_user_data({{"LOCALE", "de"}, {"LOCALE_LOG_MISSING", "1"}});
    size_t mark = log_mark();
    auto h = Locale::get_handle();
    EXPECT_EQ(h->maketext("Not translated yet"), "Not translated yet");
    std::string log = log_since(mark);
    EXPECT_TRUE(contains(log, "“Not translated yet”")) << log;
    EXPECT_TRUE(contains(log, "“de”")) << log;
    // Names the catalogues in the order de, en.
    EXPECT_TRUE(contains(log, db("de") + ", " + db("en"))) << log;
    // A new mark, as the log since the old one already holds an unknown phrase. kMissing has a
    // German entry and must add none.
    mark = log_mark();
    h->maketext(kMissing, {"x"});
    EXPECT_FALSE(contains(log_since(mark), "Unknown phrase")) << log_since(mark);
}

TEST_F(Messages, TheAllowListIsTheBuiltInOnePlusTheCustomFile) {
    // One name per line. Blanks around a name are trimmed, and the empty line must not become an
    // empty entry.
    write_file(Orvane::ConfigFiles::locale_custom_allow_list_file(), "my_method\n\n  other_method \n");
    auto h = Locale::get_handle();
    const auto& allowed = *h->whitelist().allow_list;
    EXPECT_TRUE(allowed.count("my_method"));
    EXPECT_TRUE(allowed.count("other_method"));
    EXPECT_TRUE(allowed.count("quant"));
    EXPECT_FALSE(allowed.count(""));
    EXPECT_EQ(h->maketext("[numf,_1] and [output,strong,x]", {1234}), "1,234 and x");
    try {
        // get_handle is a method of the code but is not on the list, so a phrase may not call it.
        // The error has to name it.
        h->maketext("Call [get_handle,x] here");
        FAIL() << "a handle method was callable from a phrase";
    } catch (const Orvane::Exception& e) {
        EXPECT_TRUE(contains(e.to_string_no_id(), "get_handle")) << e.to_string_no_id();
        EXPECT_TRUE(contains(e.to_string_no_id(), "not allowed")) << e.to_string_no_id();
    }
}

TEST_F(Messages, TheOutputContextFollowsTheSettingOrTheErrorReporter) {
    EXPECT_EQ(Locale::get_non_singleton_handle()->output_context(), Locale::OutputContext::Plain);
    auto saved = Orvane::Carp::OUTPUT_FORMAT();
    Orvane::Carp::OUTPUT_FORMAT() = Orvane::Carp::OutputFormat::Html;
    // The output format is taken when the handle is made. It is restored straight afterwards, yet
    // this handle goes on producing HTML.
    auto html = Locale::get_non_singleton_handle();
    Orvane::Carp::OUTPUT_FORMAT() = saved;
    EXPECT_EQ(html->output_context(), Locale::OutputContext::Html);
    // The argument is escaped before it is wrapped, so the < in a<b cannot open a tag.
    EXPECT_EQ(html->maketext("[output,strong,a<b]"), "<strong>a&lt;b</strong>");
    EXPECT_EQ(html->output_orvane_error("3"), "<span class=\"orvane-error\">[ERROR in phrase at 3]</span>");
    Locale::default_output_context() = Locale::OutputContext::Ansi;
    EXPECT_EQ(Locale::get_non_singleton_handle()->output_context(), Locale::OutputContext::Ansi);
}

TEST_F(Messages, DatesAreEpochsOrValidIsoDateTimes) {
    auto h = Locale::get_handle();
    const time_t epoch = 1798761600;  // 2027-01-01T00:00:00Z
    std::string want = h->datetime(epoch, "yyyy-MM-dd HH:mm", "UTC");
    EXPECT_EQ(want, "2027-01-01 00:00");
    // All four name the same instant. 01:00 at +01:00 is 00:00 UTC, and 19:00 at -0500 on the day
    // before is 24:00, which is midnight of the new year. A string of digits is read as an epoch.
    for (const char* iso : {"2027-01-01T00:00:00Z", "2027-01-01 01:00:00+01:00", "2026-12-31T19:00-0500",
                            "1798761600"})
        EXPECT_EQ(h->datetime(iso, "yyyy-MM-dd HH:mm", "UTC"), want) << iso;
    // A date with the right shape but an impossible value, such as 30 February or hour 25, is
    // refused and not rolled over to the next valid one.
    for (const char* bad : {"2027-02-30T00:00:00Z", "2027-13-01", "yesterday", "2027-01-01T25:00:00Z", ""})
        EXPECT_THROW(h->datetime(bad, "yyyy-MM-dd", "UTC"), Orvane::Exception::InvalidParameter) << bad;
    ::setenv("TZ", "Asia/Tokyo", 1);
    // Midnight UTC is nine hours later on the clock in Tokyo.
    EXPECT_EQ(h->local_datetime(epoch, "HH:mm"), "09:00");
    EXPECT_GE(Locale::current_year(), 2026);
}

TEST_F(Messages, TheRemoteCallsAnswerOneFieldRecords) {
    Locale::set_user_data({{"LOCALE", "de"}});
    EXPECT_EQ(Locale::api2_get_user_locale(), (Json{{"locale", "de"}}));
    EXPECT_EQ(Locale::api2_get_encoding(), (Json{{"encoding", "utf-8"}}));
    // German swaps the separators: a point for thousands and a comma for decimals.
    EXPECT_EQ(Locale::api2_numf({{"number", 1234.5}, {"max_decimal_places", 1}}), (Json{{"numf", "1.234,5"}}));
    EXPECT_EQ(Locale::api2_get_html_dir_attr(), (Json{{"dir", "ltr"}}));
    EXPECT_EQ(Locale::api2_get_locale_name({{"locale", "fr"}}), (Json{{"name", "Französisch"}}));
    EXPECT_EQ(Locale::api2_get_user_locale_name(), (Json{{"name", "Deutsch"}}));
    // With true the language is named in itself, français, and not in the handle's language as in
    // Französisch above.
    EXPECT_EQ(Locale::get_handle({"de"})->get_locale_name("fr", true), "français");
}

}  // namespace
