// Open-flag constants by name.
//
//   int flags = Orvane::Fcntl::or_flags({"O_WRONLY", "O_CREAT", "O_EXCL"});
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Orvane::Fcntl {

// The bitwise or of the named open-flag constants, cached per list of
// names. An unknown name throws InvalidParameter naming it.
int or_flags(const std::vector<std::string>& names);

// The same for a text of names joined by "|" ("O_WRONLY|O_CREAT").
int or_flags(std::string_view joined);

}  // namespace Orvane::Fcntl
