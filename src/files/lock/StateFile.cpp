// Contents
//   1. Policies and the default logger
//   2. Directory preparation and construction
//   3. Synchronisation
//   4. The guard: lock, open, write, unlock
#include "files/lock/StateFile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "files/lock/LockSupport.hpp"
#include "files/Mkdir.hpp"
#include "files/Open.hpp"
#include "files/TrustedPath.hpp"
#include "files/lock/SafeFileLocker.hpp"

namespace Orvane {

using SafeFile::FileVersion;
using SafeFile::Handle;

// ================ 1. Policies and the default logger ================

void StateFile::DefaultLogger::throw_(const std::string& message) { throw_raw("Orvane::Exception", message); }
void StateFile::DefaultLogger::warn(const std::string& message) { Debug::log_warn(message); }
void StateFile::DefaultLogger::info(const std::string& message) { Debug::log_warn(message); }

void StateFile::PanelLogger::notify(const std::string& message) {
    Orvane::Logger::Record record;
    record.message = message;
    record.level = "warn";
    logger_->notify("state_file", record);
}

namespace {

struct Policies {
    std::shared_ptr<StateFile::Logger> logger;
    std::shared_ptr<StateFile::Locker> locker;
    bool imported = false;
};

Policies& policies() {
    static Policies p;
    return p;
}

StateFile::PolicyObject object_of_class(const std::string& policy, const std::string& name) {
    if (policy == "logger" && name == "Orvane::StateFile::DefaultLogger")
        return std::shared_ptr<StateFile::Logger>(std::make_shared<StateFile::DefaultLogger>());
    if (policy == "locker" && name == "Orvane::StateFile::FileLocker")
        return std::shared_ptr<StateFile::Locker>(
            std::make_shared<StateFile::FileLocker>(StateFile::FileLocker::Options{.logger = StateFile::process_logger()}));
    if (policy == "locker" && name == "Orvane::SafeFile::FileLocker")
        return std::shared_ptr<StateFile::Locker>(std::make_shared<SafeFile::FileLocker>());
    throw_exception("ModuleLoadError", Json{{"module", name}, {"error", "no " + policy + " of that name is known"}});
}

}  // namespace

void StateFile::import(const std::vector<std::pair<std::string, PolicyObject>>& list) {
    if (list.empty()) return;
    Policies& p = policies();
    if (p.imported) throw_raw("Orvane::Exception", "The state-file policies were already set for this process.");
    Policies next = p;
    for (const auto& [policy, given] : list) {
        if (policy != "logger" && policy != "locker")
            throw_raw("InvalidParameter", "The state-file policy “" + policy + "” is not known.",
                      Json{{"name", "policy"}, {"value", policy}});
        // A policy given without an object leaves that policy as it is.
        if (const auto* l = std::get_if<std::shared_ptr<Logger>>(&given); l && !*l) continue;
        if (const auto* l = std::get_if<std::shared_ptr<Locker>>(&given); l && !*l) continue;
        PolicyObject object = given;
        if (auto* name = std::get_if<std::string>(&object)) object = object_of_class(policy, *name);
        if (policy == "logger") {
            auto* l = std::get_if<std::shared_ptr<Logger>>(&object);
            if (!l || !*l) throw_raw("InvalidParameter", "The state-file logger must offer throw, warn, info and notify.");
            next.logger = *l;
        } else {
            auto* l = std::get_if<std::shared_ptr<Locker>>(&object);
            if (!l || !*l) throw_raw("InvalidParameter", "The state-file locker must offer file_lock and file_unlock.");
            next.locker = *l;
        }
    }
    next.imported = true;
    p = std::move(next);
}

bool StateFile::policies_imported() { return policies().imported; }

std::shared_ptr<StateFile::Logger> StateFile::process_logger() {
    Policies& p = policies();
    if (!p.logger) p.logger = std::make_shared<DefaultLogger>();
    return p.logger;
}

std::shared_ptr<StateFile::Locker> StateFile::process_locker() {
    Policies& p = policies();
    if (!p.locker) p.locker = std::make_shared<FileLocker>(FileLocker::Options{.logger = process_logger()});
    return p.locker;
}

void StateFile::reset_policies_for_tests() { policies() = Policies{}; }

// ========= 2. Directory preparation and construction =========

namespace {

// One "name/../" and one trailing "name/.." collapse, one "/./" becomes "/",
// a trailing "/." goes.
std::string tidy_dir(std::string dir) {
    auto collapse = [&dir](size_t dots, size_t len) {
        size_t start = dots == 0 ? std::string::npos : dir.rfind('/', dots - 1);
        start = start == std::string::npos ? 0 : start + 1;
        std::string name = dir.substr(start, dots - start);
        if (name.empty() || name == "." || name == "..") return;
        dir.erase(start, dots - start + len);
    };
    if (auto at = dir.find("/../"); at != std::string::npos) collapse(at, 4);
    if (dir.size() >= 3 && dir.compare(dir.size() - 3, 3, "/..") == 0) {
        collapse(dir.size() - 3, 3);
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    }
    if (auto at = dir.find("/./"); at != std::string::npos) dir.replace(at, 3, "/");
    if (dir.size() >= 2 && dir.compare(dir.size() - 2, 2, "/.") == 0) dir.erase(dir.size() - 2);
    if (dir.empty()) dir = "/";
    return dir;
}

[[noreturn]] void refuse_open_dir(const std::string& dir, mode_t mode) {
    char m[8];
    std::snprintf(m, sizeof m, "%04o", static_cast<unsigned>(mode & 07777));
    throw_raw("Permission",
              "The state directory “" + dir + "” is writable by group or others (mode " + m +
                  "); the system refuses to keep state files in it.",
              Json{{"path", dir}, {"mode", m}});
}

// The deepest directory of `dir` (itself included) that exists.
std::string existing_ancestor(std::string dir) {
    struct stat st;
    while (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        auto slash = dir.rfind('/');
        if (slash == std::string::npos) return ".";
        dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
    return dir;
}

// The directory is created 0700. An existing one keeps state files only when
// nobody but its owner can write it; it is tightened to 0700 through a
// descriptor opened without following links, so a link planted in its place
// never redirects the chmod.
// Root keeps its state only where nobody else can reach in: the directory,
// the links leading to it and every directory above them belong to root and
// are not open to others (TrustedPath). The levels above a missing directory
// are judged before anything is made in them.
void prepare_dir(const std::string& dir) {
    const bool as_root = ::geteuid() == 0;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) throw_exception("IO::StatError", Json{{"path", dir}, {"error", errno}});
        if (as_root) TrustedPath::check_trusted_directory(existing_ancestor(dir), 0);
        Mkdir::ensure_directory_existence_and_mode(dir, 0700);
        if (::lstat(dir.c_str(), &st) != 0) throw_exception("IO::StatError", Json{{"path", dir}, {"error", errno}});
    }
    if (as_root) TrustedPath::check_trusted_directory(dir, 0);
    if (S_ISLNK(st.st_mode)) {
        // A link the administrator made (another disk): use it, never chmod it.
        if (::stat(dir.c_str(), &st) != 0) throw_exception("IO::StatError", Json{{"path", dir}, {"error", errno}});
        if (!S_ISDIR(st.st_mode)) throw_exception("IO::DirectoryOpenError", Json{{"path", dir}, {"error", ENOTDIR}});
        if (st.st_mode & 022) refuse_open_dir(dir, st.st_mode);
        return;
    }
    if (!S_ISDIR(st.st_mode)) throw_exception("IO::DirectoryOpenError", Json{{"path", dir}, {"error", ENOTDIR}});
    if (st.st_mode & 022) refuse_open_dir(dir, st.st_mode);
    if ((st.st_mode & 07777) == 0700) return;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_exception("IO::DirectoryOpenError", Json{{"path", dir}, {"error", errno}});
    Handle owner(fd, dir);
    if (::fchmod(fd, 0700) != 0) throw_exception("IO::ChmodError", Json{{"path", dir}, {"permissions", "0700"}, {"error", errno}});
}

}  // namespace

StateFile::StateFile(Options options)
    : logger_(options.logger ? options.logger : process_logger()),
      locker_(options.locker ? options.locker : process_locker()),
      data_object_(options.data_obj) {
    std::string path = options.state_file.empty() ? options.cache_file : options.state_file;
    if (path.empty()) throw_exception("MissingParameter", Json{{"name", "state_file"}});
    if (!data_object_) throw_exception("MissingParameter", Json{{"name", "data_obj"}});
    // A bare name would make the current directory the state directory,
    // and its preparation would lock everyone else out of it.
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size())
        throw_raw("InvalidParameter",
                  "The state file “" + path + "” must be given with its directory and a file name.",
                  Json{{"name", "state_file"}, {"value", path}});
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    std::string name = path.substr(slash + 1);
    dir = tidy_dir(dir);
    prepare_dir(dir);
    file_name_ = (dir == "/" ? "" : dir) + "/" + name;
    flock_timeout_ = options.timeout.value_or(60);
    if (!options.defer_load) synch();
}

StateFile::~StateFile() = default;

void StateFile::throw_(const std::string& message) {
    logger_->throw_(message);
    throw_raw("Orvane::Exception", message);  // a logger whose throw_ returned
}

// ======================== 3. Synchronisation ========================

namespace {
long long realtime_ns() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}  // namespace

bool StateFile::needs_reload(const FileVersion& now) const {
    if (file_version_.mtime_ns < 0) return true;
    if (!file_version_.same_as(now) || file_version_.size != now.size) return true;
    return file_version_.mtime_ns > realtime_ns();
}

void StateFile::record_from_handle() {
    if (auto v = LockSupport::fstat_version(file_handle_.get())) file_version_ = *v;
}

// `now` is a look without the lock: it only decides whether to take one.
// Under a guard the file is opened and flocked whether or not it is read,
// and what was opened decides whether to read it.
void StateFile::resynch(Guard* held, const FileVersion& now) {
    if (!held && !needs_reload(now)) return;
    std::optional<Guard> own;
    if (!held) {
        own.emplace(*this);
        held = &*own;
    }
    if (!file_handle_.is_open()) held->open_state();
    auto opened = LockSupport::fstat_version(file_handle_.get());
    if (opened && !needs_reload(*opened)) return;
    data_object_->load_from_cache(file_handle_);
    record_from_handle();
}

void StateFile::synch() {
    if (guard_exists_) throw_("The state file “" + file_name_ + "” cannot be synchronised while its guard is held.");
    struct stat st;
    if (::stat(file_name_.c_str(), &st) == 0 && st.st_size > 0) {
        resynch(nullptr, FileVersion::of(st));
        return;
    }
    Guard g(*this);
    load_or_create(g);
}

// Under the lock: another process may have written the file since an
// unlocked look; its contents win over our in-memory default. Only a
// missing or empty file is written from the data object.
void StateFile::load_or_create(Guard& g) {
    if (!file_handle_.is_open() && !g.open_state_if_exists()) return g.update_file();
    auto opened = LockSupport::fstat_version(file_handle_.get());
    if (opened && opened->size == 0) return g.update_file();
    resynch(&g, opened.value_or(FileVersion{}));
}

StateFile::Guard StateFile::synch_with_guard() {
    if (guard_exists_) throw_("The state file “" + file_name_ + "” cannot be synchronised while its guard is held.");
    Guard g(*this);
    load_or_create(g);
    g.counted_ = true;
    ++guard_exists_;
    return g;
}

// ============ 4. The guard: lock, open, write, unlock ============

namespace {

constexpr std::string_view kTempInfix = ".tmp.";
// The longest tail a temporary name gets (pid_max is at most 2^22), so that
// every temporary of one file shares the prefix, hashed or not.
constexpr std::string_view kLongestTempTail = ".tmp.4194304.ffffffffff";

// "<file>.tmp." (or "<hash>.tmp." for a name near the file-name limit): the
// base-name prefix of the file's temporaries.
std::string temp_prefix(const std::string& file) {
    std::string longest = LockSupport::base_of(LockSupport::fit_name(file, kLongestTempTail));
    return longest.substr(0, longest.size() - kLongestTempTail.size()) + std::string(kTempInfix);
}

std::string temp_state_name(const std::string& file) {
    static std::mt19937_64 rng(std::random_device{}() ^ static_cast<unsigned long long>(::getpid()));
    char tail[48];
    std::snprintf(tail, sizeof tail, "%d.%llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(rng() & 0xffffffffffULL));
    std::string dir = LockSupport::dir_of(file);
    return (dir == "/" ? "" : dir) + "/" + temp_prefix(file) + tail;
}

// Removes a temporary file unless the rename consumed it.
struct TempFile {
    std::string path;  // set once the file is ours
    bool keep = false;
    ~TempFile() {
        if (!keep && !path.empty()) {
            ErrnoGuard k;
            ::unlink(path.c_str());
        }
    }
};
}  // namespace

StateFile::Guard::Guard(StateFile& state) : state_(&state), owner_pid_(::getpid()) { lock(); }

StateFile::Guard::Guard(Guard&& other) noexcept
    : state_(other.state_), lock_file_(std::move(other.lock_file_)), owner_pid_(other.owner_pid_), counted_(other.counted_) {
    other.state_ = nullptr;
    other.lock_file_.reset();
    other.counted_ = false;
}

StateFile::Guard::~Guard() {
    if (!state_) return;
    if (owner_pid_ != ::getpid()) {
        child_hook();
        return;
    }
    if (counted_ && state_->guard_exists_ > 0) --state_->guard_exists_;
    try {
        unlock();
    } catch (const std::exception& e) {
        try {
            state_->warn("The system could not release the lock of “" + state_->file_name_ + "”: " + get_string(e));
        } catch (...) {
        }
    } catch (...) {
    }
}

// The next holder of the lock clears what writers killed before their
// rename left behind: a temporary nobody flocks has a dead creator.
void StateFile::Guard::lock() {
    const std::string& path = state_->file_name_;
    std::string lock_path = state_->locker_->file_lock(path);
    if (lock_path.empty()) state_->throw_("The system could not lock the state file “" + path + "”.");
    lock_file_ = std::move(lock_path);
    LockSupport::remove_dead_temporaries(LockSupport::dir_of(path), temp_prefix(path));
}

// Who could race: only holders of the lock file open the state file, and
// they replace it by rename. The exclusive flock is a second barrier, against
// writers that skip the lock file (or a lock wrongly taken over): it is taken
// on the file the path names, checked after the flock to be still that file
// (else the flock sits on an inode a rename has replaced, and we try again),
// and kept until the guard has renamed its successor over it or lets go. A
// live holder of the flock makes us wait at most the state file's flock
// time-out, then Timeout. Opened without blocking and checked to be a
// regular file, so that nothing planted at the path can hang us.
void StateFile::Guard::open_state() {
    if (!open_state_if_exists())
        throw_exception("IO::FileOpenError", Json{{"path", state_->file_name_}, {"mode", "+<"}, {"error", ENOENT}});
}

bool StateFile::Guard::open_state_if_exists() {
    if (!lock_file_) state_->throw_("The state file “" + state_->file_name_ + "” is not locked.");
    const std::string& path = state_->file_name_;
    const double timeout = state_->flock_timeout_;
    const double deadline = LockSupport::now() + timeout;
    while (true) {
        struct stat st;
        UniqueFd opened = FileUtils::Open::open_regular(path, O_RDWR | O_NOFOLLOW, 0, &st);
        if (!opened && errno == ENOENT) return false;
        if (!opened) throw_exception("IO::FileOpenError", Json{{"path", path}, {"mode", "+<"}, {"error", errno}});
        const int fd = opened.get();
        Handle fh(opened.release(), path);
        fh.set_writable(true);
        int e = LockSupport::flock_within(fd, LOCK_EX, std::max(0.0, deadline - LockSupport::now()), 0.05);
        if (e == EWOULDBLOCK)
            throw_exception("Timeout", "The system timed out after [_2] seconds while waiting for the lock on “[_1]”.",
                            {path, std::to_string(static_cast<long long>(timeout))},
                            Json{{"path", path}, {"timeout", timeout}});
        if (e) throw_exception("IO::FlockError", Json{{"path", path}, {"error", e}, {"operation", "LOCK_EX"}});
        struct stat named;
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
            state_->file_handle_ = std::move(fh);
            return true;
        }
    }
}

// The state file is replaced whole. Who could race: nobody writes it without
// the lock file, which we hold; readers in other processes wait for the lock
// file too; a writer that skips it waits for the flock on the current file,
// which we take first and keep until its successor has its name. Steps and
// what a crash at each leaves:
//   1. temporary file "<file>.tmp.<pid>.<n>" beside it, 0600, carrying our
//      flock while we live: a crash leaves that file, which the next holder
//      of the lock removes (nobody flocks it); the state file is untouched;
//   2. save_to_cache and fsync: the new bytes are on disk before any name
//      points to them, so a power loss cannot give an empty state file;
//   3. rename over the state file, its flock still ours: atomic; a reader
//      opens the old or the new inode, never a half-written one;
//   4. fsync the directory, or the rename itself can vanish on power loss;
//   5. keep the new file open as the guard's handle (its flock travels with
//      it); closing the old handle releases the old inode's flock.
void StateFile::Guard::update_file() {
    if (!lock_file_) state_->throw_("The state file “" + state_->file_name_ + "” is not locked.");
    const std::string& path = state_->file_name_;
    if (!state_->file_handle_.is_open()) open_state_if_exists();
    Handle fh;
    TempFile temp;  // on a failure, removed while its flock is still ours
    for (int attempt = 0; !fh.is_open(); ++attempt) {
        std::string name = temp_state_name(path);
        int fd = LockSupport::create_flocked(name, O_RDWR, 0600);
        if (fd >= 0) {
            temp.path = name;
            fh.reset(fd, name);
        } else if ((errno != EEXIST && errno != EAGAIN) || attempt >= 100) {
            throw_exception("IO::FileCreateError", Json{{"path", name}, {"error", errno}});
        }
    }
    fh.set_writable(true);
    state_->data_object_->save_to_cache(fh);
    if (::fsync(fh.get()) != 0) throw_exception("IO::WriteError", Json{{"path", temp.path}, {"error", errno}});
    if (::rename(temp.path.c_str(), path.c_str()) != 0)
        throw_exception("IO::RenameError", Json{{"oldpath", temp.path}, {"newpath", path}, {"error", errno}});
    temp.keep = true;
    std::string dir = LockSupport::dir_of(path);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        if (::fsync(dfd) != 0) state_->warn("The system failed to sync the directory “" + dir + "”: " + std::strerror(errno));
        ::close(dfd);
    }
    fh.reset(fh.release(), path);
    fh.set_writable(true);
    state_->file_handle_ = std::move(fh);
    state_->record_from_handle();
}

// Release order: the data is on disk already (update_file syncs), then the
// flock, then the descriptor, then the lock file.
void StateFile::Guard::unlock() {
    if (state_->file_handle_.is_open()) {
        // The version recorded from this handle when it was loaded or
        // written is what the path names: nobody replaced it while we held
        // the lock.
        ::flock(state_->file_handle_.get(), LOCK_UN);
        state_->file_handle_.close();
    }
    if (lock_file_) {
        std::string lock_path = std::move(*lock_file_);
        lock_file_.reset();
        state_->locker_->file_unlock(lock_path);
    }
}

void StateFile::Guard::call_unlocked(const std::function<void()>& fn) {
    if (!lock_file_) state_->throw_("The state file “" + state_->file_name_ + "” is not locked.");
    if (!fn) state_->throw_("call_unlocked needs a function to call.");
    unlock();
    std::exception_ptr error;
    try {
        fn();
    } catch (...) {
        error = std::current_exception();
    }
    lock();
    struct stat st;
    if (::stat(state_->file_name_.c_str(), &st) == 0) state_->resynch(this, FileVersion::of(st));
    if (error) {
        process_logger()->throw_(get_string(error));
        std::rethrow_exception(error);
    }
}

void StateFile::Guard::child_hook() {
    if (!state_) return;
    // The parent still holds the lock and the flock: forget both here,
    // closing only this process's copies of their descriptors.
    state_->file_handle_.close();
    if (lock_file_) state_->locker_->forget_in_child(*lock_file_);
    lock_file_.reset();
    if (counted_ && state_->guard_exists_ > 0) --state_->guard_exists_;
    counted_ = false;
    state_ = nullptr;
}

}  // namespace Orvane
