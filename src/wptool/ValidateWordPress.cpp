#include "wptool/ValidateWordPress.hpp"

#include <algorithm>
#include <string>

#include "core/Exception.hpp"
#include "core/Regex.hpp"

namespace Orvane::Validate::WordPress::Slug {

std::string_view pattern() {
    // A leading "-" would read as an option, "/" and ".." would leave the
    // plugins or themes directory: none of them is any directory's slug.
    return R"(\A(?!.*\.\.)[A-Za-z0-9_][A-Za-z0-9_.\-]{0,199}\z)";
}

bool is_valid(std::optional<std::string_view> slug) {
    static const Regex kSlug{pattern()};
    return slug && kSlug.matches(*slug);
}

int validate_or_die(std::optional<std::string_view> slug) {
    if (!slug || slug->empty()) throw_exception("MissingParameter", Json{{"name", "slug"}});
    if (!is_valid(slug))
        throw_exception("InvalidParameter", "“[_1]” is not a valid WordPress slug.", {std::string(*slug)});
    return 1;
}

}  // namespace Orvane::Validate::WordPress::Slug

namespace Orvane::Validate::WordPress::UserRole {

bool is_valid(std::optional<std::string_view> role) {
    return role && std::ranges::find(VALID_USER_ROLES, *role) != std::end(VALID_USER_ROLES);
}

int validate_or_die(std::optional<std::string_view> role) {
    if (!is_valid(role))
        throw_exception("InvalidParameter", "“[_1]” is not a valid WordPress user role.",
                        {role ? std::string(*role) : std::string()});
    return 1;
}

}  // namespace Orvane::Validate::WordPress::UserRole
