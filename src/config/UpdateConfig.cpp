/*
 * Reads, repairs and saves the update preferences, and tells whether a kind of update may run.
 * load and save both pass their map through sanitize, which calls repair for each key and then
 * adds missing valid keys with their defaults. The file is written only as root and under its
 * dot-lock, by write_locked; load does so only when a repair changed something. get_update_type,
 * and get_tier without a map, draw on load, while is_permitted judges the map it is given.
 */
#include "config/UpdateConfig.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/ConfigFiles.hpp"
#include "config/FlushConfig.hpp"
#include "config/InstallPhase.hpp"
#include "config/LoadConfig.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "core/Regex.hpp"
#include "files/TrustedPath.hpp"
#include "files/Write.hpp"
#include "files/lock/SafeFile.hpp"
#include "util/StringFunc.hpp"

namespace Orvane::Update::Config {
namespace {

using StringFunc::Case::ToLower;
using StringFunc::Case::ToUpper;

constexpr std::string_view kHeader = "# The panel's update preferences.";

std::string installation_dir() { return Paths::root(Paths::Root::Product); }

bool contains_nocase(const auto& list, std::string_view value) {
    std::string lower = ToLower(value);
    return std::any_of(list.begin(), list.end(), [&](std::string_view v) { return v == lower; });
}

bool is_cadence_key(std::string_view key) {
    return std::find(CADENCE_KEYS.begin(), CADENCE_KEYS.end(), key) != CADENCE_KEYS.end();
}

bool is_valid_key(std::string_view key) {
    auto keys = valid_keys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string default_of(std::string_view key) {
    if (key == STAGING_DIR_KEY) return installation_dir();
    for (auto [k, v] : FIXED_DEFAULTS)
        if (k == key) return std::string(v);
    return "";
}

// The tier: "v11.2" is "11.2", a bare version gets the version prefix.
std::string normalize_tier(std::string value) {
    // The digit is only looked at, so "v11.2" loses its v and keeps 11.2, while a name such as
    // "vnext" stays whole.
    static const Regex kLeadingV(R"(\Av(?=\d))");
    static const Regex kVersionOnly(R"(\A[0-9.]+\z)");
    value = kLeadingV.replace_all_literal(value, "");
    if (kVersionOnly.matches(value) && !value.starts_with(VERSION_PREFIX)) value = std::string(VERSION_PREFIX) + value;
    return value;
}

// The value one key should have; `changes` counts each step that changed it.
// Nothing: the key goes.
std::optional<std::string> repair(const std::string& key, const Json& raw, bool die_on_failure, int& changes) {
    std::string value;
    if (!raw.is_string()) {
        // A non-text value goes on as empty and counts as a change, so an unknown key goes and a
        // known one is judged as if it were empty.
        ++changes;
    } else {
        value = raw.get<std::string>();
        std::string cleaned = value;
        std::erase_if(cleaned, [](char c) { return c == '\r' || c == '\n'; });
        cleaned = StringFunc::Trim::ws_trim(cleaned);
        if (cleaned != value) ++changes;
        value = cleaned;
    }

    // Unknown keys with a value are kept, with only line ends and outer white space removed, so a
    // rewrite does not lose them.
    if (!is_valid_key(key)) {
        if (!value.empty()) return value;
        ++changes;
        return std::nullopt;
    }

    // The slash loop stops at one character: "/srv/stage//" becomes "/srv/stage", and a lone "/"
    // is skipped. Comparing with this copy afterwards counts all the edits of the block as one
    // change.
    std::string before = value;
    if (key == "ORVANE" && value.empty()) {
        value = default_of(key);
    } else if (!value.empty() && value != "/") {
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        // The staging directory is a path and keeps its characters; removing one would name
        // another directory.
        if (key != STAGING_DIR_KEY)
            std::erase_if(value, [](char c) { return REMOVED_CHARACTERS.find(c) != std::string_view::npos; });
        if (key == "ORVANE") value = normalize_tier(value);
    }
    if (value != before) ++changes;

    // An empty staging directory skips the check, so it takes the default even when die_on_failure
    // would make validate_staging_dir throw.
    bool valid = true;
    if (is_cadence_key(key))
        valid = is_valid_cadence(value);
    else if (key == "SECURITY_UPDATES")
        valid = is_valid_security_updates(value);
    else if (key == STAGING_DIR_KEY)
        valid = !value.empty() && validate_staging_dir(value, die_on_failure);
    if (!valid) {
        value = default_of(key);
        ++changes;
    }
    return value;
}

[[noreturn]] void fail_staging(const std::string& path, const std::string& reason) {
    throw PlainError("The staging directory “" + path + "” cannot be used: " + reason);
}

// The dot-lock of the preferences file for as long as it lives. A lock
// that cannot be taken leaves `error` set.
class FileLock {
public:
    // The exception is held back so that the caller can choose between a warning and PlainError.
    // Test error before writing: the object exists even when no lock was taken.
    explicit FileLock(const std::string& path) {
        try {
            lock_ = SafeFile::safelock(path);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    ~FileLock() {
        if (lock_) SafeFile::safeunlock(*lock_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    std::optional<std::string> error;

private:
    std::optional<SafeFileLock> lock_;
};

std::string save_failure(const std::string& path, const std::string& why) {
    return "The system failed to save the update preferences “" + path + "”: " + why;
}

std::optional<Json> read_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Orvane::Config::LoadConfig::loadConfig(path);
}

// Writes the map as it stands; the caller holds the lock.
bool write_locked(const std::string& path, const Json& map, bool die_on_failure) {
    try {
        FileUtils::Write::overwrite(path, Orvane::Config::FlushConfig::serialize(map, true, Orvane::Config::LoadConfig::DEFAULT_DELIMITER, kHeader),
                                    {.mode = 0644});
        return true;
    } catch (const std::exception& e) {
        std::string text = save_failure(path, e.what());
        if (die_on_failure) throw PlainError(text);
        Debug::log_warn(text);
        return false;
    }
}

}  // namespace

std::string orvane_update_conf() { return ConfigFiles::orvane_update_conf(); }

std::array<std::string, 6> valid_keys() {
    return {"ORVANE", "PACKAGES", "PLUGINS", "SECURITY_UPDATES", std::string(STAGING_DIR_KEY), "UPDATES"};
}

Json defaults() {
    Json out = Json::object();
    for (const auto& key : valid_keys()) out[key] = default_of(key);
    return out;
}

std::array<std::string, 3> cadence_keys() {
    // Written out one by one: a change in the length of CADENCE_KEYS needs a change here and in
    // the return type.
    return {std::string(CADENCE_KEYS[0]), std::string(CADENCE_KEYS[1]), std::string(CADENCE_KEYS[2])};
}
std::array<std::string, 3> valid_cadence_values() {
    return {std::string(CADENCE_VALUES[0]), std::string(CADENCE_VALUES[1]), std::string(CADENCE_VALUES[2])};
}
std::array<std::string, 2> valid_security_updates_values() {
    return {std::string(SECURITY_UPDATES_VALUES[0]), std::string(SECURITY_UPDATES_VALUES[1])};
}

bool is_valid_cadence(std::string_view value) { return contains_nocase(CADENCE_VALUES, value); }
bool is_valid_security_updates(std::string_view value) { return contains_nocase(SECURITY_UPDATES_VALUES, value); }

bool validate_staging_dir(const std::string& path, bool die_on_failure) {
    auto refuse = [&](const std::string& reason) {
        if (die_on_failure) fail_staging(path, reason);
        return false;
    };
    if (path.empty()) return refuse("it is empty.");
    if (path[0] != '/') return refuse("it is not an absolute path.");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // A directory that does not exist yet is accepted; the checks on owner, mode and device
        // need an existing one.
        if (errno == ENOENT) return true;
        return refuse(std::string(std::strerror(errno)) + ".");
    }
    if (!S_ISDIR(st.st_mode)) return refuse("it is not a directory.");
    if (st.st_uid != 0) return refuse("it is not owned by root.");
    // Mode 0755 passes; 0775 has the group write bit 020 and is refused.
    if (st.st_mode & 022) return refuse("it is writable by group or others.");
    if (::access(path.c_str(), W_OK) != 0) return refuse("it is not writable.");
    // Every directory and link above it too: whoever can change one of them
    // can swap the directory for another.
    if (auto reason = TrustedPath::distrust_reason(path, 0)) return refuse(*reason);
    struct stat install {};
    // The installation directory itself, same device and same inode, is let through: it is the
    // default value and would otherwise be refused. When it can't be tested, this check is
    // skipped.
    if (::stat(installation_dir().c_str(), &install) == 0 && install.st_dev == st.st_dev &&
        !(install.st_ino == st.st_ino))
        return refuse("it is on the same device as the installation directory.");
    return true;
}

int sanitize(Json& map, bool die_on_failure) {
    if (!map.is_object()) map = Json::object();
    int changes = 0;
    // A new map is filled, so the loop does not erase from the one it walks, and a throw from
    // repair leaves the pairs of the caller's map as they were.
    Json out = Json::object();
    for (auto& [key, value] : map.items())
        if (auto repaired = repair(key, value, die_on_failure, changes)) out[key] = *repaired;
    // An empty map gets all six keys here and gives 6 changes.
    for (const auto& key : valid_keys()) {
        if (out.contains(key)) continue;
        out[key] = default_of(key);
        ++changes;
    }
    map = std::move(out);
    return changes;
}

Json load() {
    Orvane::Config::InstallPhase::refuse_unless_installer("the update preferences");
    const std::string path = orvane_update_conf();
    Json map = read_file(path).value_or(Json::object());
    // Without root the repaired values are used in memory only and the file stays as it is.
    if (sanitize(map) == 0 || ::geteuid() != 0) return map;

    // Someone may have saved in between: repair what is there under the lock.
    FileLock lock(path);
    if (lock.error) {
        Debug::log_warn(save_failure(path, *lock.error));
        return map;
    }
    Json current = read_file(path).value_or(Json::object());
    // Zero here means that the file no longer needs a repair, so nothing is written. A failed
    // write only warns, and the caller still gets the repaired map.
    if (sanitize(current) > 0) write_locked(path, current, false);
    return current;
}

std::optional<bool> save(const Json& map, bool die_on_failure) {
    if (::geteuid() != 0 || !map.is_object()) return std::nullopt;
    Json repaired = map;
    // The map replaces the whole file: a valid key missing from it is saved with its default, not
    // with the value now on disk. This comes before locking, so a refused staging directory throws
    // with no lock held.
    sanitize(repaired, die_on_failure);
    const std::string path = orvane_update_conf();
    FileLock lock(path);
    if (lock.error) {
        if (die_on_failure) throw PlainError(save_failure(path, *lock.error));
        Debug::log_warn(save_failure(path, *lock.error));
        return std::nullopt;
    }
    if (!write_locked(path, repaired, die_on_failure)) return std::nullopt;
    return true;
}

std::string get_tier(const std::optional<Json>& map) {
    Json conf = map ? *map : load();
    auto it = conf.find("ORVANE");
    return it != conf.end() && it->is_string() ? it->get<std::string>() : default_of("ORVANE");
}

std::string get_update_type() {
    Json conf = load();
    // load has made sure that UPDATES is present and a text.
    return conf.value("UPDATES", default_of("UPDATES"));
}

bool is_permitted(std::string_view key, const Json& map) {
    // The key is matched in any case, but the map's own keys must be upper case.
    std::string upper = ToUpper(key);
    std::string value;
    if (map.is_object())
        if (auto it = map.find(upper); it != map.end() && it->is_string()) value = ToLower(it->get<std::string>());
    if (value.empty()) return false;
    if (upper == NOT_DURING_INSTALL_KEY && Orvane::Config::InstallPhase::installing()) return false;
    if (value == CADENCE_OFF) return false;
    // A set but empty variable does not count as a cron run. Outside one, CADENCE_BY_HAND permits
    // the update, as does any other value that gets this far.
    const char* cron = std::getenv("ORVANE_IS_CRON");
    if (cron && *cron && value == CADENCE_BY_HAND) return false;
    return true;
}

}  // namespace Orvane::Update::Config
