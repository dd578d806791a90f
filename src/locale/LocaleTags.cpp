// Locale tags: their form, the old-style names, the orientation table and
// which locales this server has.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "config/ConfigFiles.hpp"
#include "core/Regex.hpp"
#include "locale/Locale.hpp"

namespace Orvane {
namespace {

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A language with an optional region or variant, or an internal tag.
bool has_tag_form(std::string_view tag) {
    // Accepts lower case and underscores only, so callers fold the case first where it may vary.
    // "pt_br", "es_419" and "i_default" pass; "pt-br" and "zh_hant_tw" do not. No dot or slash can
    // pass, which the path built in orvane_is_valid_locale relies on.
    static const Regex kTag(R"(\A(?:[a-z]{2,3}(?:_[a-z0-9]{2,8})?|i_[a-z0-9]+(?:_[a-z0-9]+)*)\z)");
    return kTag.matches(tag);
}

// The names older panels stored for a language.
const std::map<std::string, std::string>& old_style_names() {
    // Keys are in the form normalize_tag looks up: lower case, with underscores for hyphens.
    static const std::map<std::string, std::string> names{
        {"arabic", "ar"},     {"brazilian", "pt_br"}, {"chinese", "zh"},    {"czech", "cs"},
        {"danish", "da"},     {"dutch", "nl"},        {"english", "en"},    {"finnish", "fi"},
        {"french", "fr"},     {"german", "de"},       {"greek", "el"},      {"hebrew", "he"},
        {"hungarian", "hu"},  {"indonesian", "id"},   {"italian", "it"},    {"japanese", "ja"},
        {"korean", "ko"},     {"norwegian", "nb"},    {"polish", "pl"},     {"portuguese", "pt"},
        {"romanian", "ro"},   {"russian", "ru"},      {"spanish", "es"},    {"swedish", "sv"},
        {"thai", "th"},       {"turkish", "tr"},      {"ukrainian", "uk"},  {"vietnamese", "vi"},
        {"portuguese_br", "pt_br"}, {"chinese_traditional", "zh_tw"}, {"spanish_latin_america", "es_419"},
    };
    return names;
}

}  // namespace

const std::vector<std::string>& Locale::default_tags() {
    // Entries must be lower case, because is_default_tag compares them with a lowered tag.
    static const std::vector<std::string> tags{"en", "en_us", "i_default"};
    return tags;
}

bool Locale::is_default_tag(std::string_view tag) {
    std::string t = lower(tag);
    const auto& d = default_tags();
    return std::find(d.begin(), d.end(), t) != d.end();
}

// Tests the form only, not whether the locale exists on this server. "French.UTF-8" becomes
// "french.utf_8", loses its suffix and maps to "fr"; a name in neither form gives nullopt.
std::optional<std::string> Locale::normalize_tag(std::string_view value) {
    std::string v = lower(value);
    std::replace(v.begin(), v.end(), '-', '_');
    if (has_tag_form(v)) return v;
    // Old-style names may carry the encoding they were stored in.
    for (std::string_view suffix : {"_utf8", ".utf8", ".utf_8"})
        if (v.size() > suffix.size() && v.ends_with(suffix)) v.resize(v.size() - suffix.size());
    auto it = old_style_names().find(v);
    if (it == old_style_names().end()) return std::nullopt;
    return it->second;
}

bool Locale::orvane_is_valid_locale(std::string_view tag) {
    std::string t = lower(tag);
    if (!has_tag_form(t)) return false;
    // The default tags are valid without a database file, so this comes before the file test.
    if (is_default_tag(t)) return true;
    // The form check above keeps the tag a plain file name.
    struct stat st {};
    return ::lstat((ConfigFiles::locale_database_root() + "/" + t + ".cdb").c_str(), &st) == 0;
}

std::vector<std::string> Locale::list_available_locales() {
    // A set gives a sorted result without duplicates, and starting with BASE_TAG means the list is
    // never empty.
    std::set<std::string> tags{BASE_TAG};
    std::error_code ec;
    // With ec passed, a directory that cannot be opened gives an empty range instead of an
    // exception, and the result is then just BASE_TAG.
    for (const auto& entry : std::filesystem::directory_iterator(ConfigFiles::locale_database_root(), ec)) {
        std::string name = entry.path().filename().string();
        if (!name.ends_with(".cdb")) continue;
        std::string tag = name.substr(0, name.size() - 4);
        // The name is not lowered here, so a file with capitals in its name is skipped.
        if (has_tag_form(tag) && !is_default_tag(tag)) tags.insert(tag);
    }
    return {tags.begin(), tags.end()};
}

const std::map<std::string, Locale::Orientation>& Locale::orientation_table() {
    static const std::map<std::string, Orientation> table{
        {"ar", RTL},    {"bg", LTR},    {"cs", LTR},    {"da", LTR},    {"de", LTR},    {"el", LTR},
        {"en", LTR},    {"en_gb", LTR}, {"en_us", LTR}, {"es", LTR},    {"es_419", LTR}, {"es_es", LTR},
        {"fa", RTL},    {"fi", LTR},    {"fil", LTR},   {"fr", LTR},    {"fr_ca", LTR}, {"he", RTL},
        {"hr", LTR},    {"hu", LTR},    {"i_default", LTR}, {"id", LTR}, {"it", LTR},   {"ja", LTR},
        {"ko", LTR},    {"lt", LTR},    {"lv", LTR},    {"ms", LTR},    {"nb", LTR},    {"nl", LTR},
        {"pl", LTR},    {"pt", LTR},    {"pt_br", LTR}, {"ro", LTR},    {"ru", LTR},    {"sk", LTR},
        {"sl", LTR},    {"sv", LTR},    {"th", LTR},    {"tr", LTR},    {"uk", LTR},    {"ur", RTL},
        {"zh", LTR},
    };
    return table;
}

Locale::Orientation Locale::orientation(std::string_view tag) {
    // The whole tag is looked up, with no step from a region to its language. A right-to-left
    // locale therefore needs its own row, since a tag without one counts as LTR.
    auto it = orientation_table().find(lower(tag));
    return it == orientation_table().end() ? LTR : it->second;
}

// Uses the table above, not ICU's data as LocaleData::is_rtl does, so the two can be changed
// independently.
bool Locale::is_rtl() const { return orientation(tag_) == RTL; }

}  // namespace Orvane
