// A process-wide cache of file modification times, sizes and change times,
// for callers that ask the same question of the same file many times.
//
//   if (Orvane::StatCache::cachedmtime(path) > cache_mtime) reload();
//   Orvane::StatCache::clearcache();    // after changing the files
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Orvane::StatCache {

// When true, symbolic links are reported on themselves (lstat); default false.
bool& USE_LSTAT();

// Seconds of the modification time; 0 for a missing file (and cached so).
int64_t cachedmtime(const std::string& path);
// {mtime, size}.
std::pair<int64_t, int64_t> cachedmtime_size(const std::string& path);
// {mtime, ctime}.
std::pair<int64_t, int64_t> cachedmtime_ctime(const std::string& path);

void clearcache();
// Nothing to set up: kept for callers that call it.
inline void StatCache_init() {}

}  // namespace Orvane::StatCache
