#include "files/StatCache.hpp"

#include <sys/stat.h>

#include <map>

#include "core/ErrnoGuard.hpp"

namespace Orvane::StatCache {

namespace {

struct Entry {
    int64_t mtime = 0;
    int64_t size = 0;
    int64_t ctime = 0;
};

std::map<std::string, Entry, std::less<>>& cache() {
    static std::map<std::string, Entry, std::less<>> entries;
    return entries;
}

const Entry& lookup(const std::string& path) {
    auto& c = cache();
    if (auto it = c.find(path); it != c.end()) return it->second;
    ErrnoGuard keep;
    struct stat st {};
    int rc = USE_LSTAT() ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
    Entry e;
    if (rc == 0) e = {st.st_mtim.tv_sec, st.st_size, st.st_ctim.tv_sec};
    return c.emplace(path, e).first->second;
}

}  // namespace

bool& USE_LSTAT() {
    static bool use = false;
    return use;
}

int64_t cachedmtime(const std::string& path) { return lookup(path).mtime; }

std::pair<int64_t, int64_t> cachedmtime_size(const std::string& path) {
    const Entry& e = lookup(path);
    return {e.mtime, e.size};
}

std::pair<int64_t, int64_t> cachedmtime_ctime(const std::string& path) {
    const Entry& e = lookup(path);
    return {e.mtime, e.ctime};
}

void clearcache() { cache().clear(); }

}  // namespace Orvane::StatCache
