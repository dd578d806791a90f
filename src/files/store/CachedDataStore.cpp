// Contents:
//   1. Identities and the memory cache
//   2. The cache file: trust, reading, writing
//   3. Reading the data file
//   4. Loading (unlocked, locked)
//   5. Saving, the object's operations, the short forms
#include "files/store/CachedDataStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "files/LoadFile.hpp"
#include "files/Open.hpp"
#include "files/UniqueFd.hpp"
#include "files/Write.hpp"
#include "files/codec/AdminBinSerializer.hpp"
#include "files/codec/YAML.hpp"

namespace Orvane {

namespace {

std::string err_text(int e) { return std::strerror(e); }

long long mtime_ns_of(const struct stat& st) {
    return static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

}  // namespace

// ==================== 1. Identities and the memory cache ====================

namespace {

using Identity = CachedDataStore::Identity;

// The identity as a cache file records it.
Json identity_json(const Identity& id) {
    return Json{{"dev", static_cast<unsigned long long>(id.dev)},
                {"ino", static_cast<unsigned long long>(id.ino)},
                {"size", id.size},
                {"mtime_ns", id.mtime_ns}};
}

std::optional<Identity> identity_from_json(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    for (const char* k : {"dev", "ino", "size", "mtime_ns"})
        if (!j.contains(k) || !j[k].is_number_integer()) return std::nullopt;
    Identity id;
    id.dev = static_cast<dev_t>(j["dev"].get<unsigned long long>());
    id.ino = static_cast<ino_t>(j["ino"].get<unsigned long long>());
    id.size = j["size"].get<long long>();
    id.mtime_ns = j["mtime_ns"].get<long long>();
    return id;
}

}  // namespace

const CachedDataStore::MemoryCache::Entry* CachedDataStore::MemoryCache::find(const std::string& path,
                                                                               const Identity& identity) const {
    auto it = entries_.find(path);
    if (it == entries_.end()) return nullptr;
    const Identity& have = it->second.identity;
    if (have.mtime_ns == 0 || have.size == 0 || !have.same_contents_as(identity)) return nullptr;
    return &it->second;
}

void CachedDataStore::MemoryCache::insert(const std::string& path, Entry entry) {
    clean_up();
    ++insertions_;
    entries_.insert_or_assign(path, std::move(entry));
}

void CachedDataStore::MemoryCache::clear() {
    entries_.clear();
    insertions_ = 0;
}

// The entries most likely to be asked for again are those of recently
// changed files: keep the newest, drop the rest.
void CachedDataStore::MemoryCache::clean_up() {
    if (insertions_ <= max_elements_ || entries_.size() < max_elements_) return;
    std::vector<std::map<std::string, Entry>::iterator> order;
    order.reserve(entries_.size());
    for (auto it = entries_.begin(); it != entries_.end(); ++it) order.push_back(it);
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a->second.identity.mtime_ns > b->second.identity.mtime_ns; });
    for (std::size_t i = kept_; i < order.size(); ++i) entries_.erase(order[i]);
    insertions_ = 0;
}

namespace {

CachedDataStore::MemoryCache& memory() {
    static CachedDataStore::MemoryCache cache;
    return cache;
}

std::string& last_serialization_error() {
    static std::string text;
    return text;
}

bool is_map_or_list(const Json& j) { return j.is_object() || j.is_array(); }

void remember(const std::string& path, const Json& data, const CachedDataStore::Identity& id) {
    if (id.size < CachedDataStore::MAX_MEMORY_CACHED_SIZE && is_map_or_list(data))
        memory().insert(path, {data, id});
    else
        memory().remove(path);
}

// The top-level copy the caller asked for, of a map or a list only.
void copy_out(const Json& data, Json* into, const std::string& path) {
    if (!into) return;
    if (!is_map_or_list(data)) {
        if (!data.is_null())
            Debug::log_warn("The data of “" + path + "” are neither a map nor a list; nothing was copied.");
        return;
    }
    *into = data;
}

// Gives the file the wanted permission bits when we may: as root, or as its
// owner. A failure only warns; the data are still good.
void enforce_mode(int fd, const struct stat& st, std::optional<mode_t> mode, const std::string& path) {
    if (!mode) return;
    mode_t want = *mode & 07777;
    if ((st.st_mode & 07777) == want) return;
    if (::geteuid() != 0 && ::geteuid() != st.st_uid) return;
    if (::fchmod(fd, want) != 0)
        Debug::log_warn("The system failed to set the permissions of “" + path + "” to " + fmt::format("{:04o}", want) + ": " +
                        err_text(errno));
}

}  // namespace

// ============ 2. The cache file: trust, reading, writing ============

std::string CachedDataStore::cache_file_path(const std::string& path) {
    if (path.size() > DATA_SUFFIX.size() && path.ends_with(DATA_SUFFIX))
        return path.substr(0, path.size() - DATA_SUFFIX.size()) + std::string(CACHE_SUFFIX);
    return path + std::string(CACHE_SUFFIX);
}

namespace {

// A cache file says what the data file holds; whoever can write it decides
// what a reader of the data store sees. So it counts only when nobody could
// have written it but the data file's owner (who could as well have written
// the data file) or root.
bool cache_is_trusted(const struct stat& cache, const struct stat& data) {
    if (!S_ISREG(cache.st_mode)) return false;
    if (cache.st_uid != 0 && cache.st_uid != data.st_uid) return false;
    return (cache.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The data of the cache file when it describes the data file of status
// `data_st`, as it still is once the cache is read.
std::optional<Json> read_cache_file(const std::string& path, const struct stat& data_st) {
    const CachedDataStore::Identity want = CachedDataStore::Identity::of(data_st);
    if (want.size == 0 || want.mtime_ns == 0) return std::nullopt;
    const std::string cache_path = CachedDataStore::cache_file_path(path);
    struct stat cst {};
    UniqueFd fd = FileUtils::Open::open_regular(cache_path, O_RDONLY | O_NOFOLLOW, 0, &cst);
    if (!fd) {
        if (errno != ENOENT)
            Debug::log_warn("The system failed to open the cache file “" + cache_path + "”: " + err_text(errno));
        return std::nullopt;
    }
    if (!cache_is_trusted(cst, data_st)) return std::nullopt;
    // Written after the data file and stamped with its mtime: older means
    // it predates the data, newer than now means someone set it by hand.
    if (mtime_ns_of(cst) < want.mtime_ns) return std::nullopt;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (cst.st_mtim.tv_sec > now.tv_sec) return std::nullopt;

    Json doc;
    try {
        doc = AdminBin::Serializer::SafeLoad(LoadFile::read_open(fd.get(), cache_path), cache_path);
    } catch (...) {
        return std::nullopt;  // a broken cache only costs a parse of the data file
    }
    if (!doc.is_object() || !doc.contains("source") || !doc.contains("data")) return std::nullopt;
    auto recorded = identity_from_json(doc["source"]);
    if (!recorded || !recorded->same_contents_as(want) || !is_map_or_list(doc["data"])) return std::nullopt;
    // The data file may have been replaced while we read the cache.
    struct stat again {};
    if (::stat(path.c_str(), &again) != 0 || !CachedDataStore::Identity::of(again).same_contents_as(want)) return std::nullopt;
    return std::move(doc["data"]);
}

// Writes the cache file of `path` for data parsed from a file of `id`.
// Who could race: another process writing the same cache for another
// version of the data file. Each write is atomic and names the version it
// describes, so the loser's cache is at worst ignored, never believed.
void write_cache_file(const std::string& path, const Json& data, const CachedDataStore::Identity& id, mode_t perms) {
    const std::string cache_path = CachedDataStore::cache_file_path(path);
    last_serialization_error().clear();
    std::string text;
    try {
        text = AdminBin::Serializer::Dump(Json{{"source", identity_json(id)}, {"data", data}});
    } catch (const std::exception& e) {
        last_serialization_error() = get_string(e);
        return;
    }
    try {
        UniqueFd fd = FileUtils::Write::overwrite(cache_path, text, {.mode = perms & 0777});
        struct timespec times[2] = {{id.mtime_ns / 1'000'000'000LL, id.mtime_ns % 1'000'000'000LL},
                                    {id.mtime_ns / 1'000'000'000LL, id.mtime_ns % 1'000'000'000LL}};
        if (::futimens(fd.get(), times) != 0)
            Debug::log_warn("The system failed to set the times of the cache file “" + cache_path + "”: " +
                            err_text(errno));
    } catch (const std::exception& e) {
        Debug::log_warn("The system failed to write the cache file “" + cache_path + "”: " + get_string(e));
    }
}

// After an unlocked parse the cache file is written only where it is ours
// to write: its directory belongs to us, and it is missing or writable.
bool may_write_cache_file(const std::string& path) {
    const std::string cache_path = CachedDataStore::cache_file_path(path);
    std::string dir = cache_path.substr(0, cache_path.rfind('/') == std::string::npos ? 0 : cache_path.rfind('/'));
    if (dir.empty()) dir = cache_path.starts_with('/') ? "/" : ".";
    struct stat dst {};
    if (::stat(dir.c_str(), &dst) != 0 || dst.st_uid != ::geteuid()) return false;
    ErrnoGuard keep;
    if (::faccessat(AT_FDCWD, cache_path.c_str(), W_OK, AT_EACCESS) == 0) return true;
    return errno == ENOENT;
}

// ==================== 3. Reading the data file ====================

// The data of the open data file: null for an empty file or document, a
// map or a list otherwise. Anything else is no data store: Parse.
Json parse_data_file(int fd, const std::string& path) {
    std::string text = LoadFile::read_open(fd, path, 0);
    Json data;
    try {
        data = YAML::Load(text);
    } catch (const std::exception& e) {
        throw_raw("Parse", "The data store “" + path + "” could not be parsed: " + get_string(e),
                  Json{{"path", path}, {"error", get_string(e)}});
    }
    if (!data.is_null() && !is_map_or_list(data))
        throw_raw("Parse", "The data store “" + path + "” holds neither a map nor a list.",
                  Json{{"path", path}, {"error", "neither a map nor a list"}});
    if (::lseek(fd, 0, SEEK_SET) < 0)
        throw_exception("IO::FileSeekError", Json{{"path", path}, {"position", 0}, {"whence", 0}, {"error", errno}});
    return data;
}

}  // namespace

// ==================== 4. Loading ====================

std::optional<CachedDataStore> CachedDataStore::loaddatastore(const std::string& path, bool lock_required,
                                                              const LoadOptions& options) {
    if (path.empty()) {
        Debug::log_warn("loaddatastore needs the path of a data store.");
        return std::nullopt;
    }
    if (lock_required && !options.donotlock) return load_locked(path, options);
    return load_unlocked(path, options);
}

std::optional<CachedDataStore> CachedDataStore::load_unlocked(const std::string& path, const LoadOptions& options) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;

    CachedDataStore out;
    out.file_ = path;
    out.identity_ = Identity::of(st);

    if (options.enable_memory_cache) {
        if (const MemoryCache::Entry* hit = memory().find(path, out.identity_)) {
            out.data_ = hit->cache;
            copy_out(out.data_, options.copy_data_ref, path);
            if (options.mode) {
                UniqueFd fd = FileUtils::Open::open_regular(path, O_RDONLY | O_NOFOLLOW);
                if (fd) enforce_mode(fd.get(), st, options.mode, path);
            }
            return out;
        }
    }
    if (options.cache_file) {
        if (auto cached = read_cache_file(path, st)) {
            out.data_ = std::move(*cached);
            copy_out(out.data_, options.copy_data_ref, path);
            if (options.mode) {
                UniqueFd fd = FileUtils::Open::open_regular(path, O_RDONLY | O_NOFOLLOW);
                if (fd) enforce_mode(fd.get(), st, options.mode, path);
            }
            if (options.enable_memory_cache) remember(path, out.data_, out.identity_);
            return out;
        }
    }

    UniqueFd fd = FileUtils::Open::open_regular(path, O_RDONLY, 0, &st);
    if (!fd) {
        Debug::log_warn("The system failed to open the data store “" + path + "”: " + err_text(errno));
        return std::nullopt;
    }
    // Writers replace the file by rename, so what we read is the version we
    // opened; one that rewrites it in place shows as a changed status.
    for (int attempt = 0;; ++attempt) {
        out.data_ = parse_data_file(fd.get(), path);
        struct stat after {};
        if (::fstat(fd.get(), &after) != 0 || Identity::of(after).same_contents_as(Identity::of(st)) || attempt == 2) {
            break;
        }
        st = after;
    }
    out.identity_ = Identity::of(st);
    enforce_mode(fd.get(), st, options.mode, path);
    fd.reset();

    if (!out.data_.is_null()) {
        if (options.cache_file && out.identity_.mtime_ns != 0 && may_write_cache_file(path))
            write_cache_file(path, out.data_, out.identity_, st.st_mode);
        if (options.enable_memory_cache) remember(path, out.data_, out.identity_);
    }
    copy_out(out.data_, options.copy_data_ref, path);
    return out;
}

// Lock chart:    unlocked --safeopen--> dot-lock + flock held (object owns both)
//                held --save--> file replaced, unlocked;  held --abort--> unlocked
// Who could race: every other writer of the store takes the same dot-lock
// first, so between our open and our save nobody replaces the file; readers
// without a lock see the old file or the new one (rename). A crash while we
// hold the lock leaves a lock file whose flock nobody holds, which the next
// locker takes over at once.
std::optional<CachedDataStore> CachedDataStore::load_locked(const std::string& path, const LoadOptions& options) {
    const mode_t perms = options.mode.value_or(0644) & 07777;
    bool created = false;
    {
        UniqueFd made = FileUtils::Open::sysopen_with_real_perms(path, O_WRONLY | O_CREAT | O_EXCL, perms);
        if (made)
            created = true;
        else if (errno != EEXIST)
            Debug::log_warn("The system failed to create the data store “" + path + "”: " + err_text(errno));
    }
    const bool writable = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;

    CachedDataStore out;
    out.file_ = path;
    std::optional<SafeFileLock> lock = SafeFile::safeopen(out.fh_, writable ? "+<" : "<", path);
    // Going on without the dot-lock would let two savers each write over
    // what the other saved: the flock alone dies with the file it was on
    // when a save renames the new version into place.
    if (!lock || lock->is_no_dotlock()) {
        if (lock) SafeFile::safeclose(out.fh_, *lock);
        throw_exception("IO::FileLockError",
                        Json{{"path", path}, {"error", lock ? "no dot-lock could be taken" : "the lock could not be taken"}});
    }
    out.safefile_lock_ = std::move(lock);

    struct stat st {};
    if (::fstat(out.fh_.get(), &st) != 0)
        throw_exception("IO::StatError", Json{{"path", path}, {"error", errno}});
    out.identity_ = Identity::of(st);
    if (created) return out;

    enforce_mode(out.fh_.get(), st, options.mode, path);
    if (options.cache_file) {
        if (auto cached = read_cache_file(path, st)) {
            out.data_ = std::move(*cached);
            copy_out(out.data_, options.copy_data_ref, path);
            return out;
        }
    }
    try {
        out.data_ = parse_data_file(out.fh_.get(), path);
    } catch (...) {
        out.abort();
        throw;
    }
    copy_out(out.data_, options.copy_data_ref, path);
    return out;
}

// ============ 5. Saving, the object's operations, the short forms ============

namespace {

bool close_callers_handle(std::optional<SafeFile::Handle>& fh, std::optional<SafeFileLock>& lock) {
    if (lock) {
        SafeFile::Handle none;
        bool ok = SafeFile::safeclose(fh ? *fh : none, *lock);
        lock.reset();
        return ok;
    }
    if (fh && fh->is_open()) return fh->close() == 0;
    return true;
}

mode_t save_permissions(const std::string& path, const CachedDataStore::SaveRequest& request) {
    if (request.mode) return *request.mode & 0777;
    struct stat st {};
    if (request.fh) {
        if (!request.fh->is_open() || ::fstat(request.fh->get(), &st) != 0)
            throw_raw("InvalidParameter", "The handle given to save “" + path + "” is not open.",
                      Json{{"name", "fh"}, {"value", path}});
        return st.st_mode & 0777;
    }
    if (::stat(path.c_str(), &st) == 0) return st.st_mode & 0777;
    return 0644;
}

}  // namespace

std::optional<bool> CachedDataStore::savedatastore(const std::string& path, SaveRequest request) {
    if (!request.data) {
        Debug::log_warn("No data were given to save to the data store “" + path + "”.");
        close_callers_handle(request.fh, request.safefile_lock);
        return std::nullopt;
    }
    const mode_t perms = save_permissions(path, request);
    const std::string text = YAML::SafeDump(*request.data);
    // The caches hold what a load of the file gives (every scalar a text),
    // not the caller's values: a load must not depend on which cache served it.
    const Json as_loaded = YAML::Load(text);
    Identity id;
    {
        UniqueFd fd = FileUtils::Write::overwrite(path, text, {.mode = perms});
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw_exception("IO::StatError", Json{{"path", path}, {"error", errno}});
        id = Identity::of(st);
    }
    if (request.cache_file) write_cache_file(path, as_loaded, id, perms);
    if (request.enable_memory_cache)
        remember(path, as_loaded, id);
    else
        memory().remove(path);
    return close_callers_handle(request.fh, request.safefile_lock);
}

std::optional<bool> CachedDataStore::save(const SaveRequest& options) {
    SaveRequest request{.data = data_,
                        .fh = std::nullopt,
                        .safefile_lock = std::nullopt,
                        .mode = options.mode,
                        .cache_file = options.cache_file,
                        .enable_memory_cache = options.enable_memory_cache};
    if (safefile_lock_) {
        request.fh.emplace(std::move(fh_));
        request.safefile_lock = std::move(safefile_lock_);
        safefile_lock_.reset();
    }
    auto result = savedatastore(file_, std::move(request));
    fh_ = SafeFile::Handle();
    return result;
}

bool CachedDataStore::abort() {
    if (!safefile_lock_) return false;
    bool ok = SafeFile::safeclose(fh_, *safefile_lock_);
    safefile_lock_.reset();
    return ok;
}

Json CachedDataStore::fetch_ref(const std::string& path, bool want_list) {
    auto store = loaddatastore(path);
    if (store && (want_list ? store->data().is_array() : store->data().is_object())) return store->data();
    return want_list ? Json::array() : Json::object();
}

Json CachedDataStore::load_ref(const std::string& path, Json& into, LoadOptions options) {
    options.copy_data_ref = &into;
    auto store = loaddatastore(path, false, options);
    return store ? store->data() : Json();
}

std::optional<bool> CachedDataStore::store_ref(const std::string& path, Json data, const SaveRequest& options) {
    SaveRequest request{.data = std::move(data),
                        .fh = std::nullopt,
                        .safefile_lock = std::nullopt,
                        .mode = options.mode,
                        .cache_file = options.cache_file,
                        .enable_memory_cache = options.enable_memory_cache};
    return savedatastore(path, std::move(request));
}

bool CachedDataStore::verify(const std::string& path) {
    UniqueFd fd = FileUtils::Open::open_regular(path, O_RDONLY);
    if (!fd) throw_exception("IO::FileOpenError", Json{{"path", path}, {"mode", "<"}, {"error", errno}});
    try {
        return is_map_or_list(YAML::Load(LoadFile::read_open(fd.get(), path)));
    } catch (const YAML::Error&) {
        return false;
    }
}

const CachedDataStore::MemoryCache& CachedDataStore::get_cache() { return memory(); }
void CachedDataStore::clear_cache() { memory().clear(); }
void CachedDataStore::clear_one_cache(const std::string& path) { memory().remove(path); }
const std::string& CachedDataStore::LAST_WRITE_CACHE_SERIALIZATION_ERROR() { return last_serialization_error(); }

}  // namespace Orvane
