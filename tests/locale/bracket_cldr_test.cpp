// The locale data against ICU's own answers: plural categories (and the
// form quant picks), decimal formats, date formats in several time zones,
// list patterns, names and direction, and the per-tag cache under threads.
#include <gtest/gtest.h>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "locale/BracketNotation.hpp"

namespace {

using namespace Orvane;
using namespace Orvane::BracketNotation;
namespace num = icu::number;

// Tests of LocaleData and of bracket phrases, in two styles. Plurals, decimal formats and dates
// are compared with answers the Icu struct computes directly from ICU, while ISO 8601 parsing,
// list patterns, names, byte sizes and tag mapping are checked against literal texts. Where a
// phrase is involved, render_with compiles it and renders it with the locale data under test, so
// several tests cover the same value twice, once by a direct call and once through the notation.
// The plural tests share one table, whose category order also fixes the order of the forms they
// pass to quant.
std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// ICU's own answers, computed here from scratch.
struct Icu {
    // Compared by name with LocaleData's tag, so a test passes both spellings where they differ,
    // such as pt_br and pt_BR.
    icu::Locale locale;
    std::unique_ptr<icu::PluralRules> rules;

    explicit Icu(const char* name) : locale(name) {
        UErrorCode status = U_ZERO_ERROR;
        // forLocale hands over a heap object, which the unique_ptr then owns. A failed status is
        // only recorded as a test failure and does not stop the constructor.
        rules.reset(icu::PluralRules::forLocale(locale, status));
        EXPECT_TRUE(U_SUCCESS(status)) << name;
    }
    // The number shown with at most `max` places, and its category.
    std::pair<std::string, std::string> shown(double n, int max) const {
        UErrorCode status = U_ZERO_ERROR;
        // The category is selected from the formatted number, not from the raw double, because the
        // visible digits decide it. In English 1.0004 with at most 3 places is shown as "1" and is
        // therefore "one", although the double is not 1.
        auto f = num::NumberFormatter::withLocale(locale).precision(num::Precision::maxFraction(max)).formatDouble(n, status);
        std::string text = utf8(f.toString(status));
        std::string category = utf8(rules->select(f, status));
        EXPECT_TRUE(U_SUCCESS(status));
        return {text, category};
    }
    // The category of `n` shown with exactly `v` fraction digits.
    std::string category(double n, int v) const {
        UErrorCode status = U_ZERO_ERROR;
        // fixedFraction keeps trailing zeros, and these count in plural rules: in English 1 with
        // v=0 is "one", but with v=1 it is shown as "1.0" and becomes "other".
        auto f = num::NumberFormatter::withLocale(locale).precision(num::Precision::fixedFraction(v)).formatDouble(n, status);
        return utf8(rules->select(f, status));
    }
    std::string date(double epoch, const char* zone, icu::DateFormat::EStyle style) const {
        std::unique_ptr<icu::DateFormat> f(icu::DateFormat::createDateTimeInstance(style, style, locale));
        // The formatter takes ownership of the new zone object. Without this call it would use
        // ICU's default zone and the expected text would depend on the machine.
        f->adoptTimeZone(icu::TimeZone::createTimeZone(zone));
        icu::UnicodeString out;
        // ICU dates are milliseconds since the epoch, while the tests count in seconds.
        f->format(epoch * 1000.0, out);
        return utf8(out);
    }
    std::string pattern(double epoch, const char* zone, const char* pattern) const {
        UErrorCode status = U_ZERO_ERROR;
        icu::SimpleDateFormat f(icu::UnicodeString::fromUTF8(pattern), locale, status);
        f.adoptTimeZone(icu::TimeZone::createTimeZone(zone));
        icu::UnicodeString out;
        f.format(epoch * 1000.0, out);
        return utf8(out);
    }
};

// Renders in the plain output context, with the tag taken from the data itself. The compiled
// phrase is held in a local so that it outlives the render call. An empty zone is the default for
// phrases that show no time.
std::string render_with(const LocaleData& data, std::string_view phrase, std::vector<Value> args,
                        std::string zone = "") {
    auto compiled = compile(phrase, {});
    RenderEnv env{.data = data, .context = OutputContext::Plain, .language_tag = data.tag(), .time_zone = zone};
    return render(*compiled, env, args);
}

struct PluralLocale {
    const char* tag;
    const char* icu;
    // The order matters: it is compared as a whole with plural_categories(), and the quant test
    // generates its forms in this order, so position n must stand for category n.
    std::vector<std::string> categories;
};

const std::vector<PluralLocale>& plural_locales() {
    static const std::vector<PluralLocale> list = {
        {"en", "en", {"one", "other"}},
        {"fr", "fr", {"one", "many", "other"}},
        {"ru", "ru", {"one", "few", "many", "other"}},
        {"ar", "ar", {"zero", "one", "two", "few", "many", "other"}},
        {"pl", "pl", {"one", "few", "many", "other"}},
        {"ja", "ja", {"other"}},
    };
    return list;
}

TEST(LocaleDataPlurals, CategoriesMatchIcuForIntegersAndFractions) {
    for (const auto& loc : plural_locales()) {
        auto data = LocaleData::for_tag(loc.tag);
        Icu icu(loc.icu);
        // Checks set and order together; Japanese, for example, must report "other" alone.
        EXPECT_EQ(data->plural_categories(), loc.categories) << loc.tag;
        for (int n = 0; n <= 200; ++n) {
            EXPECT_EQ(data->plural_category(n, 0), utf8(icu.rules->select(static_cast<int32_t>(n)))) << loc.tag << " " << n;
        }
        // Each value is tried with 0, 1 and 2 visible digits, since the same number can change
        // category. 1.0 in English is "one" at 0 digits and "other" at 1 or 2.
        for (double x : {0.0, 0.5, 1.0, 1.5, 2.0, 2.25, 3.7, 5.1, 11.5, 21.3, 101.01, 1000000.0})
            for (int v : {0, 1, 2})
                EXPECT_EQ(data->plural_category(x, v), icu.category(x, v)) << loc.tag << " " << x << "/" << v;
    }
}

TEST(LocaleDataPlurals, QuantPicksTheFormOfIcusCategory) {
    for (const auto& loc : plural_locales()) {
        auto data = LocaleData::for_tag(loc.tag);
        Icu icu(loc.icu);
        // One form per category, each naming its category: "%s:one", ...
        std::string phrase = "[quant,_1";
        for (const auto& c : loc.categories) phrase += ",%s:" + c;
        // Must be built before the closing bracket is added to phrase. For English it gives
        // "[quant,_1,%s:one,%s:other,nothing]": one form more than there are categories, and that
        // extra one is the text for zero.
        std::string with_zero = phrase + ",nothing]";
        phrase += "]";
        std::vector<double> numbers;
        for (int n = 0; n <= 200; ++n) numbers.push_back(n);
        // Fractions up to three places match the maximum of 3 asked of ICU below. 1.0004 has a
        // fourth place, so it tests that rounding comes before the choice of form.
        for (double x : {0.5, 1.5, 2.25, 3.125, 21.5, 102.75, 1.0004}) numbers.push_back(x);
        for (double x : numbers) {
            auto [text, category] = icu.shown(x, 3);
            EXPECT_EQ(render_with(*data, phrase, {x}), text + ":" + category) << loc.tag << " " << x;
            // The extra form wins over the category even in Arabic, which has a "zero" category of
            // its own: 0 gives "nothing", not the "zero" form.
            std::string want_zero = x == 0 ? "nothing" : text + ":" + category;
            EXPECT_EQ(render_with(*data, with_zero, {x}), want_zero) << loc.tag << " " << x;
        }
        // Decimal places chosen by the caller: [number, places].
        for (int places : {0, 1, 2}) {
            auto [text, category] = icu.shown(1.25, places);
            // An array argument carries the number and its places, and the places affect the form
            // too. In English 1.25 at 0 places is shown as "1" and takes "one"; at 2 places it
            // stays "1.25" and takes "other".
            EXPECT_EQ(render_with(*data, phrase, {Value::array({1.25, places})}), text + ":" + category)
                << loc.tag << " places " << places;
        }
    }
}

TEST(LocaleDataPlurals, FewerFormsThanCategoriesFallBackToTheLastForm) {
    // An English phrase rendered with Russian rules: "one" takes the first
    // form, every other category the last.
    auto ru = LocaleData::for_tag("ru");
    EXPECT_EQ(render_with(*ru, "[quant,_1,file,files]", {1}), "1 file");
    // Russian puts 21 in "one" because it ends in 1 but not in 11, so the singular English form
    // appears with 21.
    EXPECT_EQ(render_with(*ru, "[quant,_1,file,files]", {21}), "21 file");
    EXPECT_EQ(render_with(*ru, "[quant,_1,file,files]", {3}), "3 files");
    EXPECT_EQ(render_with(*ru, "[quant,_1,file,files]", {5}), "5 files");
    // With all four forms given, each category has its own position: 5 is "many" and takes the
    // third, 2 is "few" and takes the second, and the fraction 1.5 is "other" and takes the
    // fourth.
    EXPECT_EQ(render_with(*ru, "[quant,_1,файл,файла,файлов,файла]", {5}), "5 файлов");
    EXPECT_EQ(render_with(*ru, "[quant,_1,файл,файла,файлов,файла]", {2}), "2 файла");
    EXPECT_EQ(render_with(*ru, "[quant,_1,файл,файла,файлов,файла]", {1.5}), "1,5 файла");
}

TEST(LocaleDataNumbers, NumfMatchesIcuInSeveralLocales) {
    const std::vector<std::pair<const char*, const char*>> tags = {
        {"en", "en"}, {"de", "de"}, {"fr", "fr"}, {"ru", "ru"}, {"ar", "ar"}, {"hi", "hi"},
        {"pt_br", "pt_BR"}, {"es_419", "es_419"}, {"ja", "ja"}, {"en_GB", "en_GB"}};
    for (auto [tag, name] : tags) {
        auto data = LocaleData::for_tag(tag);
        Icu icu(name);
        // Includes values that vanish when rounded: 0.001 at 2 places is shown as "0", and -0.5 at
        // 0 places rounds to a negative zero, for which ICU keeps the minus sign.
        for (double x : {0.0, -0.5, 1234567.891, 12.3456, 1e6, -98765.4321, 0.001})
            for (int places : {0, 1, 2, 3}) {
                EXPECT_EQ(data->numf(x, places), icu.shown(x, places).first) << tag << " " << x << "/" << places;
                EXPECT_EQ(render_with(*data, fmt::format("[numf,_1,{}]", places), {x}), icu.shown(x, places).first);
            }
    }
    // The grouping and separators themselves, so that a wrong locale choice shows.
    EXPECT_EQ(LocaleData::for_tag("de")->numf(1234567.891), "1.234.567,891");
    // Hindi groups the last three digits and then pairs, hence 12,34,567.
    EXPECT_EQ(LocaleData::for_tag("hi")->numf(1234567.891), "12,34,567.891");
    // The French group separator is U+202F, a narrow no-break space. The escape takes exactly four
    // hex digits, so the 2 after it belongs to the number.
    EXPECT_EQ(LocaleData::for_tag("fr")->numf(1234.5), "1\u202F234,5");
    EXPECT_EQ(LocaleData::for_tag("pt_br")->numf(1234.5), "1.234,5");
}

TEST(LocaleDataDates, DatetimeMatchesIcuAcrossLocalesAndTimeZones) {
    // 2026-07-15T13:45:30Z (summer time in the north) and 2027-01-01T00:00:00Z.
    const double instants[] = {1784123130, 1798761600};
    const char* zones[] = {"UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata", "Australia/Adelaide",
                           "Pacific/Chatham"};
    const std::vector<std::pair<const char*, const char*>> tags = {
        {"en", "en"}, {"fr", "fr"}, {"de", "de"}, {"ja", "ja"}, {"ar", "ar"}, {"pt_br", "pt_BR"}};
    for (auto [tag, name] : tags) {
        auto data = LocaleData::for_tag(tag);
        Icu icu(name);
        for (double t : instants)
            for (const char* zone : zones) {
                EXPECT_EQ(data->datetime(t, "datetime_format_full", zone), icu.date(t, zone, icu::DateFormat::kFull))
                    << tag << " " << zone;
                EXPECT_EQ(data->datetime(t, "datetime_format_short", zone), icu.date(t, zone, icu::DateFormat::kShort));
                // The pattern holds no comma, since commas separate arguments in the notation.
                // zzzz spells out the zone name, so a wrong zone or a missed summer time shows
                // even where the hour might look plausible.
                EXPECT_EQ(render_with(*data, "[datetime,_1,EEE d MMM y HH:mm:ss zzzz]", {t}, zone),
                          icu.pattern(t, zone, "EEE d MMM y HH:mm:ss zzzz"));
            }
    }
    auto en = LocaleData::for_tag("en");
    EXPECT_EQ(en->datetime(1784123130, "yyyy-MM-dd HH:mm", "Asia/Kolkata"), "2026-07-15 19:15");
    // In July Chatham is 12 hours 45 minutes ahead of UTC, so 13:45 becomes 02:30 on the next day.
    EXPECT_EQ(en->datetime(1784123130, "yyyy-MM-dd HH:mm", "Pacific/Chatham"), "2026-07-16 02:30");
}

TEST(LocaleDataDates, TheProcessTimeZoneChangesNothing) {
    auto en = LocaleData::for_tag("en");
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv returned. Later only the null
    // test on that pointer is used, to tell an unset variable from an empty one.
    std::string saved = old ? old : "";
    std::string utc = en->datetime(1798761600, "yyyy-MM-dd HH:mm zzz", "");
    // Kiritimati is 14 hours ahead of UTC, so a formatter that followed the process zone would
    // print 14:00 instead of 00:00. tzset makes the C library read the new value.
    setenv("TZ", "Pacific/Kiritimati", 1);
    tzset();
    EXPECT_EQ(en->datetime(1798761600, "yyyy-MM-dd HH:mm zzz", ""), utc);
    EXPECT_EQ(utc, "2027-01-01 00:00 UTC");
    // Restored for the tests that run later in the same process.
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(LocaleDataDates, Iso8601TextsBecomeEpochs) {
    struct Row {
        const char* text;
        std::optional<double> epoch;
    };
    // A text without an offset counts as UTC, and an offset is subtracted: 02:00+02:00 and
    // 19:00-0500 on the day before are the same instant. Impossible dates, hour 24, an offset of
    // 25 hours and a trailing newline all give no value. The fraction .25 is exact in binary, so
    // plain equality works.
    const std::vector<Row> rows = {
        {"2027-01-01", 1798761600},
        {"2027-01-01T00:00:00Z", 1798761600},
        {"2027-01-01 01:30", 1798767000},
        {"2027-01-01T02:00:00+02:00", 1798761600},
        {"2026-12-31T19:00:00-0500", 1798761600},
        {"2027-01-01T00:00:00.25Z", 1798761600.25},
        {"2024-02-29", 1709164800},
        {"2026-02-29", std::nullopt},
        {"2027-13-01", std::nullopt},
        {"2027-01-01T24:00", std::nullopt},
        {"2027-01-01T00:00:00+25:00", std::nullopt},
        {"2027-01-01\n", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(LocaleData::parse_iso8601(r.text), r.epoch) << r.text;
}

TEST(LocaleDataLists, ListPatternsOfThreeLanguages) {
    // Two items are tested apart from three because the patterns differ: English has a comma
    // before "and" only in the longer list.
    const std::vector<std::string> three = {"A", "B", "C"}, two = {"A", "B"};
    struct Row {
        const char* tag;
        const char* and3;
        const char* and2;
        const char* or3;
    };
    const std::vector<Row> rows = {
        {"en", "A, B, and C", "A and B", "A, B, or C"},
        {"fr", "A, B et C", "A et B", "A, B ou C"},
        {"de", "A, B und C", "A und B", "A, B oder C"},
        {"es", "A, B y C", "A y B", "A, B o C"},
    };
    for (const auto& r : rows) {
        auto data = LocaleData::for_tag(r.tag);
        EXPECT_EQ(data->list_and(three), r.and3) << r.tag;
        EXPECT_EQ(data->list_and(two), r.and2) << r.tag;
        EXPECT_EQ(data->list_or(three), r.or3) << r.tag;
        // _* passes all arguments as the items, whereas the quoted lists below receive a single
        // array through _1.
        EXPECT_EQ(render_with(*data, "[list_and,_*]", {"A", "B", "C"}), r.and3);
        EXPECT_EQ(data->list_and({"A"}), "A");
        EXPECT_EQ(data->list_and({}), "");
    }
    EXPECT_EQ(render_with(*LocaleData::for_tag("fr"), "[list_and_quoted,_1]", {Value::array({"a", "b"})}),
              "«a» et «b»");
    EXPECT_EQ(render_with(*LocaleData::for_tag("de"), "[list_or_quoted,_1]", {Value::array({"a", "b"})}),
              "„a“ oder „b“");
}

TEST(LocaleDataNames, DisplayNamesDirectionAndSizes) {
    auto en = LocaleData::for_tag("en");
    auto fr = LocaleData::for_tag("fr");
    EXPECT_EQ(en->display_name("fr"), "French");
    // The second argument asks for the name in the named language itself rather than in the
    // language of the object.
    EXPECT_EQ(en->display_name("fr", true), "français");
    EXPECT_EQ(fr->display_name("de"), "allemand");
    EXPECT_EQ(en->display_name("pt_br"), "Portuguese (Brazil)");
    // Text that is no language tag comes back unchanged.
    EXPECT_EQ(en->display_name("not a tag"), "not a tag");
    for (const char* rtl : {"ar", "he", "fa", "ur"}) EXPECT_TRUE(LocaleData::for_tag(rtl)->is_rtl()) << rtl;
    for (const char* ltr : {"en", "fr", "ja", "ru"}) EXPECT_FALSE(LocaleData::for_tag(ltr)->is_rtl()) << ltr;
    EXPECT_EQ(en->format_bytes(0), "0 byte");
    EXPECT_EQ(en->format_bytes(1023), "1,023 byte");
    // Units step by 1024, so 1023 stays in bytes and 1536 becomes 1.5 kB, written with the
    // locale's own separators.
    EXPECT_EQ(en->format_bytes(1024), "1 kB");
    EXPECT_EQ(en->format_bytes(1048576.0 * 1.25), "1.25 MB");
    // 1125899906842624 is 1024 to the fifth power, one PB. PB is the largest unit, so 2048 of them
    // stay a grouped number.
    EXPECT_EQ(en->format_bytes(1125899906842624.0 * 2048), "2,048 PB");
    EXPECT_EQ(LocaleData::for_tag("de")->format_bytes(1536), "1,5 kB");
}

TEST(LocaleDataTags, TagsMapToIcuNamesAndUnknownLanguagesToEnglish) {
    // Case and the hyphen are normalised, so PT-BR gives pt_BR. An empty name marks a tag with no
    // usable ICU form, such as a single letter, a trailing separator, a two-digit region or a
    // path.
    const std::vector<std::pair<const char*, const char*>> names = {
        {"en", "en"}, {"pt_br", "pt_BR"}, {"PT-BR", "pt_BR"}, {"es_419", "es_419"}, {"en_GB", "en_GB"},
        {"zh_hant_tw", "zh_Hant_TW"}, {"i_orvane_x", ""}, {"", ""}, {"e", ""}, {"en_", ""}, {"en_12", ""},
        {"../etc", ""}};
    for (auto [tag, name] : names) EXPECT_EQ(LocaleData::icu_name_for(tag), name) << tag;
    auto xx = LocaleData::for_tag("xx_yy");
    // The fallback changes only the ICU name; the object still reports the tag it was asked for.
    EXPECT_EQ(xx->tag(), "xx_yy");
    EXPECT_EQ(xx->icu_name(), "en");
    EXPECT_EQ(LocaleData::for_tag("i_orvane_x")->icu_name(), "en");
    EXPECT_EQ(LocaleData::for_tag("pt_br")->icu_name(), "pt_BR");
    EXPECT_EQ(LocaleData::for_tag("fr")->list_and({"a", "b"}), "a et b");
}

TEST(LocaleDataTags, OneObjectPerTagSharedSafelyBetweenThreads) {
    constexpr int kThreads = 8;
    // Both vectors have their full size before any thread starts, and each thread writes only its
    // own slot, so no lock is needed. The stored pointers also keep the locale data alive for the
    // rendering.
    std::vector<std::shared_ptr<const LocaleData>> got(kThreads);
    std::vector<std::string> rendered(kThreads);
    std::vector<std::thread> threads;
    auto phrase = compile("[quant,_1,file,files] in [list_and,_2] on [datetime,_3,yyyy-MM-dd]", {});
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // No other test here asks for nl, so the threads can meet at the first creation of the
            // object and not just at lookups of a finished one.
            got[i] = LocaleData::for_tag("nl");
            RenderEnv env{.data = *got[i], .context = OutputContext::Plain, .language_tag = "nl"};
            std::vector<Value> args{1234, Value::array({"a", "b", "c"}), 1798761600};
            // All threads render the one compiled phrase at the same time; only the last of the
            // 200 results is kept for the check.
            for (int k = 0; k < 200; ++k) rendered[i] = render(*phrase, env, args);
        });
    // The results may be read only after every thread has been joined.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        // Compares pointers, so equal contents in separate objects would fail.
        EXPECT_EQ(got[i], got[0]);
        EXPECT_EQ(rendered[i], "1.234 files in a, b en c on 2027-01-01");
    }
    EXPECT_EQ(LocaleData::for_tag("nl"), got[0]);
}

}  // namespace
