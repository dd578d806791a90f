// Is a path a symbolic link?
//
//   auto type = Orvane::FileUtils::LinkTest::get_type(path);   // nullopt when missing
//   if (type == Orvane::FileUtils::LinkTest::LINK) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Orvane::FileUtils::LinkTest {

inline constexpr std::string_view LINK = "link";
inline constexpr std::string_view NOT_LINK = "not_link";

// LINK, NOT_LINK, or nullopt when the path is missing. Other failures throw
// a base exception with the path and the error. errno is kept.
std::optional<std::string> get_type(const std::string& path);

}  // namespace Orvane::FileUtils::LinkTest
