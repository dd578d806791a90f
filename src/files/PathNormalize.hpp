// Normalising a path by text alone (no file-system access).
//
//   Orvane::Path::Normalize::normalize("/a/./b/../c//d")  -> "/a/c/d"
//   Orvane::Path::Normalize::normalize("../x/../../y")    -> "../../y"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Orvane::Path::Normalize {

// nullopt for an empty path. Drops empty and "." segments; ".." removes the
// previous kept segment. An absolute path keeps its root and drops ".."
// that would climb above it ("/.." is "/"); a relative one keeps such ".."
// in front. A relative path that cancels out entirely gives "".
std::optional<std::string> normalize(std::string_view path);

}  // namespace Orvane::Path::Normalize
