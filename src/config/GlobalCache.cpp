/*
 * Answers questions about commands, files and plain values from root-owned JSON files, each read
 * once per name and then held in a process-wide map. The public lookups share one path: cache()
 * finds or loads the named file, entry() picks a section and key, and the caller weighs the
 * cache's time against what the answer depends on. When an entry is absent or too old, the command
 * and file lookups compute the answer live, while data() returns null. A loaded cache is not
 * reread until clearcache() runs, which setting a directory also triggers.
 */
#include "config/GlobalCache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "config/Conf.hpp"
#include "config/ConfigFiles.hpp"
#include "core/Text.hpp"
#include "core/TimeHiRes.hpp"
#include "files/LoadFile.hpp"
#include "files/Open.hpp"
#include "files/UniqueFd.hpp"
#include "files/codec/JSON.hpp"
#include "process/CachedCommand.hpp"
#include "util/FilesystemNodeName.hpp"

namespace Orvane::GlobalCache {
namespace {

struct Loaded {
    Json sections = Json::object();
    int64_t mtime_ns = 0;  // 0: an empty cache
};

std::optional<std::string>& product_dir_setting() {
    static std::optional<std::string> dir;
    return dir;
}

std::map<std::string, Loaded>& loaded() {
    static std::map<std::string, Loaded> m;
    return m;
}

Loaded load(const std::string& name) {
    Loaded out;
    // The name becomes part of a path, so one that is no valid node name yields an empty cache
    // before the file system is touched.
    if (!Validate::FilesystemNodeName::is_valid(name)) return out;
    std::string path = ConfigFiles::global_cache_file(default_product_dir(), name);
    struct stat st {};
    UniqueFd fd = FileUtils::Open::open_regular(path, O_RDONLY | O_NOFOLLOW, 0, &st);
    if (!fd || st.st_uid != 0) return out;
    static const bool json_loaded = JSON::FailOK::LoadJSONModule();
    Json data = json_loaded ? JSON::FailOK::LoadFile(fd.get(), path) : Json();
    if (!data.is_object()) return out;
    out.sections = std::move(data);
    out.mtime_ns = TimeHiRes::to_ns(st.st_mtim);
    return out;
}

const Loaded& cache(const std::string& name) {
    auto& m = loaded();
    auto it = m.find(name);
    // Empty results are stored too, so a missing file is not tried again at each call. Map nodes
    // do not move on insertion, so the returned reference holds until clearcache().
    if (it == m.end()) it = m.emplace(name, load(name)).first;
    return it->second;
}

// The entry of one section, when the cache has it.
const Json* entry(const Loaded& c, const char* section, const std::string& key) {
    if (c.mtime_ns == 0) return nullptr;
    auto s = c.sections.find(section);
    if (s == c.sections.end() || !s->is_object()) return nullptr;
    auto e = s->find(key);
    return e == s->end() ? nullptr : &*e;
}

std::optional<std::string> text_of(const Json* e) {
    if (!e || !e->is_string()) return std::nullopt;
    return e->get<std::string>();
}

constexpr int64_t kNs = 1000000000;

// The newer of a file's modification and change times; 0 when it is missing.
int64_t changed_ns(const std::string& path, bool with_ctime) {
    struct stat st {};
    // A missing file counts as time 0, so a kept answer about it passes the age test.
    if (::stat(path.c_str(), &st) != 0) return 0;
    int64_t m = TimeHiRes::to_ns(st.st_mtim);
    // A replaced program can carry an old modification time, but its change time still moves.
    return with_ctime ? std::max(m, TimeHiRes::to_ns(st.st_ctim)) : m;
}

}  // namespace

std::string default_product_dir(std::optional<std::string> dir) {
    if (dir) {
        product_dir_setting() = std::move(dir);
        // Caches loaded from the former directory would otherwise go on answering under the same
        // names.
        clearcache();
    }
    return product_dir_setting().value_or(Conf::product_config_dir());
}

std::optional<std::string> cachedcommand(const std::string& name, const std::vector<std::string>& command) {
    if (command.empty()) return std::nullopt;
    const Loaded& c = cache(name);
    if (auto out = text_of(entry(c, "command", Text::join(command, " ")))) {
        if (c.mtime_ns > changed_ns(command[0], true)) return out;
    }
    return CachedCommand::cachedcommand(command[0], {command.begin() + 1, command.end()});
}

std::optional<std::string> cachedmcommand(const std::string& name, double max_age,
                                          const std::vector<std::string>& command) {
    if (command.empty()) return std::nullopt;
    const Loaded& c = cache(name);
    // Age alone decides here, not the program file's times: a cache of second 1000 with max_age 60
    // answers until second 1060.
    if (auto out = text_of(entry(c, "command", Text::join(command, " "))))
        if (c.mtime_ns + CachedCommand::Valid::to_nanos(max_age) > TimeHiRes::time_ns()) return out;
    return CachedCommand::cachedmcommand(max_age, command[0], {command.begin() + 1, command.end()});
}

std::optional<std::string> loadfile(const std::string& name, const std::string& file, std::optional<int64_t> mtime) {
    const Loaded& c = cache(name);
    if (auto out = text_of(entry(c, "file", file))) {
        // The caller's whole seconds are scaled to nanoseconds, so with mtime 5 a cache written at
        // 5.2 s counts as newer.
        int64_t file_ns = mtime ? *mtime * kNs : changed_ns(file, false);
        if (c.mtime_ns > file_ns) return out;
    }
    return LoadFile::loadfile(file);
}

Json data(const std::string& name, const std::string& key, int64_t test_mtime) {
    const Loaded& c = cache(name);
    const Json* e = entry(c, "data", key);
    if (e && c.mtime_ns > test_mtime * kNs) return *e;
    return nullptr;
}

int64_t get_cache_mtime(const std::string& name) { return cache(name).mtime_ns / kNs; }

void clearcache() { loaded().clear(); }

}  // namespace Orvane::GlobalCache
