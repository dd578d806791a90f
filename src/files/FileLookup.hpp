// Looking up one key in a file of "key: value" lines (the domain maps and
// their kin).
//
//   auto owner = Orvane::FileLookup::filelookup("/etc/userdomains", "www.example.com");
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Orvane::FileLookup {

inline constexpr size_t MAX_CHUNK = 4194304;

// The value of the first line for `key` (or for "www." + key; a key given
// with "www." loses it first): what follows the first ":", without the line
// end, a trailing comment (white space, "#", the rest) and surrounding
// white space. Lines that start with "#" (after white space) are skipped.
// nullopt when the file is missing or has no such line. A key that is
// empty or holds ":", a line break or NUL cannot name a line: InvalidParameter.
// Open failures but ENOENT: IO::FileOpenError {path, mode, error}; read
// errors IO::FileReadError {path, error}.
std::optional<std::string> filelookup(const std::string& path, std::string_view key);

}  // namespace Orvane::FileLookup
