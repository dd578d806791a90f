// The CLDR data of one locale, through ICU: plural rules, decimal format,
// list patterns, quotation marks, date formats, display names and text
// direction. One object per tag, made on first use and shared.
//
//   auto fr = Orvane::LocaleData::for_tag("fr");
//   fr->numf(1234.5, 2)                       -> "1 234,5" (narrow no-break space)
//   fr->plural_category(1.5, 1)               -> "one"
//   fr->list_and({"a", "b", "c"})             -> "a, b et c"
//
// Tags are the panel's ("en", "pt_br", "es_419", "en_GB", "ar"): a language
// and an optional region after an underscore, in any letter case. A tag whose
// language ICU has no data for gives the English data (its tag() is still
// the tag asked for).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane {

class LocaleData {
public:
    // The data for `tag`, cached per tag; safe from any thread.
    static std::shared_ptr<const LocaleData> for_tag(std::string_view tag);

    ~LocaleData();
    LocaleData(const LocaleData&) = delete;
    LocaleData& operator=(const LocaleData&) = delete;

    // The tag asked for, as given.
    const std::string& tag() const { return tag_; }
    // The ICU locale name the data comes from ("pt_BR", "en").
    const std::string& icu_name() const { return icu_name_; }

    // ---- Numbers and plurals ----
    // A number formatted with at most `max_decimal_places` fraction digits
    // (rounded half-even), with its plural category under the same
    // formatting: 1.0 with 0 places is "1" and "one" in English, 1.5 with
    // 1 place is "1.5" and "other".
    struct FormattedNumber {
        std::string text;
        std::string category;
    };
    // `decimal` is a decimal number text ("-12.5", "1e3", "12345678901234567890").
    // Throws Orvane::Exception for any other text or negative places.
    FormattedNumber format_number(std::string_view decimal, int max_decimal_places) const;
    std::string numf(double number, int max_decimal_places = 3) const;
    // True for the decimal number texts format_number takes: an optional
    // sign, digits with an optional point, and an exponent of at most three
    // digits.
    static bool is_decimal(std::string_view text);
    // The value of a text that is_decimal accepts, read the same way
    // whatever the process's C locale.
    static double decimal_value(std::string_view text);
    std::string numf(std::string_view decimal, int max_decimal_places = 3) const;

    // The plural category ("zero", "one", "two", "few", "many", "other") of
    // `number` shown with exactly `visible_fraction_digits` fraction digits.
    std::string plural_category(double number, int visible_fraction_digits = 0) const;
    // The categories this locale has, in the order zero one two few many other.
    const std::vector<std::string>& plural_categories() const { return categories_; }

    // ---- Lists and quotes ----
    std::string list_and(const std::vector<std::string>& items) const;
    std::string list_or(const std::vector<std::string>& items) const;
    // The locale's opening and closing quotation marks.
    std::pair<std::string, std::string> quotation_marks() const;

    // ---- Dates ----
    // `epoch` (seconds, fractions kept to the millisecond) in `time_zone`
    // (IANA name; "" for UTC). `format` is a named format
    // ("date_format_long", "time_format_short", "datetime_format_medium",
    // ... with short, medium, long or full) or else an ICU date pattern.
    // Throws Orvane::Exception for an unknown time zone.
    std::string datetime(double epoch, std::string_view format, std::string_view time_zone) const;
    // Seconds since the epoch of an ISO 8601 date or date-time
    // ("2026-12-31", "2026-12-31T23:59:30.5", "... Z", "... +01:00", a space
    // for the "T"); without an offset the time is UTC. nullopt for any
    // other text or an impossible date.
    static std::optional<double> parse_iso8601(std::string_view text);
    // The named formats datetime knows.
    static const std::vector<std::string>& datetime_format_names();

    // ---- Names and direction ----
    // The display name of `tag` in this locale's language, or in the tag's
    // own language when `in_own_tongue`.
    std::string display_name(std::string_view tag, bool in_own_tongue = false) const;
    // ICU's character orientation of the locale's script.
    bool is_rtl() const;

    // ---- Sizes ----
    // A byte count in 1024-based units (byte, kilobyte, ... petabyte) with
    // the locale's short unit names and at most `max_decimals` places.
    std::string format_bytes(double bytes, int max_decimals = 2) const;

    // The ICU locale name for a panel tag: "pt_br" -> "pt_BR", "es_419" ->
    // "es_419", "zh_hant" -> "zh_Hant"; "" for a tag that is not one.
    static std::string icu_name_for(std::string_view tag);

private:
    struct Impl;
    LocaleData(std::string tag, std::string icu_name);

    std::string tag_;
    std::string icu_name_;
    std::vector<std::string> categories_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Orvane
