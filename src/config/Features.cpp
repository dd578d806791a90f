#include "config/Features.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "accounts/Suspended.hpp"
#include "config/ConfigFiles.hpp"
#include "config/LoadConfig.hpp"
#include "config/LoadOvUserFile.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Text.hpp"
#include "files/Mkdir.hpp"
#include "files/Write.hpp"
#include "files/codec/AdminBinSerializer.hpp"
#include "files/codec/YAML.hpp"
#include "process/AdminBinCall.hpp"

namespace Orvane::Features::Load {
namespace {

bool plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

[[noreturn]] void refuse(std::string_view name) {
    throw_exception("InvalidParameter", "The feature list name “[_1]” is not valid.", {std::string(name)},
                    Json{{"name", "featurelist"}, {"value", std::string(name)}});
}

}  // namespace

std::string feature_list_dir() { return ConfigFiles::feature_list_dir(); }
std::string feature_list_team_dir() { return ConfigFiles::feature_list_team_dir(); }

std::string featurelist_file(std::string_view name) {
    const std::string team_dir = feature_list_team_dir() + "/";
    if (name.starts_with(team_dir)) {
        // Only one file right in the team directory: a bare prefix test
        // would let "<team dir>/../x" out of it.
        if (!plain_component(name.substr(team_dir.size()))) refuse(name);
        return std::string(name);
    }
    if (!plain_component(name)) refuse(name);
    return feature_list_dir() + "/" + std::string(name);
}

std::optional<Json> load_feature_file(std::string_view name, std::string_view delimiter) {
    std::string path;
    try {
        path = featurelist_file(name);
    } catch (const std::exception& e) {
        Debug::log_warn(get_string(e));
        return std::nullopt;
    }
    return Config::LoadConfig::loadConfig(
        path, {.delimiter = std::string(delimiter), .comment = std::string(R"(^\s*(?:#|$))")});
}

bool load_and_fix_perms(std::string_view name) {
    if (::geteuid() == 0) return false;
    std::string path;
    try {
        path = featurelist_file(name);
    } catch (...) {
        return false;
    }
    return ::access(path.c_str(), R_OK) != 0 && errno != ENOENT;
}

std::optional<Json> load_featurelist(std::string_view name, std::string_view delimiter) {
    if (load_and_fix_perms(name)) {
        try {
            Json got = AdminBin::Call::call_first("Orvane", "features", "LOAD_FEATURE_LIST", Json::array({name}));
            if (got.is_object()) return got;
        } catch (const std::exception& e) {
            Debug::log_warn(fmt::format("The system could not fetch the feature list “{}”: {}", name, get_string(e)));
        }
        return std::nullopt;
    }
    return load_feature_file(name, delimiter);
}

bool is_feature_list(std::string_view name) {
    if (name.empty() || std::ranges::find(RESERVED_NAMES, name) != std::end(RESERVED_NAMES)) return false;
    if (name.find_first_of(std::string_view("/\0\r\n", 4)) != std::string_view::npos || name == "." || name == "..")
        return false;
    struct stat st {};
    return ::stat((feature_list_dir() + "/" + std::string(name)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace Orvane::Features::Load

namespace Orvane::Features::Orvane {
namespace {

namespace L = Features::Load;
using Time = struct timespec;

bool later(const Time& a, const Time& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::optional<time_t>& fixed_now() {
    static std::optional<time_t> value;
    return value;
}

struct Cached {
    Json features;
    Time built_from{};
};

std::map<std::string, FileList>& list_cache() {
    static std::map<std::string, FileList> cache;
    return cache;
}
std::map<std::string, Cached>& feature_cache() {
    static std::map<std::string, Cached> cache;
    return cache;
}

// One part of a cache file name: "_" separates parts, so it (and the "%"
// that escapes) never stands in one.
std::string name_part(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += "%25";
        else if (c == '_') out += "%5F";
        else if (c == '/') out += "%2F";
        else out += c;
    }
    return out;
}

void check_team(const std::optional<Team>& team) {
    if (!team) return;
    for (const std::string* name : {&team->owner, &team->user})
        if (!Config::LoadOvUserFile::is_valid_user_name(*name))
            throw_exception("InvalidParameter", "The team name “[_1]” is not valid.", {*name},
                            Json{{"name", "team"}, {"value", *name}});
}

std::string team_list(const Team& team) { return L::feature_list_team_dir() + "/" + team.owner; }

std::optional<Time> mtime_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim;
}

void apply(const Json& list, Logic logic, Json& data, Json& cache) {
    if (!list.is_object()) return;
    for (auto it = list.begin(); it != list.end(); ++it) {
        const std::string value = Text::to_text(it.value());
        const std::string key = features_key(it.key());
        if (logic == Logic::Add) {
            if (std::ranges::find(UNSET_VALUES, value) != std::end(UNSET_VALUES)) continue;
            data[key] = value;
            cache[key] = value;
        } else if (value == OFF_VALUE) {
            // Switched off, whatever the lists before said: a key left out
            // would read as on.
            data[key] = std::string(OFF_VALUE);
            cache[key] = std::string(OFF_VALUE);
        } else {
            data[key] = value;
            cache[key] = value;
        }
    }
}

void write_cache(const FileList& list, const Json& cache, std::string_view featurelist, const std::optional<Team>& team) {
    if (::geteuid() == 0) {
        try {
            const std::string dir = ConfigFiles::features_cache_dir();
            if (::mkdir(dir.c_str(), 0755) == 0) ::chmod(dir.c_str(), 0755);
            FileUtils::Write::overwrite(list.cache_file, AdminBin::Serializer::Dump(cache), {.mode = 0644});
        } catch (const std::exception& e) {
            Debug::log_warn(fmt::format("The system could not write the features cache “{}”: {}", list.cache_file,
                                        get_string(e)));
        }
        return;
    }
    try {
        AdminBin::Call::call_nowait("Orvane", "features", "REBUILD_FEATURE_CACHE", Json::array({featurelist}));
    } catch (const std::exception& e) {
        std::string who = team ? fmt::format(" (team user “{}” of “{}”)", team->user, team->owner) : "";
        Debug::log_warn(fmt::format("The system could not have the features cache rebuilt{}: {}", who, get_string(e)));
    }
}

}  // namespace

std::string features_key(std::string_view name) {
    std::string key(KEY_PREFIX);
    for (char c : name) key += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return key;
}

std::vector<FileEntry> fetch_feature_file_list_from_featurelist(std::string_view name) {
    std::vector<FileEntry> out;
    out.push_back({.file = std::string(L::DEFAULT_LIST), .logic = Logic::Add});
    if (!name.empty()) {
        std::vector<std::string> skip(std::begin(L::SKIPPED_LISTS), std::end(L::SKIPPED_LISTS));
        out.push_back({.file = std::string(name), .logic = Logic::Add, .skip_names = skip});
    }
    out.push_back({.file = std::string(L::CLOSING_LIST), .logic = Logic::Disable});
    return out;
}

std::vector<FileEntry> fetch_feature_file_list(const Json& account) {
    std::string name = account.is_object() ? Text::to_text(account.value("FEATURELIST", Json())) : "";
    return fetch_feature_file_list_from_featurelist(name);
}

FileList calculate_cache_file_name_and_maxmtime(std::vector<FileEntry> entries, const std::optional<Team>& team) {
    check_team(team);
    FileList out;
    const Time limit{now(), 0};
    std::vector<std::string> parts;
    for (FileEntry& e : entries) {
        if (std::ranges::find(e.skip_names, e.file) != e.skip_names.end()) continue;
        std::string path;
        try {
            path = L::featurelist_file(e.file);
        } catch (const std::exception& err) {
            Debug::log_warn(get_string(err));
            continue;
        }
        e.mtime = mtime_of(path);
        if (!e.mtime) continue;
        // A list dated in the future would keep every cache stale until then.
        if (later(limit, *e.mtime) && later(*e.mtime, out.max_mtime)) out.max_mtime = *e.mtime;
        parts.push_back(name_part(e.file));
        out.entries.push_back(std::move(e));
    }
    if (team) {
        if (auto t = mtime_of(team_list(*team)); t && later(limit, *t) && later(*t, out.max_mtime)) out.max_mtime = *t;
        parts.push_back(name_part(team->owner));
        parts.push_back(name_part(team->user));
    }
    out.cache_file = ConfigFiles::features_cache_dir() + "/" + (parts.empty() ? std::string("%") : Text::join(parts, "_"));
    return out;
}

void populate(const FileList& list, Json& data, Json& cache, const std::optional<Team>& team) {
    std::optional<Json> team_features;
    if (team) team_features = L::load_featurelist(team_list(*team));
    for (const FileEntry& e : list.entries) {
        if (auto features = L::load_featurelist(e.file)) apply(*features, e.logic, data, cache);
        if (team_features) apply(*team_features, Logic::Disable, data, cache);
    }
}

struct timespec augment_hashref_with_features(std::string_view featurelist, Json& data, const std::optional<Team>& team) {
    check_team(team);
    if (!data.is_object()) data = Json::object();
    std::string name = featurelist.empty() ? std::string(L::DEFAULT_LIST) : std::string(featurelist);
    std::string key = team ? fmt::format("{}\n{}\n{}", name, team->owner, team->user) : name;
    auto found = list_cache().find(key);
    if (found == list_cache().end())
        found = list_cache().emplace(key, calculate_cache_file_name_and_maxmtime(
                                              fetch_feature_file_list_from_featurelist(name), team)).first;
    const FileList& list = found->second;

    auto copy_in = [&](const Cached& c) {
        for (auto it = c.features.begin(); it != c.features.end(); ++it) data[it.key()] = it.value();
        return c.built_from;
    };
    if (auto mem = feature_cache().find(list.cache_file);
        mem != feature_cache().end() && !later(mem->second.built_from, list.max_mtime) &&
        !later(list.max_mtime, mem->second.built_from))
        return copy_in(mem->second);

    const Time limit{now(), 0};
    if (auto t = mtime_of(list.cache_file);
        t && later(*t, list.max_mtime) && later(limit, *t) && AdminBin::Serializer::FailOK::LoadModule()) {
        Json cached = AdminBin::Serializer::FailOK::LoadFile(list.cache_file);
        if (cached.is_object()) {
            auto& kept = feature_cache()[list.cache_file] = Cached{std::move(cached), list.max_mtime};
            return copy_in(kept);
        }
    }
    Json cache = Json::object();
    populate(list, data, cache, team);
    feature_cache()[list.cache_file] = Cached{cache, list.max_mtime};
    bool suspended = false;
    if (::geteuid() != 0) {
        try {
            const char* user = std::getenv("REMOTE_USER");
            suspended = user && Overdesk::Accounts::Suspended::suspended_users().contains(user);
        } catch (...) {
        }
    }
    if (!suspended) write_cache(list, cache, name, team);
    return list.max_mtime;
}

void clear_memory_cache() {
    list_cache().clear();
    feature_cache().clear();
}

time_t now(std::optional<time_t> fixed) {
    if (fixed) fixed_now() = fixed;
    return fixed_now() ? *fixed_now() : ::time(nullptr);
}

void reset_now() { fixed_now().reset(); }

}  // namespace Orvane::Features::Orvane

namespace Orvane::Features::Utils {

bool ovuser_data_has_feature(const Json& data, std::string_view name) {
    if (!data.is_object() || data.empty()) throw_exception("MissingParameter", Json{{"name", "data"}});
    if (name.empty()) throw_exception("MissingParameter", Json{{"name", "name"}});
    auto it = data.find(Features::Orvane::features_key(name));
    return !(it != data.end() && Text::to_text(*it) == Features::Orvane::OFF_VALUE);
}

}  // namespace Orvane::Features::Utils

namespace Orvane::Features::Custom {
namespace {

std::optional<Json>& loaded() {
    static std::optional<Json> data;
    return data;
}

// Null when there is no custom file.
const Json& custom() {
    if (!loaded()) {
        Json data;
        struct stat st {};
        if (::stat(CUSTOM_FEATURES_FILE().c_str(), &st) == 0) {
            try {
                data = YAML::SafeLoadFile(CUSTOM_FEATURES_FILE());
            } catch (const std::exception& e) {
                Debug::log_warn(get_string(e));
            }
            if (!data.is_object()) data = Json::object();
        }
        loaded() = std::move(data);
    }
    return *loaded();
}

bool listed(std::string_view list, std::string_view id) {
    const Json& c = custom();
    auto it = c.find(std::string(list));
    if (it == c.end() || !it->is_array()) return false;
    return std::ranges::any_of(*it, [&](const Json& v) { return v.is_string() && v.get<std::string>() == id; });
}

}  // namespace

std::string CUSTOM_FEATURES_FILE() { return ConfigFiles::custom_features_file(); }
bool is_configurable(std::string_view id) { return custom().is_null() || listed("configurable", id); }
bool is_always_on(std::string_view id) { return !custom().is_null() && listed("always_on", id); }
bool is_available(std::string_view id) {
    return custom().is_null() || listed("configurable", id) || listed("always_on", id);
}
void clear_cache() { loaded().reset(); }

}  // namespace Orvane::Features::Custom
