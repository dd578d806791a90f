// The writer of the panel's line-oriented key/value configuration files:
// one "key<delimiter>value" line per key, read back by LoadConfig.
//
//   namespace FC = Orvane::Config::FlushConfig;
//   FC::flushConfig("/var/orvane/main.conf", conf, "=", "# written by the panel", {.sort = true});
//   FC::flushConfig(locked.handle.get(), conf);           // rewrites an open file in place
//
// Keys and values that would break the line format are refused, so that one
// value can never add a line: a key that is empty or holds the delimiter, CR,
// LF or NUL, and a value that holds CR, LF or NUL. A delimiter is written
// literally, so one the reader would take as a pattern ("|", ".", "+", ...)
// is refused too.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "config/LoadConfig.hpp"
#include "core/Json.hpp"

namespace Orvane::Config::FlushConfig {

struct Options {
    // Keys in ascending byte order (a map's own order is already sorted;
    // kept for callers that say so).
    bool sort = false;
    // The new file's exact mode; else the existing file's permission bits;
    // else 0644.
    std::optional<mode_t> perms;
    // A list value writes one line per element.
    bool allow_array_values = false;
    // Refused: writing never keeps an existing file.
    bool no_overwrite = false;
};

// The file text: the header (with a line end added when it lacks one), then
// one line per key; a null value writes the key alone. Throws
// InvalidParameter {name, value} for a key or value the format can't hold,
// for a map, or a list without allow_array_values, as a value, and for an
// empty delimiter or one that LoadConfig reads as a pattern
// (LoadConfig::delimiter_is_pattern), since the file would not read back.
std::string serialize(const Json& map, bool do_sort = false,
                      std::string_view delimiter = LoadConfig::DEFAULT_DELIMITER,
                      std::optional<std::string_view> header = std::nullopt, bool allow_array_values = false);

// Replaces the file at `path` atomically (temporary file in its directory,
// fsync, rename, fsync of the directory) with the exact mode of
// Options::perms. False (logged as a warning) when `path` is empty, `map` is
// not a map, a key or value is refused or the write fails; nothing is
// written then. no_overwrite throws Unsupported.
bool flushConfig(const std::string& path, const Json& map, std::string_view delimiter = LoadConfig::DEFAULT_DELIMITER,
                 std::optional<std::string_view> header = std::nullopt, const Options& options = {});

// Rewrites the open file `fd` in place (from offset 0, truncated after the
// text). Refusals as above return false; a failed write throws as
// FileUtils::Write::write_fh does.
bool flushConfig(int fd, const Json& map, std::string_view delimiter = LoadConfig::DEFAULT_DELIMITER,
                 std::optional<std::string_view> header = std::nullopt, const Options& options = {});

}  // namespace Orvane::Config::FlushConfig
