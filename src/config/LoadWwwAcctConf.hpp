// The account-creation configuration: a public key/value file (readable by
// everyone) and a root-only companion holding its sensitive keys. Root sees
// both merged; every other user sees the public keys only. Each file has a
// JSON cache beside it: the public file's (mode 0644) holds the public keys
// alone, the companion's (mode 0600) the public and the sensitive keys.
//
//   namespace WA = Orvane::Config::LoadWwwAcctConf;
//   if (auto conf = WA::loadwwwacctconf()) use((*conf)["HOMEDIR"]);
//
// Lines are "KEY value" (key and value split at the first run of white
// space; a key alone has no value). Every defined value is kept without
// trailing white space, HOMEDIR normalised and HOMEMATCH without trailing
// slashes. The keys of ALWAYS_PRESENT_KEYS are always in the map (null when
// no file sets them).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/Json.hpp"

namespace Orvane::Config::LoadWwwAcctConf {

inline constexpr std::array<std::string_view, 7> ALWAYS_PRESENT_KEYS = {
    "ADDR", "CONTACTEMAIL", "DEFMOD", "HOMEDIR", "HOMEMATCH", "NS", "NS2"};
// What a cache file's name adds to its source's.
inline constexpr std::string_view CACHE_SUFFIX = ".cache";
// Between key and value (a pattern: the first run of white space).
inline constexpr std::string_view DELIMITER = R"(\s+)";

// The account-creation map; nothing when the public file does not exist.
// Answers from memory while the effective uid and both files' modification
// times are those of the last load.
std::optional<Json> loadwwwacctconf();

// Forgets the memory cache.
void reset_mem_cache();
// Removes both cache files and the memory cache.
void reset_caches();
// Sets (with an argument) and returns the directory of the two files
// (default: ConfigFiles::system_config_dir(), read at call time).
std::string default_conf_dir(std::optional<std::string> dir = std::nullopt);
// The paths of the public file and of the companion.
std::string wwwacctconf();
std::string wwwacctconfshadow();
// From now on the JSON caches are neither read nor written.
void reset_has_serializer();

}  // namespace Orvane::Config::LoadWwwAcctConf
