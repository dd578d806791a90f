// The state of the current panel login, process-wide: who the user is, the
// account record with its features, the main configuration map and the
// error map kept by context name. initov fills it.
//
//   Orvane::initov("alice");
//   if (Orvane::hasfeature("ftp")) ...;
//   Orvane::CONF().get("ADDR");                 // the shared main configuration
//   Orvane::CONF().set("ADDR", "x");            // this process's own copy from now on
//   Orvane::OVERROR()["main"] = "The daemon is not running.";
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"
#include "net/Cookies.hpp"

namespace Orvane {

// Error text by context name (Orvane::App::context()).
std::map<std::string, std::string>& OVERROR();

// The application name set when none is.
inline constexpr std::string_view DEFAULT_APPNAME = "orvane";
// Logins that are the panel's own administrators: no account record, the
// panel's home directory, ROOT_FEATURES only.
inline constexpr std::string_view ROOT_LOGINS[] = {"root", "orvaneadmin"};
// The panel's own system user, whose host name is its domain.
inline constexpr std::string_view SYSTEM_USER = "orvane";
// The BWLIMIT that means no limit (as does an empty one): stored as 0.
inline constexpr std::string_view BWLIMIT_UNLIMITED = "unlimited";
// The most team users with roles, for a MAX_TEAM_USERS that is no number.
inline constexpr std::string_view MAX_TEAM_USERS_WITH_ROLES = "7";
// A theme of mail-only accounts (besides names ending in "mail"), and the
// theme such an account falls back to.
inline constexpr std::string_view MAIL_ONLY_THEME = "mailonly";
// hasfeature: ALIAS_FEATURE means either of ALIAS_OF; the custom features
// file never decides UNCUSTOMISABLE_FEATURE; a root login has exactly
// ROOT_FEATURES.
inline constexpr std::string_view ALIAS_FEATURE = "filemanager_or_ftp";
inline constexpr std::string_view ALIAS_OF[] = {"filemanager", "ftp"};
inline constexpr std::string_view UNCUSTOMISABLE_FEATURE = "overdesk_login";
inline constexpr std::string_view ROOT_FEATURES[] = {"overdesk_login", "ssl"};

struct UserData {
    std::string user, pass;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name, home, shell;
};

struct UserState {
    std::string user, authuser, httphost;
    bool rootlogin = false;
    std::string abshomedir;
    UserData USERDATA;
    Json OVDATA = Json::object();
    std::vector<std::string> DOMAINS;
    Json OVVAR = Json::object();  // debug, featuredebug
    Json OVCACHE = Json::object();
    bool NEEDSREMOTEPASS = false;
    struct timespec FEATURE_CACHE_MTIME {};
    Cookies::CookieMap Cookies;
};
UserState& state();

// The main configuration map, loaded on first use and shared with every
// other reader until this process changes it: the first change makes a
// copy of its own, so no change ever reaches the shared cache.
class ConfMap {
public:
    const Json& map();
    std::string get(std::string_view key);
    bool contains(std::string_view key);
    void set(const std::string& key, std::string value);
    void erase(std::string_view key);
    // An empty map of its own.
    void clear();
    // Forgets everything; the next use loads again.
    void reset();

private:
    Json& own();
    std::shared_ptr<const Json> shared_;
    std::optional<Json> own_;
};
ConfMap& CONF();

// Fills the state for `user` (see state()); throws UserNotFound for a user
// the password cache does not know and for a non-reseller account without
// a record.
void initov(std::optional<std::string> user = std::nullopt);
// Forgets the whole state (tests, and a process that serves another login).
void clear_state();

std::string current_username();
// The home directory of the effective user, looked up again when that
// user changed; set_homedir fixes it for the current effective user.
std::string homedir();
void set_homedir(std::string dir);
// Whether the current user is a reseller, remembered per user.
bool isreseller();

// Whether the current login has `feature`; false for an empty name.
bool hasfeature(std::string_view feature);
// Keeps `error` (or a default text) in OVERROR under `module`; returns 0.
int set_api_error(std::optional<std::string> error, std::string_view module);
// The absolute path with every link resolved (as far as it exists).
std::string resolvesymlinks(const std::string& path);
// Fills state().Cookies from the request's cookie header.
void loadcookies();

}  // namespace Orvane
