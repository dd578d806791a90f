#include "wptool/WPOrg.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <ctime>

#include "accounts/UserCache.hpp"
#include "core/Text.hpp"
#include "files/codec/JSON.hpp"
#include "util/Encoder.hpp"
#include "wptool/ValidateWordPress.hpp"

namespace Orvane::WP {

namespace {

// Parameter names of the directory's query API; the brackets are sent
// percent-encoded like any other reserved byte.
constexpr std::string_view PARAM_TAG = "request[tag][]";
constexpr std::string_view PARAM_SEARCH = "request[search]";
constexpr std::string_view PARAM_BROWSE = "request[browse]";
constexpr std::string_view PARAM_PER_PAGE = "request[per_page]";
constexpr std::string_view PARAM_PAGE = "request[page]";
constexpr std::string_view PARAM_NO_DESCRIPTION = "request[fields][description]";
constexpr std::string_view PARAM_NO_HOMEPAGE = "request[fields][homepage]";

void append_param(std::string& url, std::string_view name, std::string_view encoded_value) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += Encoder::URI::uri_encode_str(name);
    url += '=';
    url += encoded_value;
}

// An option read as an integer the way a loose value is: a number is
// truncated, a text gives its leading integer (none: 0), true is 1.
long as_integer(const Json& v) {
    if (v.is_number_integer()) return v.get<long>();
    if (v.is_number_unsigned()) return static_cast<long>(std::min<uint64_t>(v.get<uint64_t>(), LONG_MAX));
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!(d > -1e18 && d < 1e18)) return 0;
        return static_cast<long>(d);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        std::string_view s = v.get_ref<const std::string&>();
        size_t i = s.find_first_not_of(" \t\n\r\f\v");
        if (i == std::string_view::npos) return 0;
        s.remove_prefix(i);
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        long n = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        return ec == std::errc() ? n : 0;
    }
    return 0;
}

long option_at_least_one(const Json& options, const char* name, long fallback) {
    if (!options.contains(name)) return fallback;
    const long n = as_integer(options[name]);
    return n < 1 ? fallback : n;
}

bool is_browse_category(std::string_view c) {
    for (std::string_view allowed : Org::BROWSE_CATEGORIES)
        if (c == allowed) return true;
    return false;
}

bool given(const Json& options, const char* name) { return options.contains(name) && !options[name].is_null(); }

}  // namespace

std::string Org::QUERY_THEMES_URL() { return std::string(API_URL_BASE) + std::string(THEMES_QUERY_PATH); }
std::string Org::QUERY_PLUGIN_URL() { return std::string(API_URL_BASE) + std::string(PLUGINS_QUERY_PATH); }
std::string Org::query_themes_url() const { return options_.api_url_base + std::string(THEMES_QUERY_PATH); }
std::string Org::query_plugin_url() const { return options_.api_url_base + std::string(PLUGINS_QUERY_PATH); }

std::string Org::encode(std::string_view value) {
    // Blanks become "+" (the form encoding of a space); everything else,
    // a literal "+" included, is percent-encoded, so no value can end its
    // parameter or start another.
    std::string out;
    size_t start = 0;
    while (start <= value.size()) {
        size_t blank = value.find(' ', start);
        out += Encoder::URI::uri_encode_str(value.substr(start, blank == std::string_view::npos ? blank : blank - start));
        if (blank == std::string_view::npos) break;
        out += '+';
        start = blank + 1;
    }
    return out;
}

std::string Org::search_url(std::string_view url, const Json& options_in) const {
    const Json& options = options_in.is_object() ? options_in : Json::object();
    std::string out(url);
    if (options.contains("tags") && options["tags"].is_array())
        for (const Json& tag : options["tags"]) append_param(out, PARAM_TAG, encode(Text::to_text(tag)));

    std::string search;
    if (given(options, "search")) search = Text::to_text(options["search"]);
    if (!search.empty()) append_param(out, PARAM_SEARCH, encode(search));

    std::string browse;
    if (given(options, "browse"))
        browse = Text::to_text(options["browse"]);
    else
        browse = std::string(search.empty() ? DEFAULT_BROWSE : DEFAULT_SEARCH_BROWSE);
    if (is_browse_category(browse)) append_param(out, PARAM_BROWSE, encode(browse));

    append_param(out, PARAM_PER_PAGE, std::to_string(option_at_least_one(options, "per_page", DEFAULT_PER_PAGE)));
    append_param(out, PARAM_PAGE, std::to_string(option_at_least_one(options, "page", DEFAULT_PAGE)));
    if (!(options.contains("show_description") && Text::truthy(options["show_description"])))
        append_param(out, PARAM_NO_DESCRIPTION, "0");
    if (given(options, "show_homepage") && !Text::truthy(options["show_homepage"]))
        append_param(out, PARAM_NO_HOMEPAGE, "0");
    return out;
}

Json Org::get_request(const std::string& url) {
    HTTP::Client http(options_.http);
    auto res = http.die_on_http_error().get(url);
    return JSON::Load(res.content(), HTTP::redact_url(url));
}

Json Org::theme_search(const Json& options) { return get_request(search_url(query_themes_url(), options)); }
Json Org::plugin_search(const Json& options) { return get_request(search_url(query_plugin_url(), options)); }

Json Org::slug_search(std::string_view type, std::string_view slug, const std::string& url) {
    Validate::WordPress::Slug::validate_or_die(slug);
    const std::string key = std::string(SLUG_CACHE_PREFIX) + std::string(SLUG_CACHE_SEPARATOR) + std::string(type) +
                            std::string(SLUG_CACHE_SEPARATOR) + std::string(slug);
    User::Cache cache;
    if (auto cached = cache.retrieve(key)) {
        // The cache's own bookkeeping is no part of the directory's record.
        if (cached->is_object()) {
            cached->erase("_cache_cached_at");
            cached->erase("_cache_expires_at");
        }
        return *cached;
    }

    const Json reply = get_request(url);
    const char* list = type == "theme" ? "themes" : "plugins";
    Json result = Json{{"slug", std::string(slug)}, {std::string(NOT_FOUND_KEY), 1}};
    if (reply.is_object() && reply.contains(list) && reply[list].is_array()) {
        for (const Json& item : reply[list]) {
            if (item.is_object() && item.contains("slug") && item["slug"].is_string() && item["slug"] == slug) {
                result = item;
                break;
            }
        }
    }
    // The cache only saves requests: failing to keep the answer must not
    // lose it.
    try {
        cache.store(key, result, static_cast<int64_t>(std::time(nullptr)) + SLUG_CACHE_LENGTH);
    } catch (const std::exception&) {
    }
    return result;
}

Json Org::theme_slug_search(std::string_view slug) {
    return slug_search("theme", slug, query_themes_url() + "&" + Encoder::URI::uri_encode_str(PARAM_SEARCH) + "=" +
                                          encode(slug));
}

Json Org::plugin_slug_search(std::string_view slug) {
    return slug_search("plugin", slug, query_plugin_url() + "&" + Encoder::URI::uri_encode_str(PARAM_SEARCH) + "=" +
                                           encode(slug));
}

}  // namespace Orvane::WP
