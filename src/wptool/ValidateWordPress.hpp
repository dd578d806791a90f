// Checks of the two kinds of WordPress identifiers that the panel hands to
// the WordPress command line: plugin and theme slugs, and user roles.
//
//   if (!Orvane::Validate::WordPress::Slug::is_valid(slug)) refuse();
//   Orvane::Validate::WordPress::Slug::validate_or_die(slug);       // MissingParameter / InvalidParameter
//   Orvane::Validate::WordPress::UserRole::validate_or_die("editor");
//
// A valid slug can never be read as an option or a path by the tool that
// receives it: it begins with a letter, digit or "_", holds only letters,
// digits, "_", "-" and ".", never ".." and no "/" at all.
#pragma once

#include <optional>
#include <string_view>

namespace Orvane::Validate::WordPress::Slug {

// The longest slug accepted (the directory's own are far shorter).
inline constexpr size_t MAX_LENGTH = 200;

// The whole-value slug pattern, anchored at the absolute ends of the text.
std::string_view pattern();

// False for no slug; otherwise whether the whole slug matches the pattern.
bool is_valid(std::optional<std::string_view> slug);

// 1 for a valid slug. No slug or an empty one throws MissingParameter
// ("slug"); any other invalid slug throws InvalidParameter naming it.
int validate_or_die(std::optional<std::string_view> slug);

}  // namespace Orvane::Validate::WordPress::Slug

namespace Orvane::Validate::WordPress::UserRole {

// The default user roles of WordPress.
inline constexpr std::string_view VALID_USER_ROLES[] = {"administrator", "editor", "author", "contributor",
                                                        "subscriber"};

// False for no role; otherwise whether the role equals one of
// VALID_USER_ROLES exactly (case-sensitive: "Editor" is not valid).
bool is_valid(std::optional<std::string_view> role);

// 1 for a valid role; otherwise InvalidParameter naming it.
int validate_or_die(std::optional<std::string_view> role);

}  // namespace Orvane::Validate::WordPress::UserRole
