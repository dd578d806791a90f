// The bracket methods. Each gets its call (arguments, locale data, output
// context) and returns its text; a failure throws and the renderer names the
// phrase and the method.
//
// Contents
//   1. Argument helpers (numbers, dates, item lists, attributes)
//   2. Numbers and plurals: numf, quant, numerate, format_bytes, convert
//   3. Choices: boolean, is_defined, is_future
//   4. Lists: list_and, list_or, their quoted forms, join
//   5. Dates: datetime
//   6. Markup: output and the output_* family
//   7. Others: comment, asis
//   8. The table
#include "locale/BracketMethods.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "core/Regex.hpp"
#include "core/Text.hpp"

namespace Orvane::BracketNotation::detail {

namespace {

// Being noreturn lets functions such as decimal and epoch_of end in a call to it without a return
// statement after it.
[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

std::string shown(std::string_view text) { return bounded_phrase(text); }

// ---------------------------------------------------------------------------
// 1. Argument helpers
// ---------------------------------------------------------------------------

// A number argument as a decimal text for the locale's formatter.
std::string decimal(const Value& v) {
    switch (v.type()) {
        case Json::value_t::number_integer: return fmt::format("{}", v.get<int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("{}", v.get<uint64_t>());
        case Json::value_t::number_float: {
            double d = v.get<double>();
            if (!std::isfinite(d)) fail(fmt::format("“{}” is not a finite number.", d));
            // fmt's default form is the shortest text that reads back as the same double, so 0.1
            // gives "0.1" rather than a long tail of digits.
            return fmt::format("{}", d);
        }
        case Json::value_t::string: {
            // A text is only trimmed here, not checked: " 12 " becomes "12", "abc" passes
            // unchanged and a blank text becomes empty. A caller that needs a real number goes
            // through number_of, which tests the result with is_decimal.
            std::string s = v.get<std::string>();
            auto b = s.find_first_not_of(" \t\n");
            auto e = s.find_last_not_of(" \t\n");
            return b == std::string::npos ? "" : s.substr(b, e - b + 1);
        }
        case Json::value_t::null: fail("No number was given.");
        default: fail(fmt::format("“{}” is not a number.", shown(value_text(v))));
    }
}

double number_of(const Value& v) {
    // A double holds integers exactly only up to 2^53, so larger ones may be rounded here. decimal
    // keeps all their digits, which is why formatting starts from its text and this value serves
    // comparisons and arithmetic.
    if (v.is_number()) return v.get<double>();
    std::string d = decimal(v);
    if (!LocaleData::is_decimal(d)) fail(fmt::format("“{}” is not a number.", shown(d)));
    return LocaleData::decimal_value(d);
}

// A count of decimal places; `fallback` when the argument is absent or empty.
int places_of(const Call& c, size_t i, int fallback) {
    if (i >= c.size()) return fallback;
    Value v = c.value(i);
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return fallback;
    double d = number_of(v);
    // The range is tested before the cast because converting an out-of-range double to int is
    // undefined. A value such as 2.0 passes and gives 2, while 2.5, -1 and 21 throw.
    if (d < 0 || d > 20 || d != std::floor(d))
        fail(fmt::format("“{}” is not a number of decimal places (0 to 20).", shown(value_text(v))));
    return static_cast<int>(d);
}

// Seconds since the epoch from a number, a numeric text or an ISO 8601 text.
double epoch_of(const Value& v) {
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) fail(fmt::format("“{}” is not a date.", shown(value_text(v))));
    const std::string& s = v.get_ref<const std::string&>();
    // The numeric reading is tried first, so a text of digits alone means seconds and is not read
    // as a calendar date.
    if (LocaleData::is_decimal(s)) return LocaleData::decimal_value(s);
    if (auto epoch = LocaleData::parse_iso8601(s)) return *epoch;
    fail(fmt::format("“{}” is not a date.", shown(s)));
}

// Every item of the arguments from `from` on, lists flattened.
void flatten(const Value& v, std::vector<std::string>& out) {
    // Recursion keeps the order at every depth: "a", ["b", ["c"]] comes out as a, b, c. An empty
    // array adds nothing, and an object is one item, not a list.
    if (v.is_array()) {
        for (const auto& item : v) flatten(item, out);
    } else {
        out.push_back(value_text(v));
    }
}

std::vector<std::string> items_of(const Call& c, size_t from) {
    std::vector<std::string> out;
    for (size_t i = from; i < c.size(); ++i) flatten(c.value(i), out);
    return out;
}

bool is_html(const Call& c) { return c.env.context == OutputContext::Html; }

// Attributes whose value the browser follows as an address.
bool is_address_attribute(std::string_view name) {
    std::string lower(name);
    // The cast to unsigned char is required: std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes. Lowering the name makes "HREF" match as "href"
    // does.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* a : {"href", "src", "action", "formaction", "poster", "cite", "background", "xlink:href"})
        if (lower == a) return true;
    return false;
}

void check_address(std::string_view address) {
    if (!is_safe_address(address))
        fail(fmt::format("The address “{}” uses a scheme that is not allowed.", shown(address)));
}

// ` name="value"` for every attribute argument from `from` on: pairs of
// name and value, or one JSON object.
std::string attributes_of(const Call& c, size_t from) {
    // Names go into the tag without escaping, so this anchored pattern is what keeps spaces,
    // quotes and angle brackets out of them; values are escaped instead.
    static const Regex kName(R"(\A[A-Za-z_:][-A-Za-z0-9_:.]*\z)");
    std::vector<std::pair<std::string, std::string>> attrs;
    // Objects and pairs may be mixed: "id", "x", {"title": "y"} gives ` id="x" title="y"`. An
    // object takes one argument, while a name also consumes the next one through ++i, so a name in
    // last place throws.
    for (size_t i = from; i < c.size(); ++i) {
        Value v = c.value(i);
        if (v.is_object()) {
            for (const auto& [k, val] : v.items()) attrs.emplace_back(k, value_text(val));
            continue;
        }
        std::string name = value_text(v);
        if (i + 1 >= c.size()) fail(fmt::format("The attribute “{}” has no value.", shown(name)));
        attrs.emplace_back(std::move(name), c.text(++i));
    }
    std::string out;
    for (const auto& [name, value] : attrs) {
        if (!kName.matches(name)) fail(fmt::format("“{}” is not an attribute name.", shown(name)));
        // The check sees the value before escaping, as the address was given, and one refused
        // address makes the whole call throw instead of dropping the attribute.
        if (is_address_attribute(name)) check_address(value);
        out += fmt::format(" {}=\"{}\"", name, escape_html(value));
    }
    return out;
}

// ---------------------------------------------------------------------------
// 2. Numbers and plurals
// ---------------------------------------------------------------------------

std::string m_numf(const Call& c) {
    return c.env.data.format_number(decimal(c.value(0)), places_of(c, 1, 3)).text;
}

// The form that the plural rules choose for the number in argument 0 among
// the forms from argument 1 on.
struct Choice {
    // The chosen text as written in the phrase, with any "%s" still in it; m_quant fills that in.
    std::string form;
    std::string number;  // formatted
    // True when the form came from the extra slot for zero, which m_quant returns without adding
    // the number.
    bool zero_form = false;
};

// Shared by m_quant and m_numerate. Argument 0 is either the number or an array of the number and
// its decimal places, so [2.5, 1] formats 2.5 with one place; a missing or null second item leaves
// the default of 3.
Choice choose_form(const Call& c) {
    Value n = c.value(0);
    int places = 3;
    if (n.is_array()) {
        if (n.empty()) fail("No number was given.");
        if (n.size() > 1 && !n[1].is_null()) {
            double d = number_of(n[1]);
            if (d < 0 || d > 20 || d != std::floor(d))
                fail(fmt::format("“{}” is not a number of decimal places (0 to 20).", shown(value_text(n[1]))));
            places = static_cast<int>(d);
        }
        // The first item lives inside n, so it is copied out before n is overwritten. This comes
        // last because the places are read from the same array.
        n = Value(n[0]);
    }
    std::vector<std::string> forms;
    for (size_t i = 1; i < c.size(); ++i) forms.push_back(c.text(i));
    if (forms.empty()) fail("No plural forms were given.");
    auto formatted = c.env.data.format_number(decimal(n), places);
    const auto& categories = c.env.data.plural_categories();
    // One form more than the locale has categories serves as the form for zero. With two
    // categories and the forms "file", "files", "no files", the number 0 takes forms[2], "no
    // files". With only "file" and "files", 0 follows the plural rules like any other number.
    if (forms.size() > categories.size() && number_of(n) == 0)
        return {forms[categories.size()], formatted.text, true};
    // The subtraction of 1 below needs this to be at least 1. The check for empty forms covers one
    // side; the other relies on the locale naming at least one plural category.
    size_t regular = std::min(forms.size(), categories.size());
    // The category comes from the formatted number, and its place in the locale's list is the
    // index of the form. With too few forms the last regular one is used: a single form and pos 1
    // give min(1, 0) = 0. A category not in the list gives pos equal to the list's size and ends
    // at the last regular form too.
    auto pos = static_cast<size_t>(std::find(categories.begin(), categories.end(), formatted.category) - categories.begin());
    return {forms[std::min(pos, regular - 1)], formatted.text, false};
}

std::string m_quant(const Call& c) {
    Choice choice = choose_form(c);
    if (choice.zero_form) return choice.form;
    const std::string& form = choice.form;
    // Without a placeholder the number goes in front: 3 with "file" and "files" gives "3 files"
    // where the rules choose the second form.
    if (form.find("%s") == std::string::npos) return choice.number + " " + form;
    std::string out;
    // Copies the stretch before each "%s", then the number, and continues after the placeholder,
    // so inserted text is never scanned again. For "a %s b" the first turn finds at = 2, writes "a
    // " and the number and sets pos to 4; the second finds nothing, writes " b" and stops.
    for (size_t pos = 0;;) {
        size_t at = form.find("%s", pos);
        out.append(form, pos, at == std::string::npos ? std::string::npos : at - pos);
        if (at == std::string::npos) break;
        out += choice.number;
        pos = at + 2;
    }
    return out;
}

// Gives the form alone: the number is not added and a "%s" in the form is left as it is.
std::string m_numerate(const Call& c) { return choose_form(c).form; }

std::string m_format_bytes(const Call& c) {
    return c.env.data.format_bytes(number_of(c.value(0)), places_of(c, 1, 2));
}

// One row of the unit table. Two units can be converted into each other only if their dimensions
// are equal.
struct Unit {
    const char* dimension;
    double factor;  // to the dimension's base unit
};

const std::map<std::string, Unit, std::less<>>& units() {
    // Keys are case-sensitive, so "KB" is found and "kb" is not. The data units step by 1024.
    // Temperatures have factor 0 because their scales differ by an offset as well as a factor;
    // m_convert must send them through kelvin, since dividing by that 0 would give no usable
    // result.
    static const std::map<std::string, Unit, std::less<>> table = {
        {"mm", {"length", 0.001}},    {"cm", {"length", 0.01}},     {"m", {"length", 1}},
        {"km", {"length", 1000}},     {"in", {"length", 0.0254}},   {"ft", {"length", 0.3048}},
        {"yd", {"length", 0.9144}},   {"mi", {"length", 1609.344}}, {"g", {"mass", 0.001}},
        {"kg", {"mass", 1}},          {"oz", {"mass", 0.028349523125}}, {"lb", {"mass", 0.45359237}},
        {"s", {"time", 1}},           {"min", {"time", 60}},        {"h", {"time", 3600}},
        {"d", {"time", 86400}},       {"B", {"data", 1}},           {"KB", {"data", 1024.0}},
        {"MB", {"data", 1048576.0}},  {"GB", {"data", 1073741824.0}}, {"TB", {"data", 1099511627776.0}},
        {"C", {"temperature", 0}},    {"F", {"temperature", 0}},    {"K", {"temperature", 0}},
    };
    return table;
}

// Kelvin is the common middle step, so each scale needs one formula in each direction instead of
// one for every pair. 212 F gives (212 - 32) * 5 / 9 + 273.15 = 373.15. The multiplication by a
// double comes first, which keeps 5 / 9 from being an integer division.
double to_kelvin(double v, std::string_view unit) {
    if (unit == "C") return v + 273.15;
    if (unit == "F") return (v - 32) * 5 / 9 + 273.15;
    return v;
}

// The inverse of to_kelvin: 373.15 to "F" gives 100 * 9 / 5 + 32 = 212. "K" needs no change and
// falls through in both functions.
double from_kelvin(double v, std::string_view unit) {
    if (unit == "C") return v - 273.15;
    if (unit == "F") return (v - 273.15) * 9 / 5 + 32;
    return v;
}

std::string m_convert(const Call& c) {
    double v = number_of(c.value(0));
    std::string from = c.text(1), to = c.text(2);
    auto f = units().find(from), t = units().find(to);
    // Both lookups must be checked before the dimensions are compared, because an end iterator may
    // not be dereferenced.
    if (f == units().end()) fail(fmt::format("“{}” is not a unit.", shown(from)));
    if (t == units().end()) fail(fmt::format("“{}” is not a unit.", shown(to)));
    // Wrapping one side in a string_view compares the characters; two const char pointers would
    // compare addresses.
    if (std::string_view(f->second.dimension) != t->second.dimension)
        fail(fmt::format("“{}” cannot be converted to “{}”.", shown(from), shown(to)));
    // Other dimensions go through the base unit: 5 ft to in is 5 * 0.3048 / 0.0254 = 60.
    double result = std::string_view(f->second.dimension) == "temperature" ? from_kelvin(to_kelvin(v, from), to)
                                                                            : v * f->second.factor / t->second.factor;
    return c.env.data.numf(result, places_of(c, 3, 3));
}

// ---------------------------------------------------------------------------
// 3. Choices
// ---------------------------------------------------------------------------

std::string m_boolean(const Call& c) {
    Value v = c.value(0);
    // The fourth argument is the text for null and applies only if it is present; otherwise null
    // goes through Text::truthy like other values.
    if (v.is_null() && c.size() > 3) return c.text(3);
    return Text::truthy(v) ? c.text(1) : c.text(2);
}

std::string m_is_defined(const Call& c) {
    Value v = c.value(0);
    // Null is tested before truthiness, so the optional fourth argument is reached only by values
    // that are defined but false. The order of arguments is value, defined, undefined, defined but
    // false.
    if (v.is_null()) return c.text(2);
    if (c.size() > 3 && !Text::truthy(v)) return c.text(3);
    return c.text(1);
}

double now_of(const Call& c) {
    // A time set in the environment takes the place of the system clock, so a rendering can be
    // repeated with the same result.
    if (c.env.now) return *c.env.now;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The comparison is strict: a moment equal to now is not in the future and gives argument 2.
std::string m_is_future(const Call& c) { return epoch_of(c.value(0)) > now_of(c) ? c.text(1) : c.text(2); }

// ---------------------------------------------------------------------------
// 4. Lists
// ---------------------------------------------------------------------------

std::vector<std::string> quoted(const Call& c, std::vector<std::string> items) {
    // Quoting happens on the single items before the locale joins them, so its commas and
    // conjunctions stay outside the marks. The items are a by-value copy and can be changed in
    // place.
    auto [open, close] = c.env.data.quotation_marks();
    for (auto& item : items) item = open + item + close;
    return items;
}

std::string m_list_and(const Call& c) { return c.env.data.list_and(items_of(c, 0)); }
std::string m_list_or(const Call& c) { return c.env.data.list_or(items_of(c, 0)); }
std::string m_list_and_quoted(const Call& c) { return c.env.data.list_and(quoted(c, items_of(c, 0))); }
std::string m_list_or_quoted(const Call& c) { return c.env.data.list_or(quoted(c, items_of(c, 0))); }
// Argument 0 is the separator and the items start at 1: "-", ["a", "b"], "c" gives "a-b-c".
std::string m_join(const Call& c) { return Text::join(items_of(c, 1), c.text(0)); }

// ---------------------------------------------------------------------------
// 5. Dates
// ---------------------------------------------------------------------------

std::string m_datetime(const Call& c) {
    // The date is resolved first, so a bad one throws before the format or zone is looked at. An
    // empty format falls back to the long date, and an empty zone to the zone of the environment.
    double epoch = epoch_of(c.value(0));
    std::string format = c.text(1);
    if (format.empty()) format = "date_format_long";
    std::string zone = c.text(2);
    if (zone.empty()) zone = c.env.time_zone;
    return c.env.data.datetime(epoch, format, zone);
}

// ---------------------------------------------------------------------------
// 6. Markup
// ---------------------------------------------------------------------------

constexpr const char* kAnsiReset = "\x1b[0m";

// The text of argument 0 as an element: the text alone in Plain context,
// within `ansi` codes in Ansi context, and in the element with the
// attributes from `attrs_from` (plus `extra`) in Html context.
std::string element(const Call& c, std::string_view tag, const char* ansi, size_t attrs_from, std::string extra = "") {
    // Attributes are read only for Html, so a wrong attribute name or a refused address throws
    // there and goes unnoticed in Plain and Ansi. `extra` is inserted as it stands, so the caller
    // must escape its values beforehand.
    std::string text = c.text(0);
    switch (c.env.context) {
        case OutputContext::Plain: return text;
        case OutputContext::Ansi: return ansi ? std::string(ansi) + text + kAnsiReset : text;
        case OutputContext::Html: break;
    }
    return fmt::format("<{}{}{}>{}</{}>", tag, extra, attributes_of(c, attrs_from), escape_html(text), tag);
}

std::string m_output_strong(const Call& c) { return element(c, "strong", "\x1b[1m", 1); }
std::string m_output_em(const Call& c) { return element(c, "em", "\x1b[3m", 1); }
std::string m_output_underline(const Call& c) { return element(c, "u", "\x1b[4m", 1); }
// A null `ansi` means that the style has no terminal code here, and Ansi context then gives the
// bare text.
std::string m_output_sup(const Call& c) { return element(c, "sup", nullptr, 1); }
std::string m_output_sub(const Call& c) { return element(c, "sub", nullptr, 1); }
std::string m_output_attr(const Call& c) { return element(c, "span", nullptr, 1); }
std::string m_output_inline(const Call& c) { return element(c, "span", nullptr, 1); }
std::string m_output_block(const Call& c) { return element(c, "div", nullptr, 1); }

std::string m_output_class(const Call& c) {
    if (!is_html(c)) return c.text(0);
    // The class names may come as separate arguments, as arrays or both: "a", ["b", "c"] gives
    // class="a b c". They are escaped after joining, as one attribute value.
    std::vector<std::string> classes = items_of(c, 1);
    return fmt::format("<span class=\"{}\">{}</span>", escape_html(Text::join(classes, " ")), escape_html(c.text(0)));
}

// Abbreviations: the full text as the title ("acronym" is obsolete in HTML,
// so both give <abbr>); outside HTML "short (full)".
std::string m_output_abbr(const Call& c) {
    std::string full = c.text(1);
    if (!is_html(c)) return full.empty() ? c.text(0) : c.text(0) + " (" + full + ")";
    // The title is escaped here because element does not escape `extra`. Further attributes start
    // at 2, since argument 1 is already used as the title.
    return element(c, "abbr", nullptr, 2, fmt::format(" title=\"{}\"", escape_html(full)));
}

std::string m_output_img(const Call& c) {
    std::string src = c.text(0), alt = c.text(1);
    // Checked before the context is considered, so a refused address throws in plain text as well
    // as in Html. m_output_url does the same.
    check_address(src);
    if (!is_html(c)) return alt.empty() ? src : alt;
    return fmt::format("<img src=\"{}\" alt=\"{}\"{} />", escape_html(src), escape_html(alt), attributes_of(c, 2));
}

std::string m_output_url(const Call& c) {
    std::string address = c.text(0), text = c.text(1);
    check_address(address);
    // The address is shown once if there is no text or the text repeats it; otherwise the result
    // is "text (address)".
    if (!is_html(c)) return text.empty() || text == address ? address : text + " (" + address + ")";
    return fmt::format("<a href=\"{}\"{}>{}</a>", escape_html(address), attributes_of(c, 2),
                       escape_html(text.empty() ? address : text));
}

std::string utf8_of(uint32_t cp) {
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    // This ICU macro writes one to four bytes and does not check its input, so the caller must
    // pass a valid code point. m_output_chr tests the range first, and U8_MAX_LENGTH is room
    // enough for any valid one.
    U8_APPEND_UNSAFE(buf, n, cp);
    return std::string(buf, static_cast<size_t>(n));
}

// A character by its code point (a number or a text of digits), or a text
// taken as it is.
std::string m_output_chr(const Call& c) {
    Value v = c.value(0);
    std::string ch;
    // Seven digits are enough for the highest code point, 1114111. A longer run of digits, or one
    // with a sign or a point, is taken as literal text.
    static const Regex kDigits(R"(\A\d{1,7}\z)");
    if (v.is_number() || (v.is_string() && kDigits.matches(v.get_ref<const std::string&>()))) {
        double d = number_of(v);
        // Surrogates (0xD800 to 0xDFFF) are refused because they are not characters and have no
        // valid UTF-8 form. Zero and fractions throw too, so the cast below receives only whole
        // numbers in range.
        if (d < 1 || d > 0x10FFFF || d != std::floor(d) || (d >= 0xD800 && d <= 0xDFFF))
            fail(fmt::format("“{}” is not a character code.", shown(value_text(v))));
        ch = utf8_of(static_cast<uint32_t>(d));
    } else {
        ch = value_text(v);
    }
    // Escaping comes after decoding, so code 60 gives "&lt;" in Html and "<" elsewhere.
    return is_html(c) ? escape_html(ch) : ch;
}

std::string m_output_amp(const Call& c) { return is_html(c) ? "&amp;" : "&"; }
std::string m_output_nbsp(const Call& c) { return is_html(c) ? "&nbsp;" : "\u00A0"; }
std::string m_output_asis(const Call& c) { return is_html(c) ? escape_html(c.text(0)) : c.text(0); }

// "[output,strong,text]" is "[output_strong,text]"; an output function that
// does not exist gives the text.
std::string m_output(const Call& c) {
    // The prefix limits this dispatch to the output_* family: "strong" can reach only
    // output_strong, and a name such as "join" looks for output_join, finds nothing and gives the
    // text.
    std::string name = "output_" + c.text(0);
    auto it = methods().find(name);
    if (it == methods().end()) return c.text(1);
    // The composed name is checked on its own, since permission for "output" does not include the
    // method it leads to.
    if (!c.allowed(name)) fail(fmt::format("The method “{}” is not allowed.", shown(name)));
    // The copy leaves the caller's shift alone. Raising it by one hides the function name: in
    // "[output,strong,text]" argument 0 is "strong" here and "text" for m_output_strong, which
    // therefore needs no knowledge of the longer form.
    Call inner = c;
    inner.shift = c.shift + 1;
    return it->second.fn(inner);
}

// ---------------------------------------------------------------------------
// 7. Others
// ---------------------------------------------------------------------------

std::string m_comment(const Call&) { return ""; }

// Puts back the commas at which the arguments were divided: the raw arguments "a" and "b" return
// as "a,b", and an empty argument keeps its comma. No arguments give an empty text.
std::string m_asis(const Call& c) {
    std::string out;
    for (size_t i = 0; i < c.size(); ++i) {
        if (i) out += ',';
        out += c.raw(i);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// 8. The table
// ---------------------------------------------------------------------------

const std::map<std::string, Method, std::less<>>& methods() {
    // Built on the first call and kept until the program ends, so iterators and references into it
    // stay valid. m_output searches the same table, so an entry whose name starts with "output_"
    // can be called by its full name and through "[output,...]" alike.
    static const std::map<std::string, Method, std::less<>> table = {
        {"asis", {&m_asis}},
        {"boolean", {&m_boolean}},
        {"comment", {&m_comment}},
        {"convert", {&m_convert}},
        {"datetime", {&m_datetime}},
        {"format_bytes", {&m_format_bytes}},
        {"is_defined", {&m_is_defined}},
        {"is_future", {&m_is_future}},
        {"join", {&m_join}},
        {"list_and", {&m_list_and}},
        {"list_and_quoted", {&m_list_and_quoted}},
        {"list_or", {&m_list_or}},
        {"list_or_quoted", {&m_list_or_quoted}},
        {"numerate", {&m_numerate}},
        {"numf", {&m_numf}},
        {"output", {&m_output}},
        {"output_abbr", {&m_output_abbr}},
        {"output_acronym", {&m_output_abbr}},
        {"output_amp", {&m_output_amp}},
        {"output_asis", {&m_output_asis}},
        {"output_attr", {&m_output_attr}},
        {"output_block", {&m_output_block}},
        {"output_chr", {&m_output_chr}},
        {"output_class", {&m_output_class}},
        {"output_em", {&m_output_em}},
        {"output_img", {&m_output_img}},
        {"output_inline", {&m_output_inline}},
        {"output_nbsp", {&m_output_nbsp}},
        {"output_strong", {&m_output_strong}},
        {"output_sub", {&m_output_sub}},
        {"output_sup", {&m_output_sup}},
        {"output_underline", {&m_output_underline}},
        {"output_url", {&m_output_url}},
        {"quant", {&m_quant}},
    };
    return table;
}

}  // namespace Orvane::BracketNotation::detail
