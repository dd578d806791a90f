#include "config/ConfigFiles.hpp"

#include "core/Paths.hpp"

namespace Orvane::ConfigFiles {

namespace P = Orvane::Paths;

// ---- Main configuration, user files, domain maps, server type ----
std::string orvane_config_file() { return P::under(P::Root::Var, "orvane.conf"); }
std::string orvane_config_cache_file() { return P::under(P::Root::Var, "orvane.conf.cache"); }
std::string orvane_users() { return P::under(P::Root::Var, "users"); }
std::string orvane_users_cache_dir() { return P::under(P::Root::Var, "users/.cache"); }
std::string USERDOMAINS_FILE() { return P::under(P::Root::Etc, "userdomains"); }
std::string TRUEUSERDOMAINS_FILE() { return P::under(P::Root::Etc, "trueuserdomains"); }
std::string DOMAINUSERS_FILE() { return P::under(P::Root::Etc, "domainusers"); }
std::string server_type_file() { return P::under(P::Root::Var, "server_type"); }
std::string dnsonly_marker_file() { return P::under(P::Root::Var, "dnsonly"); }
std::string SUSPENDED_DIR() { return P::under(P::Root::Var, "suspended"); }


// ---- Account creation, sources, update preferences, panel defaults ----

std::string system_config_dir() { return P::root(P::Root::Etc); }
std::string wwwacct_conf(const std::string& conf_dir) { return conf_dir + "/wwwacct.conf"; }
std::string wwwacct_conf_shadow(const std::string& conf_dir) { return conf_dir + "/wwwacct.conf.shadow"; }
std::string ovsources_conf() { return P::under(P::Root::Etc, "ovsources.conf"); }
std::string orvane_update_conf() { return P::under(P::Root::Etc, "orvaneupdate.conf"); }
std::string datastore_dir() { return P::under(P::Root::Var, "datastore"); }
std::string global_cache_file(const std::string& product_dir, const std::string& name) {
    return product_dir + "/global_cache/" + name + ".json";
}

// ---- Locale ----

std::string locale_database_root() { return P::under(P::Root::Var, "locale"); }
std::string locale_source_root() { return P::under(P::Root::Product, "locale"); }
std::string locale_local_source_root() { return P::under(P::Root::Var, "locale.local"); }
std::string legacy_language_root() { return P::under(P::Root::Product, "lang"); }
std::string server_locale_file() { return P::under(P::Root::Var, "server_locale"); }
std::string locale_custom_allow_list_file() { return P::under(P::Root::Var, "locale_allowed_methods"); }
std::string user_locale_file(const std::string& user) { return P::under(P::Root::Var, "userlocale/" + user); }

// ---- Operating-system profile ----

std::string os_release_file() { return P::under(P::Root::Etc, "os-release"); }
std::string cloudlinux_marker_file() { return P::under(P::Root::Etc, "cloudlinux-release"); }
std::string os_detection_cache_dir() { return P::under(P::Root::Var, "caches/os"); }
std::string os_detection_cache_link() { return os_detection_cache_dir() + "/detected"; }
std::string os_custom_dir() { return P::under(P::Root::Var, "os_custom"); }
std::string os_custom_link() { return os_custom_dir() + "/custom_os"; }
std::string package_lock_dir() { return P::under(P::Root::Var, "locks/packages"); }

// ---- Package tools ----

std::string package_signing_key_file() { return P::under(P::Root::Product, "etc/package-signing-key.asc"); }
std::string package_signing_fingerprint_file() { return P::under(P::Root::Product, "etc/package-signing-key.fpr"); }

// ---- Addresses ----

std::string nat_file() { return P::under(P::Root::Var, "ovnat"); }
std::string nonlocal_bind_cache_file() { return P::under(P::Root::Var, "ipv4_nonlocal_bind.cache"); }

// ---- Resolver ----

std::string dns_resolve_mode_link() { return P::under(P::Root::Var, "dns_resolve_mode"); }
std::string system_resolv_conf() { return P::under(P::Root::Etc, "resolv.conf"); }
std::string DNS_FLAGS_DIR() { return P::under(P::Root::Var, "dns_flags"); }
// ---- Domain owners and suspensions ----
std::string VALIASES_DIR() { return P::under(P::Root::Etc, "valiases"); }
std::string BANDWIDTH_DIR() { return P::under(P::Root::Var, "bwlimited"); }

// ---- Resellers ----
std::string RESELLERS_FILE() { return P::under(P::Root::Var, "resellers"); }
// ---- HTTP and TLS ----

std::string disable_tls_verification_marker() { return P::under(P::Root::Var, "disable_tls_verification"); }
std::string domain_tls_dir() { return P::under(P::Root::Var, "domain_tls"); }
std::string service_certs_dir() { return P::under(P::Root::Var, "service_certs"); }

// ---- Privileged calls and features ----
std::string ovwrapd_socket() { return P::under(P::Root::Var, "ovwrapd.sock"); }
std::string feature_list_dir() { return P::under(P::Root::Var, "features"); }
std::string feature_list_team_dir() { return P::under(P::Root::Var, "features_team"); }
std::string features_cache_dir() { return P::under(P::Root::Var, "features_cache"); }
std::string custom_features_file() { return P::under(P::Root::Var, "custom_features.yaml"); }
std::string userdata_dir() { return P::under(P::Root::Var, "userdata"); }

// ---- WordPress tool ----
std::string quillbox_datastore_dir() { return datastore_dir() + "/quillbox"; }
std::string accelerate_wp_plugin_archive() { return P::under(P::Root::Usr, "share/accelerate-wp/accelerate-wp.zip"); }
std::string wp_product_component_file() { return P::under(P::Root::Var, "morrow/components/wp-product.json"); }
// ---- WordPress tool: command line ----
std::string wp_cli_php_binary() { return P::under(P::Root::Product, "3rdparty/bin/php"); }
std::string wp_cli_binary() { return P::under(P::Root::Product, "3rdparty/wptool/wp.phar"); }
std::string wp_clsop_archive() { return P::under(P::Root::Product, "3rdparty/wptool/clsop.zip"); }
std::string wp_plugin_logo_dir() { return P::under(P::Root::Product, "3rdparty/wptool/logos"); }
std::string wp_plugins_cache_dir() { return quillbox_datastore_dir() + "/plugins_cache"; }
// ---- WordPress tool: endpoint ----
std::string quillbox_swengine_socket() { return P::under(P::Root::Run, "quillbox/swengine.sock"); }

}  // namespace Orvane::ConfigFiles
