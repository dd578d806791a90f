// Contents
//   1. Tags and ICU locale names
//   2. The per-tag cache
//   3. Numbers and plurals
//   4. Lists and quotes
//   5. Dates
//   6. Names, direction and sizes
#include "locale/LocaleData.hpp"

#include <unicode/datefmt.h>
#include <unicode/listformatter.h>
#include <unicode/locid.h>
#include <unicode/measunit.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/ulocdata.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/Exception.hpp"
#include "core/Regex.hpp"

namespace Orvane {

namespace {

namespace num = icu::number;

// Marked [[noreturn]] so callers can use it as the last statement of a failing branch. It raises
// the "InvalidParameter" kind for a caller's bad argument, while check() below raises the general
// kind for an ICU failure.
[[noreturn]] void invalid(std::string text) { throw_raw("InvalidParameter", std::move(text)); }

// toUTF8String appends to its target, so out has to start empty.
std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// The length goes in explicitly because a string_view need not end in a NUL.
icu::UnicodeString ustr(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// U_FAILURE is false for ICU's warnings, such as the one that says default data was used, so a
// locale served from fallback data passes. ICU calls that receive an already failed status do
// nothing, which lets several calls in a row share one status and a single check at the end.
void check(UErrorCode status, std::string_view what) {
    if (U_FAILURE(status)) throw_raw("Orvane::Exception", fmt::format("ICU failed to {}: {}", what, u_errorName(status)));
}

// ---------------------------------------------------------------------------
// 1. Tags and ICU locale names
// ---------------------------------------------------------------------------

// Languages ICU has data for ("en", "pt", ...).
const std::set<std::string>& available_languages() {
    // Built once, on the first call, under the language's thread-safe initialisation of statics.
    // The set folds the many locales of one language ("en_US", "en_GB") into one entry.
    static const std::set<std::string> langs = [] {
        std::set<std::string> out;
        int32_t count = 0;
        // The array belongs to ICU and must not be freed.
        const icu::Locale* all = icu::Locale::getAvailableLocales(count);
        for (int32_t i = 0; i < count; ++i) out.insert(all[i].getLanguage());
        return out;
    }();
    return langs;
}

// An empty text gives true, so callers that need content must test for it themselves. The loop
// variable is unsigned because the <cctype> functions are undefined for negative values, which
// bytes above 127 would be as plain char.
bool all_of(std::string_view s, int (*pred)(int)) {
    for (unsigned char c : s)
        if (!pred(c)) return false;
    return true;
}

}  // namespace

// Splits the tag at "_" or "-", fixes the letter case of each part by its length and joins the
// parts with "_". For example "ZH-hant-tw" gives "zh", "Hant" and "TW", so "zh_Hant_TW". Any part
// that fits no rule makes the whole result "".
std::string LocaleData::icu_name_for(std::string_view tag) {
    std::string out;
    size_t pos = 0;
    int index = 0;
    // "<=" rather than "<" gives an empty tag, or one that ends in a separator, a last empty part.
    // With "en_", pos reaches 3, which equals the size, and the empty part is then refused; with
    // "<" the tag would pass as "en".
    while (pos <= tag.size()) {
        size_t end = tag.find_first_of("_-", pos);
        if (end == std::string_view::npos) end = tag.size();
        std::string part(tag.substr(pos, end - pos));
        // The separate empty test is needed because all_of is true for an empty part.
        if (!all_of(part, [](int c) { return std::isalnum(c); }) || part.empty()) return "";
        for (auto& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (index == 0) {
            // The first part must be a language of two or three letters. A tag such as "i_default"
            // fails here, which is why for_tag gives it the English data.
            if (part.size() < 2 || part.size() > 3 || !all_of(part, [](int c) { return std::isalpha(c); })) return "";
        } else if (part.size() == 4 && all_of(part, [](int c) { return std::isalpha(c); })) {
            part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));  // script
        } else if (part.size() == 2 && all_of(part, [](int c) { return std::isalpha(c); })) {
            for (auto& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // region
        } else if (!(part.size() == 3 && all_of(part, [](int c) { return std::isdigit(c); }))) {
            return "";  // neither a script nor a region
        }
        // The post-increment is zero only for the first part, so no underscore leads the name.
        if (index++) out += '_';
        out += part;
        pos = end + 1;
    }
    return out;
}

// ---------------------------------------------------------------------------
// 2. The per-tag cache
// ---------------------------------------------------------------------------

struct LocaleData::Impl {
    // The other members are built from this locale, and format_fixed and max_formatter read it
    // again on later calls, so it is set first and stays unchanged.
    icu::Locale locale;
    std::unique_ptr<icu::PluralRules> rules;
    // Formatters for 0..kCachedPlaces fraction digits: immutable and safe to
    // share between threads.
    static constexpr int kCachedPlaces = 10;
    // The index is the number of places: max_places[2] shows 1.5 as "1.5" in English, while
    // fixed_places[2] shows it as "1.50". Each vector holds kCachedPlaces + 1 entries, because
    // zero places has one too.
    std::vector<num::LocalizedNumberFormatter> max_places;
    std::vector<num::LocalizedNumberFormatter> fixed_places;
    // ICU's list formatter keeps no per-call state, but says nothing about
    // threads: one call at a time.
    mutable std::mutex list_mutex;
    // Use both list formatters only with list_mutex held; format_list takes it.
    std::unique_ptr<icu::ListFormatter> list_and;
    std::unique_ptr<icu::ListFormatter> list_or;

    // Has to run before places is cast to size_t for the index, where a negative number would
    // become a huge one.
    static void check_places(int places) {
        if (places < 0) invalid(fmt::format("The number of decimal places “{}” is negative.", places));
    }
    // A formatter kept here is used in place: a copy would lose what ICU
    // compiled into it after its first uses.
    num::FormattedNumber format_max(std::string_view decimal, int places, UErrorCode& status) const {
        // Above kCachedPlaces the formatter is built for this one call. ICU's own failures come
        // back through status, which the caller must check; only negative places throw here.
        check_places(places);
        icu::StringPiece sp(decimal.data(), static_cast<int32_t>(decimal.size()));
        if (places <= kCachedPlaces) return max_places[static_cast<size_t>(places)].formatDecimal(sp, status);
        return max_formatter(places).formatDecimal(sp, status);
    }
    // Keeps trailing zeros, which matter for plurals: in English "1" is "one" but "1.0" is
    // "other".
    num::FormattedNumber format_fixed(std::string_view decimal, int places, UErrorCode& status) const {
        check_places(places);
        icu::StringPiece sp(decimal.data(), static_cast<int32_t>(decimal.size()));
        if (places <= kCachedPlaces) return fixed_places[static_cast<size_t>(places)].formatDecimal(sp, status);
        // The places are capped at 999 because ICU refuses a larger precision.
        return num::NumberFormatter::withLocale(locale)
            .precision(num::Precision::fixedFraction(std::min(places, 999)))
            .formatDecimal(sp, status);
    }
    // Returns a new formatter by value, so format_bytes can add a unit to it without touching the
    // cached ones.
    num::LocalizedNumberFormatter max_formatter(int places) const {
        check_places(places);
        return num::NumberFormatter::withLocale(locale).precision(num::Precision::maxFraction(std::min(places, 999)));
    }
};

// Loads everything up front, so the const methods later find impl_ filled in. A failing check
// throws, the members built so far are released, and for_tag stores nothing.
LocaleData::LocaleData(std::string tag, std::string icu_name)
    : tag_(std::move(tag)), icu_name_(std::move(icu_name)), impl_(std::make_unique<Impl>()) {
    impl_->locale = icu::Locale(icu_name_.c_str());
    UErrorCode status = U_ZERO_ERROR;
    // forLocale hands over ownership, hence the reset into a unique_ptr.
    impl_->rules.reset(icu::PluralRules::forLocale(impl_->locale, status));
    check(status, "load the plural rules of " + icu_name_);
    std::unique_ptr<icu::StringEnumeration> keywords(impl_->rules->getKeywords(status));
    check(status, "list the plural categories of " + icu_name_);
    std::set<std::string> have;
    while (const char* k = keywords->next(nullptr, status)) have.insert(k);
    // The set is in alphabetical order, so this loop puts the categories into the order the header
    // promises. A locale with "other" and "one" yields {"one", "other"}.
    for (const char* c : {"zero", "one", "two", "few", "many", "other"})
        if (have.count(c)) categories_.emplace_back(c);
    // The bound is inclusive to match the "places <= kCachedPlaces" tests in Impl; a shorter loop
    // would leave the last index out of range.
    for (int i = 0; i <= Impl::kCachedPlaces; ++i) {
        auto base = num::NumberFormatter::withLocale(impl_->locale);
        // precision() on a named object returns a changed copy, so base stays as it was for the
        // next line.
        impl_->max_places.push_back(base.precision(num::Precision::maxFraction(i)));
        impl_->fixed_places.push_back(base.precision(num::Precision::fixedFraction(i)));
    }
    impl_->list_and.reset(icu::ListFormatter::createInstance(impl_->locale, ULISTFMT_TYPE_AND, ULISTFMT_WIDTH_WIDE, status));
    check(status, "load the list patterns of " + icu_name_);
    impl_->list_or.reset(icu::ListFormatter::createInstance(impl_->locale, ULISTFMT_TYPE_OR, ULISTFMT_WIDTH_WIDE, status));
    check(status, "load the list patterns of " + icu_name_);
}

// Defined here, where Impl is complete. In the header Impl is only declared, and unique_ptr could
// not delete it there.
LocaleData::~LocaleData() = default;

// The key is the tag as given, so "pt_BR" and "pt_br" get separate objects, each answering tag()
// with its own spelling. Entries are never removed.
std::shared_ptr<const LocaleData> LocaleData::for_tag(std::string_view tag) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const LocaleData>, std::less<>> cache;
    // Held through the construction too, so two threads asking for the same new tag cannot both
    // build it. The price is that a first load makes requests for other tags wait.
    std::lock_guard lock(mutex);
    // std::less<> lets the map be searched with the string_view directly, without making a string
    // on each hit.
    if (auto it = cache.find(tag); it != cache.end()) return it->second;
    std::string name = icu_name_for(tag);
    // Only the language part is looked up: for "pt_BR" that is "pt". Without an underscore find
    // gives npos, and substr then takes the whole name.
    if (name.empty() || !available_languages().count(name.substr(0, name.find('_')))) name = "en";
    // The constructor is private, so make_shared could not reach it; a plain new inside a member
    // function can.
    std::shared_ptr<const LocaleData> data(new LocaleData(std::string(tag), name));
    cache.emplace(std::string(tag), data);
    return data;
}

// ---------------------------------------------------------------------------
// 3. Numbers and plurals
// ---------------------------------------------------------------------------

namespace {

// The result is a view into the caller's text and must not outlive it. front() needs no empty
// test, since is_decimal has already refused an empty text. The error quotes at most 64 bytes of
// the input.
std::string_view checked_decimal(std::string_view decimal) {
    if (!LocaleData::is_decimal(decimal))
        invalid(fmt::format("“{}” is not a number.", decimal.substr(0, 64)));
    if (decimal.front() == '+') decimal.remove_prefix(1);
    return decimal;
}

// fmt writes the shortest text that reads back as the same double, so 0.1 goes to ICU as "0.1" and
// not as its long binary expansion. Infinity and NaN have no decimal text and are refused first.
std::string decimal_of(double number) {
    if (!std::isfinite(number)) invalid(fmt::format("“{}” is not a finite number.", number));
    return fmt::format("{}", number);
}

}  // namespace

bool LocaleData::is_decimal(std::string_view text) {
    // The anchors make the whole text count. "12." and ".5" pass; ".", "1e" and "1e1000" do not.
    // The limit on the exponent's digits bounds how long a number a short text can ask for.
    static const Regex kDecimal(R"(\A[-+]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d{1,3})?\z)");
    return kDecimal.matches(text);
}

double LocaleData::decimal_value(std::string_view text) {
    // from_chars does not accept a leading "+", though is_decimal does.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end test refuses trailing characters, which from_chars alone would just leave unread. A
    // value beyond a double's range, such as "1e999", sets ec and throws as well.
    if (ec != std::errc() || end != text.data() + text.size())
        invalid(fmt::format("“{}” is not a number.", text.substr(0, 64)));
    return value;
}

LocaleData::FormattedNumber LocaleData::format_number(std::string_view decimal, int max_decimal_places) const {
    decimal = checked_decimal(decimal);
    UErrorCode status = U_ZERO_ERROR;
    auto formatted = impl_->format_max(decimal, max_decimal_places, status);
    check(status, "format a number");
    FormattedNumber out;
    out.text = utf8(formatted.toString(status));
    // The category is chosen from the formatted number, not from the input, so it agrees with the
    // text after rounding. In English 0.9996 with 3 places becomes "1" and so "one".
    out.category = utf8(impl_->rules->select(formatted, status));
    check(status, "choose a plural category");
    return out;
}

// Shares the path of the text overload by way of decimal_of, so both round and group alike.
std::string LocaleData::numf(double number, int max_decimal_places) const {
    return format_number(decimal_of(number), max_decimal_places).text;
}

std::string LocaleData::numf(std::string_view decimal, int max_decimal_places) const {
    return format_number(decimal, max_decimal_places).text;
}

std::string LocaleData::plural_category(double number, int visible_fraction_digits) const {
    std::string decimal = decimal_of(number);
    UErrorCode status = U_ZERO_ERROR;
    auto formatted = impl_->format_fixed(decimal, visible_fraction_digits, status);
    // No check is needed in between: if the formatting failed, select sees the failed status, and
    // the check below reports it.
    std::string category = utf8(impl_->rules->select(formatted, status));
    check(status, "choose a plural category");
    return category;
}

// ---------------------------------------------------------------------------
// 4. Lists and quotes
// ---------------------------------------------------------------------------

namespace {

// The strings are converted before the lock and after it, so the mutex covers only the ICU call.
std::string format_list(const icu::ListFormatter& formatter, std::mutex& mutex, const std::vector<std::string>& items) {
    std::vector<icu::UnicodeString> parts;
    parts.reserve(items.size());
    for (const auto& item : items) parts.push_back(ustr(item));
    icu::UnicodeString out;
    UErrorCode status = U_ZERO_ERROR;
    {
        std::lock_guard lock(mutex);
        formatter.format(parts.data(), static_cast<int32_t>(parts.size()), out, status);
    }
    check(status, "format a list");
    return utf8(out);
}

}  // namespace

std::string LocaleData::list_and(const std::vector<std::string>& items) const {
    // Both list methods pass the same mutex, so on one object an "and" list and an "or" list also
    // wait for each other.
    return format_list(*impl_->list_and, impl_->list_mutex, items);
}

std::string LocaleData::list_or(const std::vector<std::string>& items) const {
    return format_list(*impl_->list_or, impl_->list_mutex, items);
}

std::pair<std::string, std::string> LocaleData::quotation_marks() const {
    UErrorCode status = U_ZERO_ERROR;
    // The data is opened anew on each call and closed by the deleter, also when a check throws.
    std::unique_ptr<ULocaleData, decltype(&ulocdata_close)> data(ulocdata_open(icu_name_.c_str(), &status),
                                                                 &ulocdata_close);
    check(status, "load the delimiters of " + icu_name_);
    auto get = [&](ULocaleDataDelimiterType type) {
        std::array<UChar, 16> buf{};
        // The size is passed in UTF-16 units. A mark that does not fit sets an overflow error, so
        // the check throws instead of returning a cut mark.
        int32_t n = ulocdata_getDelimiter(data.get(), type, buf.data(), static_cast<int32_t>(buf.size()), &status);
        check(status, "load the quotation marks of " + icu_name_);
        return utf8(icu::UnicodeString(buf.data(), n));
    };
    std::string open = get(ULOCDATA_QUOTATION_START);
    return {open, get(ULOCDATA_QUOTATION_END)};
}

// ---------------------------------------------------------------------------
// 5. Dates
// ---------------------------------------------------------------------------

namespace {

// For DateTime the one style serves both the date half and the time half.
struct NamedFormat {
    enum Kind { Date, Time, DateTime } kind;
    icu::DateFormat::EStyle style;
};

const std::map<std::string, NamedFormat, std::less<>>& named_formats() {
    static const auto table = [] {
        std::map<std::string, NamedFormat, std::less<>> t;
        const std::pair<const char*, icu::DateFormat::EStyle> styles[] = {
            {"short", icu::DateFormat::kShort},
            {"medium", icu::DateFormat::kMedium},
            {"long", icu::DateFormat::kLong},
            {"full", icu::DateFormat::kFull},
        };
        // Each of the four styles gives three names, so the table has twelve entries.
        for (auto [name, style] : styles) {
            t[std::string("date_format_") + name] = {NamedFormat::Date, style};
            t[std::string("time_format_") + name] = {NamedFormat::Time, style};
            t[std::string("datetime_format_") + name] = {NamedFormat::DateTime, style};
        }
        return t;
    }();
    return table;
}

}  // namespace

const std::vector<std::string>& LocaleData::datetime_format_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        // The map's order makes the list sorted by name: the date_ names, then datetime_, then
        // time_.
        for (const auto& [name, _] : named_formats()) out.push_back(name);
        return out;
    }();
    return names;
}

std::optional<double> LocaleData::parse_iso8601(std::string_view text) {
    static const Regex kIso(
        R"(\A(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?)?(?:(Z)|([-+])(\d{2}):?(\d{2}))?\z)");
    auto m = kIso.search(text);
    if (!m) return std::nullopt;
    // Groups that did not take part are empty and count as 0, so "2026-12-31" means midnight. The
    // pattern allows only digits here, at most four, so stoi cannot fail.
    auto num = [&](size_t g) { return m->group(g).empty() ? 0 : std::stoi(std::string(m->group(g))); };
    std::tm tm{};
    tm.tm_year = num(1) - 1900;
    tm.tm_mon = num(2) - 1;
    tm.tm_mday = num(3);
    tm.tm_hour = num(4);
    tm.tm_min = num(5);
    tm.tm_sec = num(6);
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
        return std::nullopt;
    // timegm rewrites its argument into a normal date, so it works on a copy and the fields as
    // read remain for the comparison. 31 April comes back as 1 May, and 1 differs from 31.
    std::tm check = tm;
    time_t t = timegm(&check);
    if (check.tm_mday != tm.tm_mday) return std::nullopt;  // 31 April and the like
    double epoch = static_cast<double>(t);
    // Putting "0." in front makes the digits a fraction whatever their count: "5" gives 0.5 and
    // "050" gives 0.05.
    if (auto frac = m->group(7); !frac.empty()) epoch += decimal_value("0." + std::string(frac));
    if (!m->group(9).empty()) {
        int offset = num(10) * 3600 + num(11) * 60;
        if (num(10) > 23 || num(11) > 59) return std::nullopt;
        // The offset is how far local time is ahead of UTC, so it is taken away: 12:00+01:00 is
        // 11:00 UTC, 3600 seconds less. For "-" the double negation adds it.
        epoch -= m->group(9) == "-" ? -offset : offset;
    }
    return epoch;
}

std::string LocaleData::datetime(double epoch, std::string_view format, std::string_view time_zone) const {
    if (!std::isfinite(epoch)) invalid(fmt::format("“{}” is not a time.", epoch));
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(ustr(time_zone.empty() ? "UTC" : time_zone)));
    // For a name it does not know, ICU returns its "unknown" zone, which behaves like GMT, and not
    // null. Without this comparison a misspelt zone would silently print GMT times.
    if (!zone || *zone == icu::TimeZone::getUnknown())
        invalid(fmt::format("The time zone “{}” is not known.", time_zone.substr(0, 64)));
    std::unique_ptr<icu::DateFormat> formatter;
    UErrorCode status = U_ZERO_ERROR;
    if (auto it = named_formats().find(format); it != named_formats().end()) {
        auto [kind, style] = it->second;
        if (kind == NamedFormat::Date) formatter.reset(icu::DateFormat::createDateInstance(style, impl_->locale));
        else if (kind == NamedFormat::Time) formatter.reset(icu::DateFormat::createTimeInstance(style, impl_->locale));
        else formatter.reset(icu::DateFormat::createDateTimeInstance(style, style, impl_->locale));
    } else {
        // Whatever is not in the table is taken as a pattern, so a misspelt format name ends up
        // here too.
        formatter = std::make_unique<icu::SimpleDateFormat>(ustr(format), impl_->locale, status);
        check(status, fmt::format("use the date pattern “{}”", format.substr(0, 64)));
    }
    // The factory functions above have no status argument and signal failure by returning null.
    if (!formatter) invalid(fmt::format("The date format “{}” cannot be used.", format.substr(0, 64)));
    // The formatter takes ownership of the zone, hence release(). Until this point the unique_ptr
    // frees it if something throws.
    formatter->adoptTimeZone(zone.release());
    icu::UnicodeString out;
    // ICU counts in milliseconds. floor rounds towards the past on both sides of 1970: 1.2345 s
    // gives 1234 and -0.0005 s gives -1, where truncation would give 0.
    formatter->format(static_cast<UDate>(std::floor(epoch * 1000.0)), out);
    return utf8(out);
}

// ---------------------------------------------------------------------------
// 6. Names, direction and sizes
// ---------------------------------------------------------------------------

std::string LocaleData::display_name(std::string_view tag, bool in_own_tongue) const {
    std::string name = icu_name_for(tag);
    // A tag that is not in language form, such as "i_default", is shown as it is.
    if (name.empty()) return std::string(tag);
    icu::Locale target(name.c_str());
    icu::UnicodeString out;
    target.getDisplayName(in_own_tongue ? target : impl_->locale, out);
    return utf8(out);
}

// Follows the loaded data, so a tag that fell back to English gives false.
bool LocaleData::is_rtl() const { return impl_->locale.isRightToLeft(); }

std::string LocaleData::format_bytes(double bytes, int max_decimals) const {
    if (!std::isfinite(bytes)) invalid(fmt::format("“{}” is not a number of bytes.", bytes));
    using Unit = icu::MeasureUnit (*)();
    static const Unit units[] = {&icu::MeasureUnit::getByte,     &icu::MeasureUnit::getKilobyte,
                                 &icu::MeasureUnit::getMegabyte, &icu::MeasureUnit::getGigabyte,
                                 &icu::MeasureUnit::getTerabyte, &icu::MeasureUnit::getPetabyte};
    size_t unit = 0;
    double value = bytes;
    // Stops at the last unit, so larger counts stay in petabytes. 1536 is divided once, to 1.5
    // kilobytes. fabs lets negative counts scale the same way.
    while (unit + 1 < std::size(units) && std::fabs(value) >= 1024.0) {
        value /= 1024.0;
        ++unit;
    }
    std::string decimal = decimal_of(value);
    UErrorCode status = U_ZERO_ERROR;
    // max_formatter throws on negative places before any formatting is done.
    auto formatted = impl_->max_formatter(max_decimals)
                         .unit(units[unit]())
                         .unitWidth(UNUM_UNIT_WIDTH_SHORT)
                         .formatDecimal(icu::StringPiece(decimal.data(), static_cast<int32_t>(decimal.size())), status);
    std::string out = utf8(formatted.toString(status));
    check(status, "format a size");
    return out;
}

}  // namespace Orvane
