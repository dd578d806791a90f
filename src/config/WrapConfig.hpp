// The environment passed to the panel's privileged wrapper: only variables
// on a fixed allow list, each value bounded.
//
//   Json env = Orvane::Wrap::Config::safe_hashref_of_allowed_env();   // {"HTTP_HOST": "...", ...}
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "core/Json.hpp"

namespace Orvane::Wrap::Config {

inline constexpr std::array<std::string_view, 8> ALLOWED_ENV = {
    "HTTPS", "HTTP_HOST", "LANG", "ORVANE_BASE_INSTALL", "REMOTE_ADDR", "REMOTE_USER", "SERVER_NAME", "TEAM_USER"};
// The longest value passed, in characters (UTF-8 sequences count once).
inline constexpr std::size_t MAX_VALUE_LENGTH = 1024;
// What an unset or empty variable is passed as.
inline constexpr std::string_view UNSET_VALUE = "";

// Every allowed variable's value, cut to MAX_VALUE_LENGTH characters.
Json safe_hashref_of_allowed_env();

}  // namespace Orvane::Wrap::Config
