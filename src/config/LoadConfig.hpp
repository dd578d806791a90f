// The one reader of the panel's line-oriented key/value configuration files,
// and an on-disk parse cache (a JSON copy of a parsed file, kept per user)
// that callers may consult before parsing.
//
// A file is a list of lines ending in LF or CR LF; comment lines are dropped,
// every other line is split at the first delimiter into key and value:
//
//   # the panel's settings
//   ADDR=192.0.2.1
//   NS=ns1.example.com
//
//   namespace LC = Orvane::Config::LoadConfig;
//   std::optional<Json> conf = LC::loadConfig("/var/orvane/main.conf");
//   auto pairs = LC::loadConfig(path, {.delimiter = ": ", .allow_undef_values = true});
//   auto locked = LC::loadConfig_locked(path, {.rw = true});   // map, handle and lock
//
// Reading never throws for a missing, unreadable or malformed file: it logs
// and returns nothing (a lock wait that times out does throw, as the lock
// protocol does). Only the cache operations throw, for a missing
// required argument.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/Json.hpp"
#include "files/lock/SafeFile.hpp"

namespace Orvane::Config::LoadConfig {

// Between key and value, shared with the writer (FlushConfig).
inline constexpr std::string_view DEFAULT_DELIMITER = "=";
// Lines that match are comments: optional white space, then "#".
inline constexpr std::string_view DEFAULT_COMMENT = R"(^\s*#)";

// A delimiter holding any of these characters is a pattern, not a text.
inline constexpr std::string_view PATTERN_CHARACTERS = "\\^$.|?*+()[]{}";
// True when loadConfig reads `delimiter` as a PCRE pattern; FlushConfig
// refuses to write with such a delimiter, since the file would not read back.
bool delimiter_is_pattern(std::string_view delimiter);

// Parse options; every field is optional.
struct Options {
    // The text between key and value. A delimiter made only of characters
    // without a special meaning in patterns is found literally; any other is
    // a PCRE pattern (so "\s+" splits at a run of white space).
    std::optional<std::string> delimiter;
    // A PCRE pattern of comment lines, matched against each line without its
    // line end.
    std::optional<std::string> comment;
    // Lines that match this pattern are skipped.
    std::optional<std::string> regexp_to_preprune;
    // A line without the delimiter yields its key with a null value.
    bool allow_undef_values = false;
    // Store value -> key.
    bool use_reverse = false;
    // Repeated keys collect their values in a list (every value is a list).
    bool use_hash_of_arr_refs = false;
    // Parse at most this many lines (comment and pre-pruned lines not counted).
    std::optional<size_t> limit;
    // Keys removed from the result: a list of keys or a map whose keys are
    // removed. Anything else makes the parse fail.
    Json skip_keys = nullptr;
    // Open under the file lock and hand back the open handle and the lock
    // (only loadConfig_locked can hand them back; loadConfig releases them).
    bool keep_locked_open = false;
    // Open for reading and writing under the file lock (released after
    // parsing unless keep_locked_open).
    bool rw = false;
    // On an open failure, do not test readability first.
    bool skip_readable_check = false;
    // For the cache test: an empty cached map counts as invalid.
    bool empty_is_invalid = false;
};

// Parses `file` into a new map. nullopt (logged) when the file can't be
// stat'ed, opened, locked or parsed.
std::optional<Json> loadConfig(const std::string& file, const Options& options = {});

// Parses `file` and merges its pairs into `conf` (a later key replaces an
// earlier one). A `conf` that is not a map is logged and replaced by a new
// map. False (logged) on failure; `conf` is then unchanged.
[[nodiscard]] bool loadConfig_into(const std::string& file, Json& conf, const Options& options = {});

// keep_locked_open: the map, the open handle (read-only, or read-write with
// `rw`) positioned after what was read, and the lock of the shared lock
// protocol (dot-lock plus flock). On failure conf is nullopt, handle and lock
// are empty and `error` says why. release() (or destruction) gives up both.
struct LockedConfig {
    std::optional<Json> conf;
    // Declared before the handle, so that destruction closes the handle (and
    // its flock) before the dot-lock goes, as SafeFile::safeclose does.
    std::optional<SafeFileLock> lock;
    SafeFile::Handle handle;
    std::string error;
    // Closes the handle and releases the lock; true when both went well.
    bool release();
};
LockedConfig loadConfig_locked(const std::string& file, Options options = {});

// The result of parsing a handle: ok with the map, or not ok with the error.
struct ParseResult {
    bool ok = false;
    Json conf = Json::object();
    std::string error;
};
// Reads `fd` to its end and parses the text.
ParseResult parse_from_filehandle(int fd, const Options& options = {});

// ---- The parse cache ----

// A file's modification time as found by stat.
using FileTime = struct timespec;
// The modification time of `path`, nullopt when it can't be stat'ed.
std::optional<FileTime> file_mtime(const std::string& path);

struct CacheResult {
    bool ok = false;
    Json conf = Json::object();  // the cached map (or conf_ref's merge)
    std::string reason;          // why the cache was not used
};
// The cached map of `file` when the cache is valid: the source's time
// `filesys_mtime` is known, the cache is a regular file owned by the
// effective user, newer than the source and not in the future. Times are compared in whole seconds when either of the two is a
// whole second, else to the nanosecond. With `conf_ref` and
// `load_into_conf_ref`, the map is merged into *conf_ref and returned.
// An empty cache_file throws MissingParameter.
CacheResult load_from_cache_if_valid(const std::string& cache_file, const std::string& file, Json* conf_ref,
                                     bool load_into_conf_ref, std::optional<FileTime> filesys_mtime,
                                     bool empty_is_invalid);

// The cache file for `file` parsed with `options`: the cache directory, the
// file's path with "/" as "_" ("_" and "%" escaped as "%5F" and "%25", so
// two paths never share a name), a "." and a tag of the options: a short
// name for a common option set, else 8 hex digits of a fast hash of the
// options' unambiguous text. An empty cache_dir throws MissingParameter.
std::string get_cache_file(const Options& options, const std::string& cache_dir, const std::string& file);

// Creates the cache directories with mode 0700 (the user's directories
// below the home directory first, then cache_dir) and writes `data`
// atomically with mode 0600. Failures are logged (and a half-written cache
// removed); always returns true.
bool write_cache(const std::string& cache_file, const std::string& cache_dir, const std::string& homedir,
                 bool is_root, const Json& data);

// (home directory, cache directory) of the effective user: root's cache is
// below the product configuration directory, any other user's below the
// home directory (one level deeper per team user named by TEAM_USER).
// nullopt when no home directory is known or TEAM_USER is no valid name.
std::optional<std::pair<std::string, std::string>> get_homedir_and_cache_dir();

// Sets (with an argument) and returns the product configuration directory
// used for root's cache; by default the Var root.
std::string default_product_dir(std::optional<std::string> dir = std::nullopt);

}  // namespace Orvane::Config::LoadConfig
