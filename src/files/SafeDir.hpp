// Removing a directory and everything below it without ever following a
// symbolic link out of it.
//
//   if (Orvane::SafeDir::RM::safermdir(dir)) ...   // gone
#pragma once

#include <optional>
#include <string>

namespace Orvane::SafeDir::RM {

// nullopt when `dir` is not a directory (a symbolic link to one included:
// neither the link nor its target is touched). Otherwise removes it: first
// as an empty directory, then after removing its non-directory entries one
// by one (stopping at the first failure), at last by removing the whole
// tree below it. Links inside are removed, never followed. True when the
// directory is gone, else nullopt.
std::optional<bool> safermdir(const std::string& dir);

}  // namespace Orvane::SafeDir::RM
