// Read-only answers from prebuilt JSON cache files. Each named cache is a
// file (ConfigFiles::global_cache_file) holding three sections: "command"
// (joined command line -> output), "file" (path -> content) and "data"
// (key -> value). A file is loaded on first use with its modification time;
// one that is missing, unreadable, not a plain file of root's or not a JSON
// map is an empty cache. Whatever a cache cannot answer freshly enough is
// computed the ordinary way.
//
//   auto out = Orvane::GlobalCache::cachedcommand("system", {"/usr/bin/nproc"});
//   Json v = Orvane::GlobalCache::data("system", "cpus", file_mtime);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Json.hpp"

namespace Orvane::GlobalCache {

// Sets (with an argument) and returns the directory of the cache files
// (default: the product configuration directory, read at call time).
std::string default_product_dir(std::optional<std::string> dir = std::nullopt);

// The kept output of the command (program first, joined by blanks) when
// the cache is newer than the program file's modification and change times;
// otherwise the program's output through CachedCommand::cachedcommand.
std::optional<std::string> cachedcommand(const std::string& name, const std::vector<std::string>& command);
// The kept output while the cache's time plus max_age is later than now;
// otherwise CachedCommand::cachedmcommand(max_age, ...).
std::optional<std::string> cachedmcommand(const std::string& name, double max_age,
                                          const std::vector<std::string>& command);
// The kept content of `file` when the cache is newer than `mtime` (default:
// the file's modification time); otherwise the file as read now.
std::optional<std::string> loadfile(const std::string& name, const std::string& file,
                                    std::optional<int64_t> mtime = std::nullopt);
// The kept value of `key` when the cache is newer than test_mtime; else null.
Json data(const std::string& name, const std::string& key, int64_t test_mtime);
// The cache's modification time in seconds; 0 for an empty cache.
int64_t get_cache_mtime(const std::string& name);
// Forgets every loaded cache.
void clearcache();

}  // namespace Orvane::GlobalCache
