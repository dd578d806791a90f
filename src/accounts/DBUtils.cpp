/*
 * Copies a user name without its dots and hyphens, so "a.b-c" and "abc" give the same name.
 */
#include "accounts/DBUtils.hpp"

namespace Orvane::DB::Utils {

std::string username_to_dbowner(std::string_view user) {
    std::string out;
    out.reserve(user.size());
    for (char c : user)
        if (DBOWNER_DROPPED_CHARACTERS.find(c) == std::string_view::npos) out += c;
    return out;
}

}  // namespace Orvane::DB::Utils
