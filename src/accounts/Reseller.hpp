// Resellers: accounts allowed to create and manage other accounts, each
// with a set of privileges, as the resellers file lists them (one line per
// reseller: "name:priv1,priv2"; the privilege "all" grants every one).
//
//   if (Orvane::isreseller("bob")) ...
//   if (Orvane::Reseller::hasresellerpriv("bob", "create-acct")) ...
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane {

// True for the administrative names and for a known reseller; false for no
// user at all (an unknown caller is never given reseller rights).
bool isreseller(std::optional<std::string_view> user);

namespace Reseller {

using Privileges = std::set<std::string>;

// The names that count as resellers without a line in the file.
const std::vector<std::string>& administrative_names();
// The one name that holds every privilege.
inline constexpr std::string_view SUPERUSER = "root";

// False when either is missing; true for the superuser; else whether the
// reseller's set holds "all" or the privilege.
bool hasresellerpriv(std::optional<std::string_view> reseller, std::optional<std::string_view> privilege);
// The reseller's privileges, or an empty set.
Privileges get_one_reseller_privs(std::string_view reseller);
// Every reseller with its privileges; empty when the file does not exist.
std::map<std::string, Privileges> getresellersaclhash();
// The reseller names, sorted.
std::vector<std::string> getresellerslist();

// Forgets every cached answer (tests).
void clear_cache();

}  // namespace Reseller

}  // namespace Orvane

namespace Overdesk::Resellers::Check {

// Whether the resellers file has the user's line; a user is required
// (InvalidParameter for an empty name).
bool is_reseller(std::string_view user);

}  // namespace Overdesk::Resellers::Check
