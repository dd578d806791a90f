/*
 * Works out the values that need a lookup or an argument instead of a fixed constant. The
 * recommended plugins come from a fixed list filtered by a state file and by the account's
 * features. The AccelerateWP tests ask the package back-end for a version, reduce it to dotted
 * numbers and pass it to version_compare(), which callers can also use directly. Nothing is cached
 * between calls except the feature table and the compiled version pattern, so a changed state file
 * or package shows on the next call.
 */
#include "wptool/Constants.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "config/ConfigFiles.hpp"
#include "config/UserState.hpp"
#include "core/Exception.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "files/Open.hpp"
#include "files/codec/JSON.hpp"
#include "os/pkg/Pkgr.hpp"

namespace Orvane::Quillbox::Constants {

// The table is built on the first call and lives until the process ends, so the returned reference
// stays valid. An entry without a feature and a slug with no entry have the same effect in
// recommended_plugins(): no feature is asked for.
const std::map<std::string, std::optional<std::string>>& PLUGIN_FEATURE_DEPENDENCIES() {
    static const std::map<std::string, std::optional<std::string>> table = {
        {std::string(OBJECT_CACHE_PLUGIN_SLUG), "redis"},
        {std::string(SITE_OPTIMIZER_PLUGIN), "site_optimizer"},
        {std::string(EXTENDIFY_PLUGIN), std::nullopt},
    };
    return table;
}

std::string QUILLBOX_DATASTORE_DIR() { return ConfigFiles::quillbox_datastore_dir(); }
std::string ACCELERATE_WP_PLUGIN_ARCHIVE_PATH() { return ConfigFiles::accelerate_wp_plugin_archive(); }

// ---- Recommended plugins ----

bool wp_product_component_enabled() {
    // The feature service writes this file; a planted FIFO or link must not
    // hang or steer us, so it is opened as a regular file only.
    const std::string path = ConfigFiles::wp_product_component_file();
    UniqueFd fd = FileUtils::Open::open_regular(path, O_RDONLY | O_NOFOLLOW);
    if (!fd) return false;
    try {
        const Json state = JSON::SafeLoadFile(fd.get(), path);
        // The type and the key are tested before the lookup because `state` is const, so
        // operator[] cannot insert a missing member.
        return state.is_object() && state.contains("enabled") && Text::truthy(state["enabled"]);
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::string> recommended_plugins() {
    // Read once, ahead of the loop, so that one call judges every slug by the same component state
    // and opens the file a single time.
    const bool product_enabled = wp_product_component_enabled();
    std::vector<std::string> slugs;
    for (std::string_view slug : RECOMMENDED_PLUGINS) {
        if (product_enabled && slug == PRODUCT_REPLACED_PLUGIN) continue;
        auto dep = PLUGIN_FEATURE_DEPENDENCIES().find(std::string(slug));
        // hasfeature() is asked only for slugs that name a feature: without "redis", the slug
        // "redis-cache" is dropped, while "extendify" passes this test for any account.
        if (dep != PLUGIN_FEATURE_DEPENDENCIES().end() && dep->second && !hasfeature(*dep->second)) continue;
        slugs.emplace_back(slug);
    }
    return slugs;
}

std::optional<std::string> feature_flag_for(std::optional<std::string_view> feature) {
    if (!feature) return std::nullopt;
    // "critical_css" becomes "accelerate_wp_critical_css"; "object_cache" comes back as it is.
    if (*feature == RENAMED_FEATURE) return std::string(RENAMED_FEATURE_FLAG);
    return std::string(*feature);
}

// ---- Version tests ----

namespace {

// The parts are views into `v`, so its text must outlive them. There is at least one part, even
// for empty text, and adjacent dots give an empty part: "1..2" yields "1", "" and "2".
std::vector<std::string_view> dotted_parts(std::string_view v) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t dot = v.find('.', start);
        parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers of any length compare by value without overflowing.
int compare_part(std::string_view a, std::string_view b) {
    if (a.empty()) a = "0";
    if (b.empty()) b = "0";
    if (all_digits(a) && all_digits(b)) {
        // Without leading zeros the longer number is the larger one: "010" against "9" becomes
        // "10" against "9", and two digits beat one. Stopping at size() - 1 keeps the last digit,
        // so "000" becomes "0" and not empty text.
        a.remove_prefix(std::min(a.find_first_not_of('0'), a.size() - 1));
        b.remove_prefix(std::min(b.find_first_not_of('0'), b.size() - 1));
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    }
    // Digit runs of equal length sort as text just as they do by value. A pair with a non-numeric
    // part also lands here, with its zeros kept.
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_versions(std::string_view left, std::string_view right) {
    auto l = dotted_parts(left);
    auto r = dotted_parts(right);
    const size_t n = std::max(l.size(), r.size());
    for (size_t i = 0; i < n; ++i) {
        // The shorter version is padded with zeros, so "1.3" equals "1.3.0" and is below "1.3.8".
        int c = compare_part(i < l.size() ? l[i] : "0", i < r.size() ? r[i] : "0");
        if (c != 0) return c;
    }
    return 0;
}

std::optional<int> awp_at_least(const Pkgr::Base& backend, std::string_view minimum) {
    auto installed = backend.get_package_version(std::string(AWP_PACKAGE_NAME));
    if (!installed) return std::nullopt;
    // The pattern is tied to the start of the text but not to its end, so whatever follows the
    // release number is ignored: "1.3-8.el9" gives "1.3" and "8", joined below to "1.3.8", which
    // meets a minimum of "1.3.8".
    static const Regex kVersion(R"(\A ([\d.]+) - (\d+) )", Regex::Extended);
    auto m = kVersion.search(*installed);
    if (!m) return std::nullopt;
    const std::string joined = std::string(m->group(1)) + "." + std::string(m->group(2));
    return version_compare(joined, AWP_VERSION_OPERATOR, minimum) ? 1 : 0;
}

}  // namespace

bool version_compare(std::string_view left, std::string_view op, std::string_view right) {
    const int c = compare_versions(left, right);
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == "==") return c == 0;
    if (op == "!=") return c != 0;
    if (op == ">=") return c >= 0;
    if (op == ">") return c > 0;
    throw_exception("InvalidParameter", Json{{"name", "operator"}, {"value", std::string(op)}});
}

std::optional<int> is_awp_critical_css_supported(const Pkgr::Base& backend) {
    return awp_at_least(backend, MIN_AWP_VERSION_FOR_CRITICAL_CSS);
}
std::optional<int> is_awp_critical_css_supported() { return is_awp_critical_css_supported(Pkgr::instance()); }

std::optional<int> is_awp_domain_filter_supported(const Pkgr::Base& backend) {
    return awp_at_least(backend, MIN_AWP_VERSION_FOR_DOMAIN_FILTER);
}
std::optional<int> is_awp_domain_filter_supported() { return is_awp_domain_filter_supported(Pkgr::instance()); }

// ---- Keys and routes ----

std::string magic_link_cache_key(std::string_view domain) {
    return std::string(VEYRA_MAGIC_LINK_CACHE_PREFIX) + std::string(domain);
}

// The domain is used exactly as given, for example "quillbox_import_session:shop.example". Code
// that stores and code that looks up must therefore spell it alike, letter case included.
std::string get_import_session_cache_key(std::string_view domain) {
    return std::string(IMPORT_SESSION_CACHE_KEY_PREFIX) + std::string(IMPORT_SESSION_KEY_SEPARATOR) +
           std::string(domain);
}

std::string generate_import_site_route(std::string_view domain) {
    return std::string(IMPORT_SESSION_UI_ROUTE) + std::string(IMPORT_ROUTE_SEPARATOR) + std::string(domain);
}

void validate_import_password_type(std::string_view type) {
    // The match is exact, so "User_Password" is refused.
    if (std::ranges::find(IMPORT_PASSWORD_TYPES, type) != std::end(IMPORT_PASSWORD_TYPES)) return;
    std::string allowed;
    for (std::string_view t : IMPORT_PASSWORD_TYPES) allowed += (allowed.empty() ? "" : ", ") + std::string(t);
    throw_exception("InvalidParameter", "“[_1]” is not a valid import password type. Use one of: [_2].",
                    {std::string(type), allowed});
}

}  // namespace Orvane::Quillbox::Constants
