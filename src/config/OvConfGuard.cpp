// Contents:
//   1. Process-wide state: the memory cache, the modes, file identities
//   2. Construction and the cache
//   3. Loading the file
//   4. Changing, saving, releasing
#include "config/OvConfGuard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/ConfigFiles.hpp"
#include "config/FlushConfig.hpp"
#include "config/LoadConfig.hpp"
#include "core/Exception.hpp"
#include "core/ExceptionTypes.hpp"
#include "core/Logger.hpp"
#include "core/Text.hpp"
#include "files/Open.hpp"
#include "files/UniqueFd.hpp"
#include "files/Write.hpp"
#include "files/codec/JSON.hpp"
#include "os/SysId.hpp"

namespace Orvane::Config {
namespace {

namespace LC = LoadConfig;

// ============================================================
// 1. Process-wide state
// ============================================================

// One version of a file: another inode, size or nanosecond modification
// time is another version. ino 0: no file.
struct FileId {
    // The defaults describe a file that isn't there. Two such values compare equal, so code that
    // matches versions must also ask exists(): two missing files would otherwise pass for the same
    // version.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime {};
    bool operator==(const FileId& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
    bool exists() const { return ino != 0; }
    static FileId of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }
};

// Any failure of stat, not just a missing file, gives the empty identity, which matches no cache.
FileId file_id(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    return FileId::of(st);
}

// Identifies the file behind an open descriptor. Unlike file_id it can't be misled by a rename
// that put another file under the path since the open.
FileId fd_id(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return {};
    return FileId::of(st);
}

// Shared by every guard of the process through process(). A null mem means that nothing is known
// yet or that the last entry was dropped; mem, mem_path and mem_id belong together and are set as
// one by set_memory_cache.
struct ProcessState {
    // The memory cache: the last configuration known, with the file and
    // the version of it that the map belongs to.
    std::shared_ptr<const Json> mem;
    std::string mem_path;
    FileId mem_id;
    // True while a load_file is running, so that a nested load throws instead of recursing or
    // waiting for its own lock.
    bool loading = false;
    // A value here, even an empty map, switches new guards to memory-only mode; save puts their
    // data back into it.
    std::optional<Json> memory_only;
    bool daemon = false;
};

ProcessState& process() {
    static ProcessState s;
    return s;
}

void set_memory_cache(Json map, const std::string& path, const FileId& id) {
    ProcessState& p = process();
    p.mem = std::make_shared<const Json>(std::move(map));
    p.mem_path = path;
    p.mem_id = id;
}

// The JSON cache counts exactly while the file's modification time is the
// cache's less one second, to the nanosecond.
bool cache_matches(const FileId& file, const struct stat& cache) {
    // Example: a file time of 999.25 s matches a cache time of 1000.25 s, but not 1000.26 s or
    // 1001.25 s. A time of zero seconds counts as unknown and matches nothing.
    if (!file.exists() || file.mtime.tv_sec == 0 || cache.st_mtim.tv_sec == 0) return false;
    return file.mtime.tv_sec + 1 == cache.st_mtim.tv_sec && file.mtime.tv_nsec == cache.st_mtim.tv_nsec;
}

bool json_component() {
    // The daemon uses the component if something else has loaded it already; other processes try
    // to load it here. A false answer makes get_cache give up on the JSON file and update_cache
    // remove it.
    if (process().daemon) return LoadModule::module_is_loaded(JSON::kModuleName);
    return JSON::FailOK::LoadJSONModule();
}

std::string errno_text(int e) { return std::strerror(e); }

// Regains root for the release of a lock that root took, when the process
// has since changed its effective user: the lock file and the cache are
// root's and must not be left behind. Restores the previous identity.
class RootForRelease {
public:
    explicit RootForRelease(bool needed) {
        // With nothing to regain both flags stay false, so the destructor leaves the ids alone.
        if (!needed || ::geteuid() == 0) return;
        euid_ = ::geteuid();
        egid_ = ::getegid();
        try {
            // The user id goes first because changing the group id needs root's rights. active_ is
            // set between the two calls, so that the user id is still put back when setresgid
            // throws.
            Sys::Id::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
            active_ = true;
            Sys::Id::setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1));
            gid_changed_ = true;
        } catch (const std::exception& e) {
            // The failure ends here and the release goes on under the present identity.
            Debug::log_warn("The configuration lock was taken as root and the process can't become root again to "
                            "release it: " + get_string(e));
        }
    }
    ~RootForRelease() {
        try {
            // The reverse order of the constructor: the group must be restored while the effective
            // user is still root, since afterwards the right to do so is gone.
            if (gid_changed_) Sys::Id::setresgid(static_cast<gid_t>(-1), egid_, static_cast<gid_t>(-1));
            if (active_) Sys::Id::setresuid(static_cast<uid_t>(-1), euid_, static_cast<uid_t>(-1));
        } catch (...) {
            // The ids were read back by the calls; a failure here is fatal to
            // the identity the caller chose, so it must not pass unnoticed.
            std::terminate();
        }
    }
    RootForRelease(const RootForRelease&) = delete;
    RootForRelease& operator=(const RootForRelease&) = delete;

private:
    uid_t euid_ = 0;
    gid_t egid_ = 0;
    bool active_ = false;
    bool gid_changed_ = false;
};

}  // namespace

// ============================================================
// 2. Construction and the cache
// ============================================================

OvConfGuard::OvConfGuard() : OvConfGuard(Options{}) {}

OvConfGuard::OvConfGuard(Options options)
    : path_(ConfigFiles::orvane_config_file()),
      pid_(::getpid()),
      use_lock_(options.use_lock.value_or(::geteuid() == 0)),
      loadovconf_(options.loadovconf),
      no_validate_(options.no_validate) {
    ProcessState& p = process();
    // The guard works on its own copy, so changes made with set reach the process-wide map only
    // through save. Returning here leaves is_locked_ false, and no file is looked at.
    if (p.memory_only) {
        memory_only_ = true;
        data_ = p.memory_only->is_object() ? *p.memory_only : Json::object();
        return;
    }
    CacheAnswer answer = get_cache();
    // The map is kept even when it isn't valid: find_missing_keys takes values from it for keys
    // that the file lacks.
    if (answer.map) cache_ = *answer.map;
    cache_is_valid_ = answer.valid;
    // data_ stays empty on this path; config_copy then answers from cache_.
    if (loadovconf_ && cache_is_valid_) return;

    load_file();

    // Completing and validating end in a save, which needs the lock; without use_lock the data
    // stays as read. The three calls must keep this order: the first two fill changes_ and set
    // modified_, and the third acts on them.
    if (p.daemon || no_validate_ || !use_lock_) return;
    find_missing_keys();
    validate_keys();
    notify_and_save_if_changed();
}

OvConfGuard::~OvConfGuard() {
    // After a fork the child holds a copy of this object, but the lock is still the parent's.
    // Releasing it from the child would let other writers in while the parent is at work.
    if (memory_only_ || !is_locked_ || pid_ != ::getpid()) return;
    try {
        release_lock();
    } catch (const std::exception& e) {
        try {
            Debug::log_warn("The lock on “" + path_ + "” could not be released: " + get_string(e));
        } catch (...) {
        }
    } catch (...) {
    }
}

OvConfGuard::CacheAnswer OvConfGuard::get_cache() {
    ProcessState& p = process();
    const std::string path = ConfigFiles::orvane_config_file();
    const FileId now = file_id(path);
    // The whole identity is compared, not just the time, so a file replaced within the same second
    // is noticed by its inode, size or nanoseconds.
    if (p.mem && p.mem_path == path && now.exists() && now.mtime.tv_sec != 0 && now == p.mem_id) return {p.mem, true};
    // Dropping the entry that doesn't match also tells load_file, which fills mem only when it is
    // null, to store what it reads.
    p.mem.reset();
    if (!json_component()) return {};

    const std::string cache_file = ConfigFiles::orvane_config_cache_file();
    struct stat st;
    UniqueFd fd = FileUtils::Open::open_regular(cache_file, O_RDONLY | O_NOFOLLOW, 0, &st);
    if (!fd) return {};
    // Trusted by its times alone, so only root's own (or the reader's own).
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return {};
    Json map = JSON::FailOK::LoadFile(fd.get(), cache_file);
    // An empty map is taken as no cache, the same answer as for an unreadable one.
    if (!map.is_object() || map.empty()) return {};
    auto shared = std::make_shared<const Json>(std::move(map));
    // The file must be the same version before and after the cache was
    // read, and that version must match the cache.
    if (cache_matches(now, st) && file_id(path) == now) {
        p.mem = shared;
        p.mem_path = path;
        p.mem_id = now;
        return {shared, true};
    }
    // Out of step with the file, yet returned: the caller gets the map as a source of old values,
    // and valid = false keeps it from standing in for the file. It isn't stored in mem.
    return {shared, false};
}

void OvConfGuard::clearcache() {
    ProcessState& p = process();
    p.mem.reset();
    p.mem_path.clear();
    p.mem_id = {};
}

void OvConfGuard::set_memory_only(std::optional<Json> map) { process().memory_only = std::move(map); }

bool OvConfGuard::is_memory_only() { return process().memory_only.has_value(); }

void OvConfGuard::set_daemon(bool on) { process().daemon = on; }

Json OvConfGuard::config_copy() const {
    if (data_) return *data_;
    if (cache_) return *cache_;
    return Json::object();
}

// ============================================================
// 3. Loading the file
// ============================================================

void OvConfGuard::load_file() {
    ProcessState& p = process();
    if (p.loading)
        throw_exception("Orvane::Exception", "The main configuration “[_1]” is already being loaded in this process.",
                        {path_}, Json{{"path", path_}});
    // Set just before Done is declared, whose destructor clears it on every way out, exceptions
    // included. The check above throws before this point, so a refused nested load doesn't clear
    // the flag of the outer one.
    p.loading = true;
    struct Done {
        ~Done() { process().loading = false; }
    } done;

    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno != ENOENT)
            throw_exception("IO::StatError", Json{{"path", path_}, {"error", errno}});
        is_missing_ = true;
    }
    // Without the lock a missing file isn't created and data_ stays empty; config_copy falls back
    // to the cache or an empty map.
    if (is_missing_ && !use_lock_) return;
    if (is_missing_) {
        // Root's file, whatever the umask and the caller's groups.
        UniqueFd made = FileUtils::Open::sysopen_with_real_perms(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (made) {
            if (::fchown(made.get(), 0, 0) != 0)
                Debug::log_warn("The system failed to give “" + path_ + "” to root: " + errno_text(errno));
        } else if (errno != EEXIST) {
            throw_exception("IO::FileCreateError", Json{{"path", path_}, {"permissions", 0644}, {"error", errno}});
        }
    }
    // Write access is wanted when the cache must be renewed, because update_cache then sets the
    // file's times. With a valid cache reading is enough, and save reopens the handle if it comes
    // to that.
    rw_ = use_lock_ && !cache_is_valid_;

    FileId read_id;
    if (use_lock_) {
        LC::LockedConfig locked = LC::loadConfig_locked(path_, {.rw = rw_});
        if (locked.conf) {
            data_ = std::move(*locked.conf);
            fh_ = std::move(locked.handle);
            lock_ = std::move(locked.lock);
            is_locked_ = lock_.has_value() && fh_.is_open();
            locked_as_root_ = ::geteuid() == 0;
            // Taken from the handle, so the identity is that of the text just parsed.
            read_id = fd_id(fh_.get());
        } else {
            Debug::log_warn("The main configuration “" + path_ + "” could not be locked; it is read without the lock: " +
                            locked.error);
        }
    }
    // Reached without use_lock or when locking failed. is_locked_ is still false then, which makes
    // a later save take the lock first.
    if (!data_) {
        rw_ = false;
        struct stat opened;
        UniqueFd fd = FileUtils::Open::open_regular(path_, O_RDONLY | O_NOFOLLOW, 0, &opened);
        if (!fd)
            throw_exception("IO::FileOpenError", Json{{"path", path_}, {"mode", "<"}, {"error", errno}});
        LC::ParseResult parsed = LC::parse_from_filehandle(fd.get());
        if (!parsed.ok)
            throw_exception("Orvane::Exception", "The system failed to read the main configuration “[_1]”: [_2]",
                            {path_, parsed.error}, Json{{"path", path_}});
        data_ = std::move(parsed.conf);
        read_id = FileId::of(opened);
    }
    // An entry still present was found valid by get_cache and is left alone. What is stored is the
    // text as read, before any completion or validation.
    if (!p.mem) set_memory_cache(*data_, path_, read_id);
}

// ============================================================
// 4. Changing, saving, releasing
// ============================================================

namespace {

// A key or value that the file can't hold: the message, else nullopt.
std::optional<std::string> unfit(const std::string& key, const Json& value) {
    // The length is given because the literal contains a NUL, at which a plain C string would end.
    static constexpr std::string_view kBreaksLines("\r\n\0", 3);
    if (key.empty()) return "The configuration key is empty.";
    if (key.find_first_of(kBreaksLines) != std::string::npos || key.find(LC::DEFAULT_DELIMITER) != std::string::npos)
        return "The configuration key “" + Text::to_text(Json(key)) + "” holds a line break, a NUL or “=”.";
    // Leading blanks don't hide the mark: “  #port” is refused just like “#port”, while “port#1”
    // passes.
    if (key.find_first_not_of(" \t\v\f") != std::string::npos && key[key.find_first_not_of(" \t\v\f")] == '#')
        return "The configuration key “" + key + "” would read back as a comment.";
    if (value.is_string() && value.get_ref<const std::string&>().find_first_of(kBreaksLines) != std::string::npos)
        return "The value of the configuration key “" + key + "” holds a line break or a NUL.";
    // Numbers and booleans are refused, so a caller passes "200" and not 200. Null is allowed and
    // stands for a key without a value.
    if (!value.is_string() && !value.is_null())
        return "The value of the configuration key “" + key + "” is not a text.";
    return std::nullopt;
}

}  // namespace

bool OvConfGuard::set(const std::optional<std::string>& key, const Json& value) {
    if (!key) return true;
    // Checked before data_ is touched, so a refused key or value leaves the data as it was.
    if (auto why = unfit(*key, value))
        throw_exception("InvalidParameter", "[_1] The configuration is unchanged.", {*why},
                        Json{{"name", *key}, {"value", value}});
    if (!data_ || !data_->is_object()) data_ = Json::object();
    (*data_)[*key] = value;
    // The list names keys that got their values by default, and a key set explicitly no longer
    // belongs there. Example: setting b with the list “a, b ,c” leaves “a,c”.
    if (auto it = data_->find("tweak_unset_vars"); it != data_->end() && it->is_string() && *key != "tweak_unset_vars") {
        std::vector<std::string> kept;
        for (const auto& entry : Text::split(it->get<std::string>(), ',')) {
            std::string name = entry;
            // For a blank entry the search gives npos and everything is erased; the next line then
            // computes npos + 1 = 0 on the empty string, which is harmless.
            name.erase(0, name.find_first_not_of(" \t"));
            name.erase(name.find_last_not_of(" \t") + 1);
            if (!name.empty() && name != *key) kept.push_back(name);
        }
        *it = Text::join(kept, ",");
    }
    return true;
}

std::optional<bool> OvConfGuard::save(bool keep_lock) {
    if (!use_lock_) return std::nullopt;
    if (memory_only_) {
        // The process-wide map is replaced whole, so the last guard to save wins.
        process().memory_only = data_ ? *data_ : Json::object();
        return true;
    }
    if (pid_ != ::getpid()) {
        // In a foreign process abort just logs and leaves the creator's lock alone; the exception
        // then tells the caller.
        abort("The main configuration guard of process " + std::to_string(pid_) + " can't save in process " +
              std::to_string(::getpid()) + ".");
        throw_exception("Orvane::Exception",
                        "The main configuration guard of process [_1] can’t save in process [_2]; nothing was written.",
                        {std::to_string(pid_), std::to_string(::getpid())}, Json{{"path", path_}});
    }
    if (!data_ || !data_->is_object()) {
        abort("The data of the main configuration guard is not a map; nothing was written.");
        throw_exception("InvalidParameter", "The data of the main configuration guard is not a map; nothing was written.",
                        {}, Json{{"name", "data"}});
    }
    // The full text is built before the lock or the file is touched, so data that can't be written
    // leaves the file unchanged. Keys are checked again because completion and validation write to
    // data_ without going through set.
    std::string text;
    try {
        for (const auto& [key, value] : data_->items())
            if (auto why = unfit(key, value)) throw_exception("InvalidParameter", "[_1]", {*why}, Json{{"name", key}});
        text = FlushConfig::serialize(*data_, true, LC::DEFAULT_DELIMITER, SaveOvConf::header());
    } catch (const std::exception& e) {
        std::string why = get_string(e, true);
        abort("The main configuration “" + path_ + "” was not written: " + why);
        throw_exception("InvalidParameter", "The main configuration “[_1]” was not written: [_2]", {path_, why},
                        Json{{"path", path_}});
    }

    try {
        if (!is_locked_) {
            // Any remainder of an earlier lock goes before a new one is taken.
            lock_.reset();
            lock_ = SafeFile::safesysopen(fh_, path_, O_RDWR | O_CREAT, 0644);
            if (!lock_ || !fh_.is_open())
                throw_exception("IO::FileLockError", Json{{"path", path_}, {"error", errno ? errno : EIO}});
            is_locked_ = true;
            locked_as_root_ = ::geteuid() == 0;
        } else if (!rw_ && !SafeFile::safereopen(fh_, "+<", path_)) {
            throw_exception("IO::FileOpenError", Json{{"path", path_}, {"mode", "+<"}, {"error", errno ? errno : EIO}});
        }
        rw_ = true;
        // The new text goes into a file of its own that takes the place of
        // the old one, carrying our exclusive flock from before it has the
        // name: no reader ever sees part of it.
        const bool root = ::geteuid() == 0;
        UniqueFd fresh = FileUtils::Write::overwrite(path_, text, {.mode = 0644, .before_installation = [&](int fd) {
            if (root && ::fchown(fd, 0, 0) != 0)
                throw_exception("IO::ChownError", Json{{"path", path_}, {"uid", 0}, {"gid", 0}, {"error", errno}});
            // An flock belongs to the open file, not to the path, so the old handle's lock doesn't
            // cover the new inode. LOCK_NB turns a conflict into an error instead of a wait, and
            // an exception here stops the save.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
                throw_exception("IO::FlockError", Json{{"path", path_}, {"error", errno}, {"operation", "LOCK_EX"}});
        }});
        // The handle moves to the new file, and with it the flock that was just taken.
        // update_cache must set the times of this inode, not of the replaced one.
        fh_.reset(fresh.release(), path_);
        fh_.set_writable(true);
    } catch (const std::exception& e) {
        std::string why = get_string(e, true);
        // Logs and gives up the lock before the exception goes on, so that a failed save doesn't
        // block other writers.
        abort("The system failed to save the main configuration “" + path_ + "”: " + why);
        throw;
    }
    saved_ = true;
    // Together with saved_ this makes update_cache write the JSON cache anew even if it was valid
    // at load time.
    cache_is_valid_ = false;
    // The identity is left empty on purpose: the file's times change once more in update_cache,
    // which then stores the final one. Until then get_cache finds no match in memory.
    set_memory_cache(*data_, path_, {});
    if (!keep_lock) release_lock();
    return true;
}

void OvConfGuard::release_lock() {
    // These conditions make a second call harmless, which matters because save, abort and the
    // destructor can each get here.
    if (!use_lock_ || memory_only_ || pid_ != ::getpid() || !is_locked_) return;
    RootForRelease root(locked_as_root_);
    if (lock_) {
        // The cache is renewed in the callback, while the lock is still held; otherwise another
        // writer could change the file between the two steps.
        SafeFile::safeclose(fh_, *lock_, [this] { update_cache(); });
    } else {
        update_cache();
        fh_.close();
    }
    lock_.reset();
    is_locked_ = false;
    rw_ = false;
}

// Runs under the lock, before it goes.
void OvConfGuard::update_cache() {
    ProcessState& p = process();
    // A cache that was valid at load and a file that wasn't saved still match, so neither is
    // touched.
    if (cache_is_valid_ && !saved_) return;
    saved_ = false;
    const std::string cache_file = ConfigFiles::orvane_config_cache_file();
    // The map in memory comes first because data_ may hold changes that were set but not saved.
    // Example: the file says 10, set makes it 20, and the guard is released without save: the
    // cache gets 10, as in the file.
    Json map = p.mem && p.mem_path == path_ ? *p.mem : data_ ? *data_ : Json::object();
    if (!use_lock_) {
        set_memory_cache(std::move(map), path_, fh_.is_open() ? fd_id(fh_.get()) : file_id(path_));
        return;
    }
    struct stat cache_st {};
    bool written = false;
    try {
        if (!json_component()) throw PlainError("the JSON component is not available");
        // The cache is written before the file's times are set, since its own time is the one they
        // are derived from.
        UniqueFd fd = FileUtils::Write::overwrite(cache_file, JSON::Dump(map), {.mode = 0644});
        written = ::fstat(fd.get(), &cache_st) == 0;
        if (!written) throw_exception("IO::StatError", Json{{"path", cache_file}, {"error", errno}});
    } catch (const std::exception& e) {
        Debug::log_warn("The system failed to write the cache “" + cache_file + "” of the main configuration: " +
                        get_string(e));
        ::unlink(cache_file.c_str());
    }
    if (written) {
        // Moves the file one second behind the cache, the relation cache_matches looks for: a
        // cache written at 1000.25 s gives the file 999.25 s.
        struct timespec t = cache_st.st_mtim;
        t.tv_sec -= 1;
        const struct timespec times[2] = {t, t};
        // The handle is tried first, as it is sure to mean the locked file; the path is the
        // fallback for a handle that is closed or refuses. If both fail the cache is deleted, so
        // no reader takes it for a match.
        if (!(fh_.is_open() && ::futimens(fh_.get(), times) == 0) &&
            ::utimensat(AT_FDCWD, path_.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
            Debug::log_warn("The system failed to set the times of “" + path_ + "” to match its cache: " +
                            errno_text(errno));
            ::unlink(cache_file.c_str());
        }
    }
    // Comes after the change of times, because the modification time is part of the identity; an
    // earlier reading would match no later load.
    set_memory_cache(std::move(map), path_, fh_.is_open() ? fd_id(fh_.get()) : file_id(path_));
    if (written) cache_is_valid_ = true;
}

bool OvConfGuard::abort(const std::optional<std::string>& message) {
    if (pid_ != ::getpid()) {
        Debug::log_error(message.value_or("The main configuration guard was used by another process than its creator."));
        return true;
    }
    // The lock goes before the message is logged, so other writers don't wait for the logger.
    // Without a message the release is silent.
    release_lock();
    if (message) Debug::log_error(*message);
    return true;
}

}  // namespace Orvane::Config
