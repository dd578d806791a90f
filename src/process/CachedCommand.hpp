// Running a slow program once and keeping its output: in a per-user cache
// file (the "datastore" file) and, for calls with an age limit, in a
// per-process memory cache. A kept result stays valid until it is older than
// the caller's age limit, older than a reference time, or older than the
// program's binary (its modification or change time).
//
//   auto out = Orvane::CachedCommand::cachedcommand("/usr/bin/nproc", {});
//   auto ver = Orvane::CachedCommand::cachedmcommand(3600, "/usr/sbin/nginx", {"-v"});
//   Orvane::CachedCommand::invalidate_cache("/usr/sbin/nginx", {"-v"});
//
// One naming rule serves every call: the file is named from the program and
// its first MAX_NAMED_ARGS arguments (all of them with `exact`), so calls that
// differ only in a later argument share a file. The name is an injective
// translation of the parts (see Utils::get_datastore_filename), hashed when
// it would be longer than a file name may be.
//
// Nothing here throws for a failed program: its output is then missing and
// nothing is kept. A program given by an absolute path that is missing or not
// executable gives no output and a warning.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/SafeRun.hpp"

namespace Orvane::CachedCommand {

using Output = std::optional<std::string>;
// Produces the output of a call (nothing: the program failed).
using Producer = std::function<Output(const std::string& binary, const std::vector<std::string>& args)>;

// Arguments that name the cache file unless a call is `exact`.
inline constexpr size_t MAX_NAMED_ARGS = 4;
// Outputs at least this long are kept on disk only, never in memory.
inline constexpr size_t MAX_MEMORY_CACHE_LENGTH = 32768;
// The file names that the team-user directory serves.
inline constexpr std::string_view TEAM_USER_CACHE_PREFIX = "AVAILABLE_APPLICATIONS_CACHE";

// The core call. Times are seconds since the epoch, durations seconds; 0
// means "none" for each.
struct Call {
    std::string binary;
    std::vector<std::string> args;
    double ttl = 0;              // age limit
    double mtime = 0;            // reference time: a result older than it is stale
    bool exact = false;          // every argument names the file
    std::string regexcheck;      // a PCRE pattern the output must match to be used or kept
    double min_expire_time = 0;  // a result younger than this is always valid
    Producer get_result_cr;      // default: the program's stdout (stderr passed through)
};
Output cache_command(const Call& call);

// The default producer: runs `binary` through the command runner with the
// caller's environment, its standard error passed through; nothing when the
// program cannot start, is cut off, or exits non-zero.
Output run_program(const std::string& binary, const std::vector<std::string>& args);

// Any non-empty output is used and kept; an empty one runs the program again
// next time.
Output cachedcommand(const std::string& binary, const std::vector<std::string>& args);

// The program's standard error goes to the null device; with a ttl both
// time-outs of the run equal it.
struct NoErrors {
    std::string binary;
    std::vector<std::string> args;
    double mtime = 0;
    double ttl = 0;
};
Output cachedcommand_no_errors(const NoErrors& call);

// The reference time is the newest modification or change time of the
// binary and of `files`.
Output cachedcommand_multifile(const std::vector<std::string>& files, const std::string& binary,
                               const std::vector<std::string>& args);

// With an age limit of `ttl` seconds.
Output cachedmcommand(double ttl, const std::string& binary, const std::vector<std::string>& args);
inline Output cachedmcommand_r(double ttl, const std::string& binary, const std::vector<std::string>& args) {
    return cachedmcommand(ttl, binary, args);
}
// The program runs with the cleaned environment.
Output cachedmcommand_r_cleanenv(double ttl, const std::string& binary, const std::vector<std::string>& args);
// The clean-environment runner given the whole option set (program, args,
// time-outs...); its standard output is what is kept.
Output cachedmcommand_cleanenv2(double ttl, const SafeRun::Options& options);

struct Command2 {
    std::string bin;
    double age = 0;  // the ttl
    int timer = 0;   // when positive, both time-outs of the run
    bool exact = false;
    std::string regexcheck;
    std::vector<std::string> ARGS;
};
Output cachedmcommand2(const Command2& call);

// Deletes the file that cachedcommand(bin, args) would use, then runs the
// program without caching.
Output noncachedcommand(const std::string& bin, const std::vector<std::string>& args);

// True when cachedmcommand(ttl, bin, args) would find a valid file.
bool has_cache(double ttl, const std::string& bin, const std::vector<std::string>& args);

// The content of the cache file named by `name` alone (see Save::store).
Output retrieve(const std::string& name);

// Deletes the cache file and the memory entry of a call.
void invalidate_cache(const std::string& bin, const std::vector<std::string>& args);

void clear_memory_cache();

namespace Utils {
// The file name of a program with arguments: every part translated, joined
// by "=". In a part, [A-Za-z0-9,+-] and "." (except as a part's first
// character) stand for themselves, "/" is "_", and every other byte is "%"
// and two upper-case hex digits, so different part lists never share a name.
// A name longer than NAME_MAX is its first 150 bytes, "#" and the SHA-256 of
// the whole in hex ("#" appears in no translated name).
std::string get_datastore_filename(const std::string& binary, const std::vector<std::string>& args,
                                   bool exact = false);
// The cache directory of the effective user: the home directory's
// ".orvane/datastore", or, for names that begin with TEAM_USER_CACHE_PREFIX
// while TEAM_USER is set, ".orvane/team_datastore/<TEAM_USER>". Created with
// mode 0700 when missing (the home directory itself must exist). Nothing
// (and a warning) when there is no home directory, TEAM_USER is not one
// file name, or the directory cannot be made. The plain directory is
// remembered per process with the effective uid.
std::optional<std::string> get_datastore_dir(std::string_view name = "");
// The path of the cache file of `name` (a file name from
// get_datastore_filename).
std::optional<std::string> get_datastore_path(const std::string& filename, std::string_view name = "");
// Deletes the cache file of `name` with `args`: 1 when there was none, 1
// when it was deleted, 0 when it could not be.
int destroy(const std::string& name, const std::vector<std::string>& args = {});
// Kept for callers that call it: nothing is cached here.
inline void clearcache() {}
// The home directory the caches live in (under a test root, below it).
std::optional<std::string> homedir();
}  // namespace Utils

namespace Valid {
// A file time or a time given by the caller, in nanoseconds since the epoch.
using Nanos = int64_t;
struct Query {
    std::string datastore_file;
    std::optional<Nanos> datastore_file_mtime;  // default: from the file's status
    std::optional<off_t> datastore_file_size;   // likewise
    std::string binary;                          // a bare name is looked up in PATH
    double ttl = 0;
    double mtime = 0;
    double min_expire_time = 0;
    std::optional<Nanos> now;  // default: the current time
};
bool is_cache_valid(const Query& query);
Nanos to_nanos(double seconds);
}  // namespace Valid

namespace Save {
// Writes `data` as the cache file of `name` (mode 0600). Nothing is written
// when the directory is not owned by the effective uid (a warning says so).
bool store(const std::string& name, const std::string& data);
// Writes to the path of a cache file, with the same checks.
bool store_path(const std::string& path, const std::string& data);
}  // namespace Save

}  // namespace Orvane::CachedCommand
