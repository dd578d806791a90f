// YAML data files (data stores) with two caches of their parsed contents: a
// cache file beside each data file, written with the privileged-call
// serializer, and a process-wide memory cache. A load may take the data
// file's lock (the dot-lock protocol of SafeFile) and hand the open, locked
// file back inside the returned object; the caller then saves or aborts.
//
//   auto store = Orvane::CachedDataStore::loaddatastore(path, Orvane::CachedDataStore::LOCK);
//   store->data()["hits"] = 1;     // under the lock: nobody saves in between
//   store->save();                    // writes, updates both caches, unlocks
//
//   Json conf = Orvane::CachedDataStore::fetch_ref(path);   // an unlocked read
//
// A cache is used only while it describes the data file as it is now: both
// caches record the data file's device, inode, size and nanosecond mtime,
// and a cache whose record differs from the file's status is ignored. A
// cache file is trusted only when it is a regular file owned by the data
// file's owner or by root and writable by nobody else.
//
// A data file that does not parse as YAML, or holds a document that is
// neither a map nor a list, fails its load (Parse, naming the file): no
// caller ever holds "empty data" for it that a save would write over it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/Json.hpp"
#include "files/lock/SafeFile.hpp"

namespace Orvane {

// The options of loads and saves (outside the class, so that they can be
// default arguments of its functions).
namespace DataStoreOptions {
struct Load {
    bool enable_memory_cache = true;
    bool cache_file = true;
    // Permission bits that the data file is made to have (when the
    // effective user is root or owns it); a new file gets them (default 0644).
    std::optional<mode_t> mode;
    // Never lock, whatever lock_required says.
    bool donotlock = false;
    // Receives a top-level copy of the data when it is a map or a list.
    Json* copy_data_ref = nullptr;
};

struct Save {
    // Nothing: the save only closes (and unlocks) and returns nothing.
    std::optional<Json> data;
    // The caller's open data file and its lock, closed and released at the end.
    std::optional<SafeFile::Handle> fh;
    std::optional<SafeFileLock> safefile_lock;
    std::optional<mode_t> mode;
    bool cache_file = true;
    bool enable_memory_cache = true;
};

}  // namespace DataStoreOptions

class CachedDataStore {
public:
    // ---- Constants ----
    static constexpr std::size_t MAX_CACHE_ELEMENTS = 32769;
    // The entries a clean-up keeps (the newest by the data file's mtime).
    static constexpr std::size_t CACHE_ELEMENTS_KEPT = 16384;
    // Files of this size or more are never kept in memory.
    static constexpr off_t MAX_MEMORY_CACHED_SIZE = 524288;
    static constexpr bool LOCK = true;
    static constexpr std::string_view DATA_SUFFIX = ".yaml";
    static constexpr std::string_view CACHE_SUFFIX = ".cache";

    // Who a data file is: device, inode, size and nanosecond mtime. Two
    // statuses describe the same contents only when all four match.
    using Identity = SafeFile::FileVersion;

    // The process-wide memory cache: data-file path -> parsed data and the
    // identity it was parsed from. Before an insertion, once more than
    // `max_elements` insertions happened since the last clean-up and it holds
    // at least that many entries, only the `kept` newest entries stay.
    class MemoryCache {
    public:
        struct Entry {
            Json cache;
            Identity identity;
        };
        explicit MemoryCache(std::size_t max_elements = MAX_CACHE_ELEMENTS, std::size_t kept = CACHE_ELEMENTS_KEPT)
            : max_elements_(max_elements), kept_(kept) {}

        // The entry of `path` when it was parsed from a file of `identity`.
        const Entry* find(const std::string& path, const Identity& identity) const;
        void insert(const std::string& path, Entry entry);
        void remove(const std::string& path) { entries_.erase(path); }
        void clear();
        std::size_t size() const { return entries_.size(); }
        const std::map<std::string, Entry>& entries() const { return entries_; }

    private:
        void clean_up();

        std::size_t max_elements_;
        std::size_t kept_;
        std::size_t insertions_ = 0;  // since the last clean-up
        std::map<std::string, Entry> entries_;
    };

    using LoadOptions = DataStoreOptions::Load;
    using SaveRequest = DataStoreOptions::Save;

    // ---- Loading and saving ----

    // The data store at `path`. With lock_required the data file is created
    // when missing (mode as LoadOptions::mode says) and the returned object
    // holds its lock and open handle; a lock that cannot be had throws
    // (IO::FileLockError, or what the lock protocol throws). Nothing (with a
    // warning) for an empty path, and nothing for a missing file without the
    // lock. A data file that does not parse throws Parse {path, error}.
    static std::optional<CachedDataStore> loaddatastore(const std::string& path, bool lock_required = false,
                                                        const LoadOptions& options = {});

    // Writes request.data as YAML over `path` (atomically; mode: request.mode,
    // else that of the open handle, else that of the existing file, else
    // 0644), then the cache file (same mode, mtime set to the data file's)
    // and the memory cache, then closes the caller's handle and lock. True
    // when that close and unlock succeeded. Without data: warns naming the
    // path, closes and unlocks, and returns nothing. Write failures of the
    // data file throw as FileUtils::Write::overwrite does; those of the
    // cache file only warn.
    static std::optional<bool> savedatastore(const std::string& path, SaveRequest request);

    // ---- Short forms ----

    // A copy of the data (unlocked load); an empty list or map (as
    // `want_list` says) when there is none or it has the other shape.
    static Json fetch_ref(const std::string& path, bool want_list = false);
    // An unlocked load whose data are copied into `into`; returns the data
    // (null when there are none).
    static Json load_ref(const std::string& path, Json& into, LoadOptions options = {});
    static std::optional<bool> store_ref(const std::string& path, Json data, const SaveRequest& options = {});

    // A copy of a map or list; other values unchanged.
    static Json top_level_clone(const Json& value) { return value; }
    // True when the file parses as YAML into a map or a list. A file that
    // cannot be opened throws IO::FileOpenError {path, error}.
    static bool verify(const std::string& path);

    // The cache file of a data file: DATA_SUFFIX replaced by CACHE_SUFFIX,
    // or CACHE_SUFFIX appended.
    static std::string cache_file_path(const std::string& path);

    static const MemoryCache& get_cache();
    static void clear_cache();
    static void clear_one_cache(const std::string& path);
    // The text of the last serialisation failure of a cache write (cleared
    // before each write).
    static const std::string& LAST_WRITE_CACHE_SERIALIZATION_ERROR();

    // ---- The object a load returns ----

    CachedDataStore(CachedDataStore&&) noexcept = default;
    CachedDataStore& operator=(CachedDataStore&&) noexcept = default;
    CachedDataStore(const CachedDataStore&) = delete;
    CachedDataStore& operator=(const CachedDataStore&) = delete;
    // A lock still held is released here (the handle closed first).
    ~CachedDataStore() = default;

    const std::string& file() const { return file_; }
    // The open data file while the lock is held; closed otherwise.
    SafeFile::Handle& fh() { return fh_; }
    ino_t inode() const { return identity_.ino; }
    long long size() const { return identity_.size; }
    long long mtime() const { return identity_.mtime_ns; }
    // Null when the file held nothing.
    Json& data() { return data_; }
    const Json& data() const { return data_; }
    bool data(Json value) {
        data_ = std::move(value);
        return true;
    }
    void clear_data() { data_ = nullptr; }
    bool holds_lock() const { return safefile_lock_.has_value(); }

    // Saves the object's data to its file and releases its lock (as savedatastore).
    std::optional<bool> save(const SaveRequest& options = {});
    // Releases a held lock: true when released, false when none was held.
    bool abort();
    bool unlockdatastore() { return abort(); }

private:
    CachedDataStore() = default;
    static std::optional<CachedDataStore> load_locked(const std::string& path, const LoadOptions& options);
    static std::optional<CachedDataStore> load_unlocked(const std::string& path, const LoadOptions& options);

    std::string file_;
    Identity identity_;
    Json data_;
    // Declared before the handle: the handle closes (its flock goes) first.
    std::optional<SafeFileLock> safefile_lock_;
    SafeFile::Handle fh_;
};

}  // namespace Orvane
