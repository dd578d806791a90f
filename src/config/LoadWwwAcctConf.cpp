#include "config/LoadWwwAcctConf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config/ConfigFiles.hpp"
#include "config/LoadConfig.hpp"
#include "core/Logger.hpp"
#include "core/TimeHiRes.hpp"
#include "files/Open.hpp"
#include "files/PathNormalize.hpp"
#include "files/UniqueFd.hpp"
#include "files/Write.hpp"
#include "files/codec/JSON.hpp"
#include "util/StringFunc.hpp"

namespace Orvane::Config::LoadWwwAcctConf {
namespace {

using Nanos = int64_t;

std::optional<Nanos> mtime_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return TimeHiRes::to_ns(st.st_mtim);
}

void trace(const std::string& text) {
    if (Debug::debug_level() >= 5) std::fprintf(stderr, "[LoadWwwAcctConf] %s\n", text.c_str());
}

std::optional<std::string>& conf_dir_setting() {
    static std::optional<std::string> dir;
    return dir;
}

bool& serializer_wanted() {
    static bool wanted = true;
    return wanted;
}

bool has_serializer() {
    static const bool loaded = JSON::FailOK::LoadJSONModule();
    return loaded && serializer_wanted();
}

// What the memory cache answers for: the map is only good for the same
// user and the same two files.
struct MemoryKey {
    uid_t euid = 0;
    std::string public_file;
    Nanos public_mtime = 0;
    std::optional<Nanos> shadow_mtime;
    bool operator==(const MemoryKey&) const = default;
};
struct Memory {
    MemoryKey key;
    Json map;
};
std::optional<Memory>& memory() {
    static std::optional<Memory> m;
    return m;
}

void clean(Json& map) {
    for (auto& [key, value] : map.items()) {
        if (!value.is_string()) continue;
        std::string v = StringFunc::Trim::rtrim(value.get<std::string>());
        if (key == "HOMEDIR" && !v.empty()) v = Path::Normalize::normalize(v).value_or(v);
        if (key == "HOMEMATCH")
            while (v.size() > 1 && v.back() == '/') v.pop_back();
        value = v;
    }
    for (auto key : ALWAYS_PRESENT_KEYS)
        if (!map.contains(key)) map[std::string(key)] = nullptr;
}

// A cache is only ever written by root: one owned by anybody else, or that
// is not a plain file, is not read.
std::optional<Json> read_cache(const std::string& path, Nanos public_mtime) {
    struct stat st {};
    UniqueFd fd = FileUtils::Open::open_regular(path, O_RDONLY | O_NOFOLLOW, 0, &st);
    if (!fd) return std::nullopt;
    Nanos cache_mtime = TimeHiRes::to_ns(st.st_mtim);
    if (st.st_uid != 0) {
        trace("the cache " + path + " is not root's");
        return std::nullopt;
    }
    if (cache_mtime <= public_mtime || cache_mtime >= TimeHiRes::time_ns()) {
        trace("the cache " + path + " is not newer than the file, or is in the future");
        return std::nullopt;
    }
    Json data = JSON::FailOK::LoadFile(fd.get(), path);
    if (!data.is_object() || data.empty()) {
        trace("the cache " + path + " holds no map");
        return std::nullopt;
    }
    trace("using the cache " + path);
    return data;
}

void write_cache(const std::string& path, const Json& map, mode_t mode) {
    try {
        FileUtils::Write::overwrite(path, JSON::Dump(map), {.mode = mode});
    } catch (const std::exception& e) {
        Debug::log_warn("The cache file “" + path + "” could not be written: " + e.what());
    }
}

const LoadConfig::Options& parse_options() {
    static const LoadConfig::Options o{.delimiter = std::string(DELIMITER), .allow_undef_values = true};
    return o;
}

}  // namespace

std::string default_conf_dir(std::optional<std::string> dir) {
    if (dir) conf_dir_setting() = std::move(dir);
    return conf_dir_setting().value_or(ConfigFiles::system_config_dir());
}

std::string wwwacctconf() { return ConfigFiles::wwwacct_conf(default_conf_dir()); }
std::string wwwacctconfshadow() { return ConfigFiles::wwwacct_conf_shadow(default_conf_dir()); }

void reset_mem_cache() { memory().reset(); }

void reset_caches() {
    for (const auto& path : {wwwacctconf(), wwwacctconfshadow()}) {
        std::string cache = path + std::string(CACHE_SUFFIX);
        if (::unlink(cache.c_str()) != 0 && errno != ENOENT)
            Debug::log_warn("The system failed to remove the cache file “" + cache + "”: " + std::strerror(errno));
    }
    reset_mem_cache();
}

void reset_has_serializer() { serializer_wanted() = false; }

std::optional<Json> loadwwwacctconf() {
    const std::string public_file = wwwacctconf();
    const std::string shadow_file = wwwacctconfshadow();
    std::optional<Nanos> public_mtime = mtime_of(public_file);
    if (!public_mtime) return std::nullopt;
    const bool root = ::geteuid() == 0;
    const std::optional<Nanos> shadow_mtime = mtime_of(shadow_file);

    MemoryKey key{::geteuid(), public_file, *public_mtime, shadow_mtime};
    if (memory() && memory()->key == key) return memory()->map;

    const std::string public_cache = public_file + std::string(CACHE_SUFFIX);
    const std::string shadow_cache = shadow_file + std::string(CACHE_SUFFIX);
    const bool shadow_readable = shadow_mtime && ::access(shadow_file.c_str(), R_OK) == 0;

    if (has_serializer()) {
        std::optional<std::string> chosen;
        if (root && shadow_mtime) {
            if (auto cache_mtime = mtime_of(shadow_cache); cache_mtime && *shadow_mtime < *cache_mtime)
                chosen = shadow_cache;
        }
        if (!chosen && !(root && shadow_readable) && mtime_of(public_cache)) chosen = public_cache;
        if (chosen) {
            if (auto cached = read_cache(*chosen, *public_mtime)) {
                memory() = Memory{key, *cached};
                return cached;
            }
        }
    }

    // The public cache is written before the companion is merged, so that
    // it can never hold a sensitive key.
    Json map = Json::object();
    if (!LoadConfig::loadConfig_into(public_file, map, parse_options())) return std::nullopt;
    clean(map);
    if (root && has_serializer()) write_cache(public_cache, map, 0644);
    if (root && shadow_mtime) {
        if (LoadConfig::loadConfig_into(shadow_file, map, parse_options())) {
            clean(map);
            if (has_serializer()) write_cache(shadow_cache, map, 0600);
        }
    }
    trace("parsed " + public_file);
    memory() = Memory{key, map};
    return map;
}

}  // namespace Orvane::Config::LoadWwwAcctConf
