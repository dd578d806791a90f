// The servers from which the panel fetches updates and other downloads:
// built-in defaults, overridden key by key by the sources file
// (ConfigFiles::ovsources_conf(), "KEY=value" lines). Read once per process.
//
//   std::string host = Orvane::Config::Sources::get_source("HTTPUPDATE");
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/Json.hpp"

namespace Orvane::Config::Sources {

// The keys and their defaults.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> DEFAULTS = {{
    {"HTTPUPDATE", "updates.orvane.net"},
    {"RSYNCUPDATE", "rsync.orvane.net"},
    {"TARBALLS", "tarballs.orvane.net"},
    {"MYIP", "https://myip.orvane.net"},
    {"NEWS", "https://news.orvane.net"},
    {"VERIFY", "https://verify.orvane.net"},
    {"STORE", "https://store.orvane.net"},
    {"LICENSE", "https://license.orvane.net"},
}};
// What get_source gives for a key that nothing sets: the default update server.
inline constexpr std::string_view DEFAULT_SOURCE = "updates.orvane.net";

// The path of the sources file.
std::string ovsources_conf_file();

// The sources map: the defaults, then the file's pairs, every value without
// leading and trailing white space. Kept for the process once read. Throws
// PlainError during installation in any program but the installer.
Json loadovsources();
// The value of `key`, DEFAULT_SOURCE when unset or empty; nothing for an
// empty key.
std::optional<std::string> get_source(std::string_view key);
// Replaces the kept map.
void set_cache(const Json& map);
// Forgets the kept map (the next call reads the file again).
void clear_cache();

}  // namespace Orvane::Config::Sources
