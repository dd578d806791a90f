// The guard of the main server configuration: one key/value file
// (ConfigFiles::orvane_config_file) with a JSON cache beside it
// (ConfigFiles::orvane_config_cache_file). A guard reads the file, completes
// it with defaults, validates it, and lets its creator change and write it
// back under the file's lock. Read-only users go through LoadOvConf.
//
//   Orvane::Config::OvConfGuard guard;           // root: locked until saved
//   guard.set("maxemailsperhour", "200");
//   guard.save();                                // written atomically, unlocked
//
// Who can race: writers are guards of other processes; they serialise on
// the lock of the shared protocol (dot-lock plus flock), held from load to
// save. Readers take no lock: the file is only ever replaced by rename, so
// a reader sees the old text or the new one, and the JSON cache counts only
// while the file's modification time is exactly the cache's less one second
// (a save restores that relation before it lets the lock go; any other
// change of the file breaks it).
//
// Within a process the last configuration read is kept in memory together
// with the identity of the file it came from (device, inode, size and
// nanosecond modification time), so a change made a moment later, even
// within the same second, is seen by the next load.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"
#include "files/lock/SafeFile.hpp"

namespace Orvane::Config {

class OvConfGuard {
public:
    struct Options {
        // Read and write under the file lock; by default when the effective
        // user is root.
        std::optional<bool> use_lock;
        // Read-only use: a valid cache is enough.
        bool loadovconf = false;
        // No completion and no validation.
        bool no_validate = false;
    };

    // Reads the configuration as the options say. Throws when the file
    // exists and can't be read, and when a load is already in progress in
    // this process. A lock that can't be had is a warning; save then tries
    // to take it again.
    explicit OvConfGuard(Options options);
    OvConfGuard();
    // Releases a lock still held, but only in the process that made the
    // guard (a forked child never does), whatever its effective user then.
    ~OvConfGuard();
    OvConfGuard(const OvConfGuard&) = delete;
    OvConfGuard& operator=(const OvConfGuard&) = delete;

    // ---- Fields ----
    const std::string& path() const { return path_; }
    pid_t pid() const { return pid_; }
    bool use_lock() const { return use_lock_; }
    bool loadovconf() const { return loadovconf_; }
    bool no_validate() const { return no_validate_; }
    const std::optional<Json>& data() const { return data_; }
    const std::optional<Json>& cache() const { return cache_; }
    bool cache_is_valid() const { return cache_is_valid_; }
    bool is_missing() const { return is_missing_; }
    bool rw() const { return rw_; }
    bool is_locked() const { return is_locked_; }
    bool modified() const { return modified_; }
    // from_cache, from_default, from_dynamic, dead_variable (lists of keys),
    // changed_keys (key -> kind), invalid (key -> {from, to}).
    const Json& changes() const { return changes_; }

    // ---- Operations ----
    // A copy of the data, else of the cache, else an empty map.
    Json config_copy() const;
    // Sets one key (a null value writes the key alone) and takes it out of
    // tweak_unset_vars. No key does nothing. A key that is empty, holds the
    // separator "=", CR, LF or NUL, or would read back as a comment, and a
    // value holding CR, LF or NUL, throw InvalidParameter: the file could
    // not hold them.
    bool set(const std::optional<std::string>& key, const Json& value);
    // Writes the data back (atomically, mode 0644, keys sorted) and, unless
    // `keep_lock`, releases the lock. nullopt without use_lock. In a process
    // other than the creator, or when the data can't be written, throws
    // (after releasing the lock in the creator); the file is unchanged then.
    std::optional<bool> save(bool keep_lock = false);
    // Closes the file and releases the lock, bringing the JSON cache up to
    // date first (only with use_lock, in the creating process, while locked).
    void release_lock();
    // In another process: logs the message as an error and leaves the lock
    // alone. In the creator: releases the lock and logs the message.
    bool abort(const std::optional<std::string>& message = std::nullopt);

    void find_missing_keys();
    void validate_keys();
    void notify_and_save_if_changed();
    void log_missing_values();
    void notify_missing_file();

    // ---- Process-wide ----
    struct CacheAnswer {
        std::shared_ptr<const Json> map;  // null for none
        bool valid = false;
    };
    // The memory cache when it belongs to the file as it is now; else the
    // JSON cache file, valid or not.
    static CacheAnswer get_cache();
    // Empties the memory cache.
    static void clearcache();
    // In memory-only mode guards never touch files: their data is the
    // given map (saves go back into it). nullopt ends the mode.
    static void set_memory_only(std::optional<Json> map);
    static bool is_memory_only();
    // The panel's daemon neither loads the JSON component on demand nor
    // completes and validates the data.
    static void set_daemon(bool on);

    // The heavier operations, set up on first use.
    class CORE;
    // The known keys, their defaults and the dead and critical keys.
    class Default;
    // Checks of the values.
    class Validate;

private:
    friend class CORE;

    void load_file();
    void update_cache();

    std::string path_;
    pid_t pid_ = 0;
    bool use_lock_ = false;
    bool loadovconf_ = false;
    bool no_validate_ = false;
    std::optional<Json> data_;
    std::optional<Json> cache_;
    bool cache_is_valid_ = false;
    bool is_missing_ = false;
    bool rw_ = false;
    bool memory_only_ = false;
    // Lock and handle: the lock first, so that destruction closes the
    // handle (and its flock) before the dot-lock goes.
    std::optional<SafeFileLock> lock_;
    SafeFile::Handle fh_;
    bool is_locked_ = false;
    bool locked_as_root_ = false;
    bool saved_ = false;
    bool modified_ = false;
    Json changes_ = Json::object();
};

// The known keys of the main configuration with their defaults: a default
// is a fixed text or computed at run time ("dynamic").
class OvConfGuard::Default {
public:
    // Made from the current data and changes; no default of today's key
    // table depends on either, so neither is kept.
    Default(const Json& data, const Json& changes);

    static const std::vector<std::string>& get_keys();
    // nullopt for an unknown key.
    std::optional<std::string> get_default_for(std::string_view key) const;
    bool is_dynamic(std::string_view key) const;
    Json get_all_defaults() const;
    static const std::vector<std::string>& dead_variables();
    static const std::vector<std::string>& critical_values();
};

class OvConfGuard::Validate {
public:
    // Checks every known key of `data` in place: an invalid value is
    // replaced by the key's default. Returns key -> {from, to} of what it
    // replaced.
    static Json validate(Json& data);
    // Whether `value` is valid for `key` (every value of an unknown key is).
    static bool is_valid(std::string_view key, std::string_view value);
};

namespace SaveOvConf {
// The comment block at the top of the written file.
std::string_view header();
}  // namespace SaveOvConf

}  // namespace Orvane::Config
