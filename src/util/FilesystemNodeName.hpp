// The check of one name of a file or directory (a single path component),
// before it is joined to a directory: not empty, not "." or "..", at most
// 255 bytes, and free of "/" and NUL.
//
//   Orvane::Validate::FilesystemNodeName::validate_or_die(name);  // throws
//   if (!Orvane::Validate::FilesystemNodeName::is_valid(name)) ...
#pragma once

#include <string_view>

namespace Orvane::Validate::FilesystemNodeName {

// The longest name the file systems take.
inline constexpr size_t MAX_NAME_LENGTH = 255;

// Throws, in this order: Empty for an empty name; InvalidParameter for "."
// and ".." (metadata `name`); Limit for a name over 255 bytes (metadata
// `name`, `limit`); InvalidParameter for a "/" and then for a NUL (metadata
// `name`, `characters`: a list of the offending character).
void validate_or_die(std::string_view name);

// validate_or_die without the exception.
bool is_valid(std::string_view name);

}  // namespace Orvane::Validate::FilesystemNodeName
