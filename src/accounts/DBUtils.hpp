// Names of an account's databases.
//
//   std::string owner = Orvane::DB::Utils::username_to_dbowner("bob.smith");  // "bobsmith"
#pragma once

#include <string>
#include <string_view>

namespace Orvane::DB::Utils {

// Characters that a user name may hold and a database owner name may not.
inline constexpr std::string_view DBOWNER_DROPPED_CHARACTERS = ".-";

// The user name without DBOWNER_DROPPED_CHARACTERS: the owner name of the
// user's databases.
std::string username_to_dbowner(std::string_view user);

}  // namespace Orvane::DB::Utils
