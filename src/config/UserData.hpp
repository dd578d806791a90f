// An account's web data: below the web data root one directory per user,
// holding the main file (the account's domain lists) and one file per web
// host, named after its domain ("<domain>_SSL" for its TLS web host). The
// files are YAML; parsed records are kept in memory while the file stays
// the same (inode, size and modification time).
//
//   namespace UD = Orvane::Config::userdata::Load;
//   Json vhost = UD::load_userdata("alice", "shop.example");
//   auto type = UD::get_domain_type("alice", "shop.example");   // "addon"
//
// User and file names are checked before they become paths: names with
// "/", NUL, a leading dot and "." or ".." are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Json.hpp"

namespace Orvane::Config::userdata::Constants {
std::string USERDATA_DIR();
inline constexpr std::string_view MAIN_FILE = "main";
inline constexpr std::string_view SSL_SUFFIX = "_SSL";
}  // namespace Orvane::Config::userdata::Constants

namespace Orvane::Config::userdata::Load {

inline constexpr std::string_view TYPE_MAIN = "main";
inline constexpr std::string_view TYPE_ADDON = "addon";
inline constexpr std::string_view TYPE_PARKED = "parked";
inline constexpr std::string_view TYPE_SUB = "sub";

// A record (the main one without `file`); an empty map when there is none.
// A file that exists but may not be read throws IO::FileOpenError naming
// it, the user and the error; refused names throw InvalidParameter.
Json load_userdata(std::string_view user, std::optional<std::string_view> file = std::nullopt,
                   bool skip_addon_domain_check = false);
// The main record with its lists always present.
Json load_userdata_main(std::string_view user);
Json load_ssl_domain_userdata(std::string_view user, std::string_view domain, bool skip = false);
Json load_userdata_domain_or_die(std::string_view user, std::string_view domain, bool skip = false);
Json load_ssl_domain_userdata_or_die(std::string_view user, std::string_view domain, bool skip = false);

std::optional<std::string> get_real_domain(std::string_view user, std::string_view domain,
                                           const std::optional<Json>& main = std::nullopt);
std::pair<Json, std::string> load_userdata_real_domain(std::string_view user, std::string_view domain,
                                                       const std::optional<Json>& main = std::nullopt);

bool is_parked_domain(std::string_view user, std::string_view domain);
// The serving subdomain.
std::optional<std::string> is_addon_domain(std::string_view user, std::string_view domain);
std::optional<std::string> get_domain_type(std::string_view user, std::string_view domain);
std::vector<std::string> get_ssl_domains(std::string_view user);

std::string get_userdata_file_for_domain(std::string_view user, std::string_view domain);
bool user_has_domain(std::string_view user, std::string_view domain);
bool user_has_ssl_domain(std::string_view user, std::string_view domain);

std::vector<std::string> get_subdomains(std::string_view user);
std::vector<std::string> get_parked_domains(std::string_view user);
std::vector<std::string> get_addon_domains(std::string_view user);
// The main domain, then subdomains, parked and add-on domains.
std::vector<std::string> get_all_domains_for_user(std::string_view user);

// True for a directory, false for nothing there; anything else throws.
bool user_exists(std::string_view user);

void clear_memory_cache_for_user(std::string_view user);
void clear_memory_cache_for_user_vhost(std::string_view user, std::string_view vhost);

std::optional<std::string> get_domain_for_quillboxid(std::string_view user, std::string_view id);
// "0" when the domain has none.
std::string get_quillboxid_for_domain(std::string_view user, std::string_view domain);
std::vector<std::string> get_all_quillboxids_for_user(std::string_view user);
struct Website {
    std::string domain, id;
    bool staging = false;
    bool operator==(const Website&) const = default;
};
std::vector<Website> get_all_quillbox_websites_for_user(std::string_view user);

}  // namespace Orvane::Config::userdata::Load
