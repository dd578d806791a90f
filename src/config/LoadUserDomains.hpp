// The domain maps: every domain of every account with its owner (the
// user-domains file), each account's main domain with its owner (the
// true-user-domains file) and each owner with its main domain (the
// domain-users file). Lines read "<domain>: <owner>"; the user-domains file
// also holds the line "*: nobody", which belongs to no account.
//
//   namespace LUD = Orvane::Config::LoadUserDomains;
//   std::optional<Json> by_owner = LUD::loaduserdomains(nullptr, false, true);  // owner -> [domains]
//   std::optional<Json> owners = LUD::loadtrueuserdomains();                    // domain -> owner
//   long long n = LUD::Count::counttrueuserdomains();
//
// A missing file is an empty map (no accounts); a file that exists but
// can't be read gives nullopt (logged), never an empty map.
#pragma once

#include <optional>
#include <string_view>

#include "core/Json.hpp"

namespace Orvane::Config::LoadUserDomains {

inline constexpr std::string_view DELIMITER = ": ";
// The line of the user-domains file that belongs to no account, as domain
// and as owner: dropped from every map, whichever way round it is read.
inline constexpr std::string_view NO_ACCOUNT_DOMAIN = "*";
inline constexpr std::string_view NO_ACCOUNT_OWNER = "nobody";

// The user-domains file as owner -> domain, or with `reverse` as
// domain -> owner; with `usearr` every value is the list of values of its
// key (owner -> all its domains). With `conf_ref` the pairs are merged into
// it and the result is a copy of it.
std::optional<Json> loaduserdomains(Json* conf_ref = nullptr, bool reverse = false, bool usearr = false);

// The true-user-domains file (domain -> owner), or with `reverse` the
// domain-users file (owner -> domain). Unless `ignore_limit`, at most as
// many lines are read as the server's configured maximum of accounts; no
// server-type record, or a maximum of 0, reads every line.
std::optional<Json> loadtrueuserdomains(Json* conf_ref = nullptr, bool reverse = false, bool ignore_limit = false);

namespace Count {
// The number of lines of the true-user-domains file; 0 when it does not
// exist. An open or read failure throws IO::FileOpenError or
// IO::FileReadError naming the file; a stat failure other than a missing
// file throws IO::StatError.
long long counttrueuserdomains();
// The number of account lines of the user-domains file: its lines less
// the one that belongs to no account, never below 0 (an empty or missing
// file is 0). Throws as counttrueuserdomains.
long long countuserdomains();
// Lines of a text: line feeds, plus one for a last line without one.
long long count_lines(std::string_view text);

namespace Active {
// The accounts of the true-user-domains file less those suspended, never
// below 0. Throws as counttrueuserdomains, and as
// Overdesk::Accounts::Suspended::suspended_users.
long long count_active_trueuserdomains();
}  // namespace Active
}  // namespace Count

}  // namespace Orvane::Config::LoadUserDomains
