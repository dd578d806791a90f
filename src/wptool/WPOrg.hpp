// Queries of the public WordPress theme and plugin directory: free searches
// (words, tags or a browse category, paged) and the record of one theme or
// plugin by its slug. Slug lookups are kept in the user's own cache for 12
// hours, so that listing a site's plugins does not ask the directory about
// every plugin each time.
//
//   Orvane::WP::Org org;
//   Json hits = org.plugin_search({{"search", "contact form"}, {"page", 2}});
//   Json rec  = org.plugin_slug_search("akismet");   // {"slug": ..., "not_found": 1} when unlisted
//
// Query values are percent-encoded (blanks as "+"), so a value can never add
// or change a parameter. HTTP errors, transport errors and replies that are
// no JSON throw (the HTTP client's NetworkError or HTTP error, the JSON
// codec's parse error); an invalid slug throws before any request is made.
// The per-user cache works only for an unprivileged user (it lives in the
// home directory); as root every lookup asks the directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Json.hpp"
#include "net/HTTPClient.hpp"

namespace Orvane::WP {

class Org {
public:
    // The directory's API address and its query addresses below it.
    static constexpr std::string_view API_URL_BASE = "https://api.wordpress.org";
    static constexpr std::string_view THEMES_QUERY_PATH = "/themes/info/1.2/?action=query_themes";
    static constexpr std::string_view PLUGINS_QUERY_PATH = "/plugins/info/1.2/?action=query_plugins";
    static std::string QUERY_THEMES_URL();  // API_URL_BASE + THEMES_QUERY_PATH
    static std::string QUERY_PLUGIN_URL();  // API_URL_BASE + PLUGINS_QUERY_PATH

    // The categories that may be sent as `browse`; the default without a
    // search text, and the one with a text (not a directory category, so a
    // text search is never narrowed to one).
    static constexpr std::string_view BROWSE_CATEGORIES[] = {"featured", "popular", "new", "updated"};
    static constexpr std::string_view DEFAULT_BROWSE = "popular";
    static constexpr std::string_view DEFAULT_SEARCH_BROWSE = "relevance";
    static constexpr long DEFAULT_PER_PAGE = 24;
    static constexpr long DEFAULT_PAGE = 1;

    // Seconds a slug lookup stays in the user's cache.
    static constexpr long SLUG_CACHE_LENGTH = 43200;
    // Cache keys are "<prefix><sep><type><sep><slug>".
    static constexpr std::string_view SLUG_CACHE_PREFIX = "wporg_slug";
    static constexpr std::string_view SLUG_CACHE_SEPARATOR = ":";
    // The flag of the record cached for a slug the directory does not list.
    static constexpr std::string_view NOT_FOUND_KEY = "not_found";

    struct Options {
        // The directory's address; tests point it at a server of their own.
        std::string api_url_base = std::string(API_URL_BASE);
        // The HTTP client's settings (time-outs, trusted authorities).
        HTTP::Tiny::Options http = {.connect_timeout = 10, .timeout = 30};
    };

    Org() = default;
    explicit Org(Options options) : options_(std::move(options)) {}

    // Search the theme / plugin directory; the decoded reply. Options (a
    // JSON object; anything else counts as none):
    //   tags             array of texts, each sent as a tag parameter
    //   search           text
    //   browse           one of BROWSE_CATEGORIES (others are not sent)
    //   per_page, page   integers (texts are read as integers); below 1: 24 / 1
    //   show_description true to keep descriptions in the reply
    //   show_homepage    false to leave home pages out
    Json theme_search(const Json& options = Json::object());
    Json plugin_search(const Json& options = Json::object());

    // The directory's record of one theme / plugin: the first element of
    // the reply's "themes" / "plugins" list whose "slug" equals `slug`, or
    // {"slug": slug, "not_found": 1}; cached for SLUG_CACHE_LENGTH seconds
    // in the user's cache either way.
    Json theme_slug_search(std::string_view slug);
    Json plugin_slug_search(std::string_view slug);

    // The address of a search (`url` with the options' parameters).
    std::string search_url(std::string_view url, const Json& options) const;
    // A parameter value for a query: "" stays "", blanks become "+", every
    // other byte outside the unreserved set is percent-encoded.
    static std::string encode(std::string_view value);

    std::string query_themes_url() const;
    std::string query_plugin_url() const;
    const Options& options() const { return options_; }

private:
    Json get_request(const std::string& url);
    Json slug_search(std::string_view type, std::string_view slug, const std::string& url);

    Options options_;
};

}  // namespace Orvane::WP
