// The update preferences file: which tier the panel follows, how panel,
// package and plug-in updates run, whether security updates are applied and
// where updates are staged. Every load repairs what it reads (unknown empty
// keys go, bad values fall back to their defaults, missing keys are added);
// for root a repair that changed anything is written back under the file's
// lock.
//
//   namespace UC = Orvane::Update::Config;
//   Json conf = UC::load();
//   if (UC::is_permitted("updates", conf)) run_update();
//
// The file is "KEY=value" lines (ConfigFiles::orvane_update_conf()).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/Json.hpp"

namespace Orvane::Update::Config {

// The valid keys with their defaults. STAGING_DIR's default is the panel's
// installation directory, read at call time.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> FIXED_DEFAULTS = {{
    {"ORVANE", "release"},
    {"UPDATES", "daily"},
    {"PACKAGES", "daily"},
    {"PLUGINS", "daily"},
    {"SECURITY_UPDATES", "automatic"},
}};
inline constexpr std::string_view STAGING_DIR_KEY = "STAGING_DIR";
inline constexpr std::array<std::string_view, 3> CADENCE_KEYS = {"UPDATES", "PACKAGES", "PLUGINS"};
inline constexpr std::array<std::string_view, 3> CADENCE_VALUES = {"daily", "manual", "never"};
inline constexpr std::array<std::string_view, 2> SECURITY_UPDATES_VALUES = {"automatic", "manual"};
// Updates off, and updates only when run by hand (not from the scheduler).
inline constexpr std::string_view CADENCE_OFF = "never";
inline constexpr std::string_view CADENCE_BY_HAND = "manual";
// The kind of update that never runs while the panel is being installed.
inline constexpr std::string_view NOT_DURING_INSTALL_KEY = "UPDATES";
// What a tier given as a bare version number starts with.
inline constexpr std::string_view VERSION_PREFIX = "11.";
// Removed from every value but STAGING_DIR's: what a shell or a URL would
// read as more than a word.
inline constexpr std::string_view REMOVED_CHARACTERS = " \t;&|$`\\\"'<>(){}[]*?!#~^%";

std::string orvane_update_conf();

// The six keys, sorted, and their defaults.
std::array<std::string, 6> valid_keys();
Json defaults();
std::array<std::string, 3> cadence_keys();
std::array<std::string, 3> valid_cadence_values();
std::array<std::string, 2> valid_security_updates_values();
// Case-insensitive.
bool is_valid_cadence(std::string_view value);
bool is_valid_security_updates(std::string_view value);

// A directory fit for staging updates: absolute; missing (it will be made),
// or a directory root owns and may write, with neither group- nor
// world-write permission, below directories and links that only root can
// change, and on another device than the installation directory unless it
// is that directory. With die_on_failure a failure throws PlainError naming
// the path and the reason; otherwise it returns false.
bool validate_staging_dir(const std::string& path, bool die_on_failure = false);

// Repairs `map` in place; the number of changes. Throws only for a bad
// staging directory with die_on_failure.
int sanitize(Json& map, bool die_on_failure = false);

// The repaired preferences. A missing file is made with the defaults (for
// root). Throws PlainError during installation in any program but the
// installer.
Json load();

// Repairs a copy of `map` and writes it (keys sorted) under the file's
// lock: true when written; nothing for a caller who is not root, for a
// value that is not a map, and for a write that fails (with
// die_on_failure, that throws PlainError naming the file and the error).
std::optional<bool> save(const Json& map, bool die_on_failure = false);

// The ORVANE value (of `map`, or of the file).
std::string get_tier(const std::optional<Json>& map = std::nullopt);
std::string get_update_type();

// Whether the kind of update `key` (any case) may run now: not when its
// value is empty, is CADENCE_OFF, or is CADENCE_BY_HAND while
// ORVANE_IS_CRON is set (values compared in any case), nor for
// NOT_DURING_INSTALL_KEY while ORVANE_BASE_INSTALL is set.
bool is_permitted(std::string_view key, const Json& map);

}  // namespace Orvane::Update::Config
