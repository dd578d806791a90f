// Which hosting accounts are suspended, why, since when, and whether only an
// administrator may lift the suspension.
//
// An account is suspended when its password field carries a suspension
// marker (or, when asked, when it is over its bandwidth limit). The reason
// is the account's file in the suspension directory, named after it; a
// second file "<user>.lock" beside it marks a locked suspension.
//
//   namespace S = Overdesk::Accounts::Suspended;
//   S::List list = S::getsuspendedlist({.fetchtime = true});
//   if (list.suspended.count("alice")) show(list.reason["alice"], list.time["alice"]);
//   std::set<std::string> gone = S::suspended_users();   // the directory alone
#pragma once

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "config/OvUser.hpp"

namespace Overdesk::Accounts::Suspended {

inline constexpr std::string_view LOCK_SUFFIX = ".lock";
// A password field that begins with the first marker, or holds the second,
// is a suspended account's.
inline constexpr std::string_view PASSWORD_PREFIX_MARKER = "!";
inline constexpr std::string_view PASSWORD_MARKER = "*LOCKED*";
inline constexpr std::string_view DEFAULT_REASON = "No reason given";
inline constexpr std::string_view BANDWIDTH_REASON = "Bandwidth limit exceeded";

// True when the password field marks a suspension.
bool is_suspension_marked(std::string_view password);

// The names that have a suspension file (lock files and names beginning
// with a dot left out). A missing directory means none; any other failure
// to list it throws IO::DirectoryOpenError or IO::DirectoryReadError, so
// that a broken directory never reads as "nobody is suspended".
std::set<std::string> suspended_users();

// True when the user's suspension is locked. False for a name that can't be
// one file name.
bool is_locked(std::string_view user);

// Which accounts to look at: all (from the true-owner map), one user, or a set.
using CheckUsers = std::variant<std::monostate, std::string, std::set<std::string>>;

struct Options {
    // Fill `time`.
    bool fetchtime = false;
    CheckUsers check_users;
    // Account files already loaded; those loaded here are added.
    std::map<std::string, Orvane::Config::OvUser::Object>* ovuser_data_by_user = nullptr;
    bool include_bandwidth_limited_users = true;
};

// Keyed by user, for the suspended users only.
struct List {
    std::map<std::string, int> suspended;       // 1
    std::map<std::string, std::string> reason;
    std::map<std::string, long long> time;      // with fetchtime: seconds since the epoch, 0 unknown
    std::map<std::string, int> locked;          // 1 or 0
};

List getsuspendedlist(const Options& options = {});

// Adds each user of `valid_users` named in the bandwidth directory (names
// beginning with a dot ignored) to `suspended`, with BANDWIDTH_REASON
// unless it has a reason already. A missing directory adds nothing; one
// that can't be listed is logged and adds nothing.
void get_bandwidth_suspended_users(std::map<std::string, int>& suspended, std::map<std::string, std::string>& reasons,
                                   const std::set<std::string>& valid_users);

}  // namespace Overdesk::Accounts::Suspended
