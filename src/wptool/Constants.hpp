// The fixed names, paths and limits that the WordPress management-tool
// integration shares, and the few values derived from them: cache keys and
// routes made from a domain, the plugins recommended to the current
// account, and whether the installed AccelerateWP package is new enough
// for a feature.
//
//   namespace QC = Orvane::Quillbox::Constants;
//   for (const auto& slug : QC::recommended_plugins()) offer(slug);
//   std::string key = QC::magic_link_cache_key("shop.example");
//   if (QC::is_awp_critical_css_supported() == 1) ...;   // nullopt: no package
//   QC::validate_import_password_type(type);              // InvalidParameter
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane::Pkgr {
class Base;
}

namespace Orvane::Quillbox::Constants {

// ---- Limits ----

// Free space in MiB that an installation expects.
inline constexpr long EXPECTED_DISK_SPACE_MB = 200;
// Seconds a cached slug record and a user's theme list stay valid.
inline constexpr long CACHE_SLUG_TIMEOUT = 86400;
inline constexpr long CACHE_USER_THEMES_TIMEOUT = 3600;

// ---- Plugins, themes and install defaults ----

inline constexpr std::string_view AKISMET_PLUGIN = "akismet";
inline constexpr std::string_view EXTENDIFY_PLUGIN = "extendify";
inline constexpr std::string_view EXTENDIFY_THEME = "extendable";
inline constexpr std::string_view OBJECT_CACHE_PLUGIN_SLUG = "redis-cache";
// Below a site's root.
inline constexpr std::string_view OBJECT_CACHE_SUB_PATH = "wp-content/object-cache.php";
// The must-use plugin that drops the tool's plugin cache when plugins change.
inline constexpr std::string_view PLUGIN_CACHE_CLEANER_NAME = "orvane-plugin-cache-cleaner";
inline constexpr std::string_view PLUGIN_CACHE_CLEANER_PATH =
    "wp-content/mu-plugins/orvane-plugin-cache-cleaner.php";
// The site-optimisation plugin of the server's object cache.
inline constexpr std::string_view SITE_OPTIMIZER_PLUGIN = "clsop";

// Plugin slug -> the panel feature the account needs for it (none: any account).
const std::map<std::string, std::optional<std::string>>& PLUGIN_FEATURE_DEPENDENCIES();
inline constexpr std::string_view RECOMMENDED_PLUGINS[] = {EXTENDIFY_PLUGIN, OBJECT_CACHE_PLUGIN_SLUG,
                                                           SITE_OPTIMIZER_PLUGIN};
// The slug that recommended_plugins() leaves out while the feature service's
// WordPress-product component is enabled (that product brings its own).
inline constexpr std::string_view PRODUCT_REPLACED_PLUGIN = EXTENDIFY_PLUGIN;
inline constexpr std::string_view QUILLBOX_DEFAULT_PLUGINS_SLUGS[] = {
    AKISMET_PLUGIN, "classic-editor", "contact-form-7", "wordpress-seo", OBJECT_CACHE_PLUGIN_SLUG};
inline constexpr std::string_view QUILLBOX_DEFAULT_THEMES_SLUGS[] = {
    "twentytwentyfive", "twentytwentyfour", "twentytwentythree", "twentytwentytwo",
    "twentytwentyone",  "astra",            "kadence",           EXTENDIFY_THEME};
inline constexpr std::string_view QUILLBOX_DEFAULT_SET = "orvane-default";
inline constexpr std::string_view QUILLBOX_DEFAULT_TITLE = "My WordPress Site";
// The integration's data files (from the paths table).
std::string QUILLBOX_DATASTORE_DIR();
inline constexpr std::string_view WP_DEFAULT_STRUCTURE = "/%postname%/";

// ---- AccelerateWP ----

// The system package whose version decides the feature tests below.
inline constexpr std::string_view AWP_PACKAGE_NAME = "accelerate-wp";
inline constexpr std::string_view ACCELERATEWP_PLUGIN_SLUG = "accelerate-wp";
inline constexpr std::string_view ACCELERATEWP_PLUGIN_SLUGS[] = {"accelerate-wp", "accelerate-wp-premium"};
// The plugin archive the package installs (from the paths table).
std::string ACCELERATE_WP_PLUGIN_ARCHIVE_PATH();
inline constexpr std::string_view CRITICAL_CSS_FEATURE = "critical_css";
inline constexpr std::string_view AWP_VALID_FEATURES[] = {"accelerate_wp", "object_cache", CRITICAL_CSS_FEATURE};
inline constexpr std::string_view AWP_BUNDLED_FEATURES[] = {"accelerate_wp", "object_cache"};
// "<version>.<release>" of the package, compared with AWP_VERSION_OPERATOR.
inline constexpr std::string_view MIN_AWP_VERSION_FOR_CRITICAL_CSS = "1.3.8";
inline constexpr std::string_view MIN_AWP_VERSION_FOR_DOMAIN_FILTER = "1.4.2";
inline constexpr std::string_view AWP_VERSION_OPERATOR = ">=";
// The one feature whose flag has a name of its own (feature_flag_for).
inline constexpr std::string_view RENAMED_FEATURE = CRITICAL_CSS_FEATURE;
inline constexpr std::string_view RENAMED_FEATURE_FLAG = "accelerate_wp_critical_css";

// ---- Site import and sign-in links ----

inline constexpr std::string_view IMPORT_SESSION_CACHE_KEY_PREFIX = "quillbox_import_session";
inline constexpr std::string_view IMPORT_SESSION_UI_ROUTE = "quillbox/import-site";
inline constexpr std::string_view IMPORT_PASSWORD_TYPES[] = {"user_password", "application_password"};
inline constexpr std::string_view VEYRA_MAGIC_LINK_CACHE_PREFIX = "veyra_magic_link_";
// Between the prefix and the domain of an import-session key, and between
// the import route and the domain.
inline constexpr std::string_view IMPORT_SESSION_KEY_SEPARATOR = ":";
inline constexpr std::string_view IMPORT_ROUTE_SEPARATOR = "/";

// ---- Derived values ----

// The slugs of RECOMMENDED_PLUGINS in order, less PRODUCT_REPLACED_PLUGIN
// while the WordPress-product component is enabled, and less every slug
// whose PLUGIN_FEATURE_DEPENDENCIES feature the current login lacks.
std::vector<std::string> recommended_plugins();

// Whether the feature service reports its WordPress-product component
// enabled: the "enabled" member of its component state file is true. A
// missing or unreadable file, or one that is no JSON object, means off.
bool wp_product_component_enabled();

// Nothing for no feature; RENAMED_FEATURE_FLAG for RENAMED_FEATURE; any
// other name unchanged.
std::optional<std::string> feature_flag_for(std::optional<std::string_view> feature);

// 1 or 0: whether the installed AccelerateWP package ("<version>-<release>",
// as "<version>.<release>") is at least the minimum for the feature.
// Nothing when the package is not installed or its version text is not of
// that form. Without a back-end, the process's package back-end answers.
std::optional<int> is_awp_critical_css_supported();
std::optional<int> is_awp_critical_css_supported(const Pkgr::Base& backend);
std::optional<int> is_awp_domain_filter_supported();
std::optional<int> is_awp_domain_filter_supported(const Pkgr::Base& backend);

// Two dotted version texts compared number by number (missing numbers
// count as 0; a non-numeric part compares as text) with one of "<", "<=",
// "==", "!=", ">=", ">"; any other operator throws InvalidParameter.
bool version_compare(std::string_view left, std::string_view op, std::string_view right);

// VEYRA_MAGIC_LINK_CACHE_PREFIX followed by the domain.
std::string magic_link_cache_key(std::string_view domain);
// IMPORT_SESSION_CACHE_KEY_PREFIX, IMPORT_SESSION_KEY_SEPARATOR, domain.
std::string get_import_session_cache_key(std::string_view domain);
// IMPORT_SESSION_UI_ROUTE, IMPORT_ROUTE_SEPARATOR, domain.
std::string generate_import_site_route(std::string_view domain);
// Returns when `type` is one of IMPORT_PASSWORD_TYPES; otherwise throws
// InvalidParameter naming the type and the allowed ones.
void validate_import_password_type(std::string_view type);

}  // namespace Orvane::Quillbox::Constants
