// The panel's configuration and data file paths, each in one place. Every
// path is built from the path roots at call time (so a test root re-roots
// them all); none is ever taken from the environment.
//
//   std::string conf = Orvane::ConfigFiles::orvane_config_file();
#pragma once

#include <string>

namespace Orvane::ConfigFiles {

// ---- Main configuration, user files, domain maps, server type ----
// The main server configuration and its JSON cache beside it.
std::string orvane_config_file();        // <Var>/orvane.conf
std::string orvane_config_cache_file();  // <Var>/orvane.conf.cache
// The users directory (one key/value file per account) and the root-kept
// JSON cache of those files below it.
std::string orvane_users();              // <Var>/users
std::string orvane_users_cache_dir();    // <Var>/users/.cache
// Domain maps: every domain with its owner, each main domain with its
// owner, and each owner with its main domain.
std::string USERDOMAINS_FILE();          // <Etc>/userdomains
std::string TRUEUSERDOMAINS_FILE();      // <Etc>/trueuserdomains
std::string DOMAINUSERS_FILE();          // <Etc>/domainusers
// The server-type record and the marker of a DNS-only node.
std::string server_type_file();          // <Var>/server_type
std::string dnsonly_marker_file();       // <Var>/dnsonly
// One file per suspended account, named after it.
std::string SUSPENDED_DIR();             // <Var>/suspended


// ---- Account creation, sources, update preferences, panel defaults ----

// The system configuration directory (/etc), the default of the
// account-creation reader's directory.
std::string system_config_dir();
// The account-creation configuration and its root-only companion, in
// `conf_dir` (default: system_config_dir()).
std::string wwwacct_conf(const std::string& conf_dir);
std::string wwwacct_conf_shadow(const std::string& conf_dir);
// The servers that updates and other downloads come from.
std::string ovsources_conf();
// The update preferences.
std::string orvane_update_conf();
// The panel's data-store directory.
std::string datastore_dir();
// The prebuilt JSON cache file `name` in the product configuration
// directory `product_dir`.
std::string global_cache_file(const std::string& product_dir, const std::string& name);

// ---- Locale ----

// Compiled message catalogues: "<tag>.cdb", and "resellers/<reseller>/<tag>.cdb"
// for a reseller's own wording.
std::string locale_database_root();
// Translation sources shipped with the panel ("<tag>.yaml"), compiled into
// the catalogues by the catalogue compiler.
std::string locale_source_root();
// The administrator's own translation sources ("<tag>.yaml").
std::string locale_local_source_root();
// Language files of the old-style names ("english", "spanish-utf8").
std::string legacy_language_root();
// One line: the server's locale tag.
std::string server_locale_file();
// Extra bracket-notation methods that phrases may call, one name a line.
std::string locale_custom_allow_list_file();
// A user's saved locale, one line with the tag.
std::string user_locale_file(const std::string& user);

// ---- Operating-system profile ----

// The system's description of its distribution (os-release format).
std::string os_release_file();
// When it exists, the distribution is CloudLinux whatever os-release says.
std::string cloudlinux_marker_file();
// The detection cache: a symbolic link whose target is
// "os|distro|major|minor|build", and its directory.
std::string os_detection_cache_dir();
std::string os_detection_cache_link();
// The operator's declaration of a custom operating system: a link of the
// same form whose presence keeps the detection cache in force.
std::string os_custom_dir();
std::string os_custom_link();
// The root-only directory of the package tools' lock files.
std::string package_lock_dir();

// ---- Package tools ----

// The panel's package-signing public key (armoured) and the file holding its
// full fingerprint (40 or 64 hexadecimal digits; blanks are ignored).
std::string package_signing_key_file();
std::string package_signing_fingerprint_file();

// ---- Addresses ----

// The map of this server's private addresses to their public ones behind
// network address translation.
std::string nat_file();
// The cache whose size (1, 0 or 2 bytes) says whether the kernel allows
// binding IPv4 addresses that are not local: enabled, disabled, unknown.
std::string nonlocal_bind_cache_file();
// The name of the file in the product configuration directory that fixes
// the server's main IPv4 address.
inline constexpr const char* MAIN_IP_FILE_NAME = "mainip";

// ---- Resolver ----

// A symbolic link whose target word chooses how the resolver works:
// "forward" (to the system's resolvers) or "recursive" (the default).
std::string dns_resolve_mode_link();
// The system's resolver configuration, for the forwarding mode.
std::string system_resolv_conf();
// Flag files that switch on resolver workarounds (DNS_FLAGS_DIR).
std::string DNS_FLAGS_DIR();
// ---- Domain owners and suspensions ----
// One file per domain with its mail aliases, owned by the domain's account.
std::string VALIASES_DIR();   // <Etc>/valiases
// One entry per account over its bandwidth limit.
std::string BANDWIDTH_DIR();  // <Var>/bwlimited

// ---- Resellers ----
// One line per reseller: the name, a colon, the privileges separated by commas.
std::string RESELLERS_FILE();  // <Var>/resellers
// ---- HTTP and TLS ----

// Its presence (root's, in a directory only root may write) turns off TLS
// certificate checks of the HTTP client: /var/orvane/disable_tls_verification.
std::string disable_tls_verification_marker();
// The per-domain TLS store: /var/orvane/domain_tls, one directory per domain.
std::string domain_tls_dir();
// The services' installed certificates: /var/orvane/service_certs/<service>.
std::string service_certs_dir();

// ---- Privileged calls and features ----
// The socket of the panel's privileged wrapper daemon.
std::string ovwrapd_socket();  // <Var>/ovwrapd.sock
// Feature lists, team feature lists, the merged-features caches and the
// optional custom features file.
std::string feature_list_dir();       // <Var>/features
std::string feature_list_team_dir();  // <Var>/features_team
std::string features_cache_dir();     // <Var>/features_cache
std::string custom_features_file();   // <Var>/custom_features.yaml
// The account web data root: one directory per user.
std::string userdata_dir();           // <Var>/userdata

// ---- WordPress tool ----
// The integration's own data files (instances, import sessions).
std::string quillbox_datastore_dir();         // <Var>/datastore/quillbox
// The plugin archive that the AccelerateWP system package installs.
std::string accelerate_wp_plugin_archive();   // <Usr>/share/accelerate-wp/accelerate-wp.zip
// The feature service's state of its WordPress-product component: a JSON
// object whose "enabled" member says whether the component is on.
std::string wp_product_component_file();      // <Var>/morrow/components/wp-product.json
// ---- WordPress tool: command line ----
// The PHP interpreter that runs the WordPress command-line tool, and the tool.
std::string wp_cli_php_binary();  // <Product>/3rdparty/bin/php
std::string wp_cli_binary();      // <Product>/3rdparty/wptool/wp.phar
// The packaged optimisation plugin's archive, and the plugin icons the panel
// ships for plugins the online directory has no icon for.
std::string wp_clsop_archive();   // <Product>/3rdparty/wptool/clsop.zip
std::string wp_plugin_logo_dir(); // <Product>/3rdparty/wptool/logos
// Per-instance caches of plugin and theme listings, one file per instance id.
std::string wp_plugins_cache_dir();  // <Var>/datastore/quillbox/plugins_cache
// ---- WordPress tool: endpoint ----
// The management tool's FastCGI socket.
std::string quillbox_swengine_socket();  // <Run>/quillbox/swengine.sock

}  // namespace Orvane::ConfigFiles
