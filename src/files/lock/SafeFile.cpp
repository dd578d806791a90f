// Contents
//   1. Settings, counters and paths
//   2. The holder snapshot and cache
//   3. Taking the dot-lock: one pass, take-over, the whole procedure
//   4. Releasing the dot-lock
//   5. Opening and closing guarded files
//
// Lock transitions of one lock object:
//
//        new_before_lock          link(temp, lock) / rename(temp, lock)
//   (path only) ------> (temp file, flocked) ------------------------> HELD
//                              |  EEXIST: wait, watch, take over stale       |
//                              v                                             | unlink(lock), close
//                       (timeout / double lock: temp removed)             CLOSED
//
// While HELD the lock file's own inode carries our exclusive flock, and every
// process that renames over or unlinks a lock file first takes that inode's
// flock (LockSupport::replace_if_unchanged). A live holder therefore can
// never be taken over, whatever its pid says; a dead holder's flock is gone
// with its descriptors, so its file can be.
#include "files/lock/SafeFile.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "core/ProcessTitle.hpp"
#include "files/lock/LockSupport.hpp"

namespace Orvane::SafeFile {

using LockSupport::now;

// ================== 1. Settings, counters and paths ==================

Settings& settings() {
    static Settings s;
    return s;
}

ScopedSettings::ScopedSettings(Settings replacement) : saved_(settings()) { settings() = std::move(replacement); }
ScopedSettings::ScopedSettings() : saved_(settings()) {}
ScopedSettings::~ScopedSettings() { settings() = saved_; }

namespace {

int g_open_locks = 0;

bool verbose() {
    static const bool on = ::access(Paths::under(Paths::Root::Var, "safefile_verbose").c_str(), F_OK) == 0;
    return on;
}

bool path_is_valid(std::string_view path) {
    return !path.empty() && path.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

std::string err_text(int e) { return std::strerror(e); }

std::string seconds_text(double s) {
    if (s == std::floor(s)) return std::to_string(static_cast<long long>(s));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", s);
    return buf;
}

std::string digits_reversed(unsigned long long v) {
    std::string s = std::to_string(v);
    return std::string(s.rbegin(), s.rend());
}

// "<lock path>.<random><time reversed><pid reversed>", hashed like the lock
// name when it would pass the file-name limit.
std::string temp_name_for(const std::string& lock_path) {
    static std::mt19937_64 rng(static_cast<unsigned long long>(::time(nullptr)) ^
                               (static_cast<unsigned long long>(::getpid()) << 20) ^ std::random_device{}());
    std::string suffix = "." + std::to_string(rng() % 1000000000ULL) +
                         digits_reversed(static_cast<unsigned long long>(::time(nullptr))) +
                         digits_reversed(static_cast<unsigned long long>(::getpid()));
    return LockSupport::fit_name(lock_path, suffix);
}

}  // namespace

int open_locks() { return g_open_locks; }

std::optional<std::string> lock_path_for(std::string_view path) {
    while (!path.empty() && (path.front() == '<' || path.front() == '>')) path.remove_prefix(1);
    if (!path_is_valid(path)) {
        Debug::log_warn("The system refused to lock the invalid path “" + std::string(path) + "”.");
        return std::nullopt;
    }
    std::string p(path);
    std::string lock = p + std::string(LOCK_SUFFIX);
    if (lock.size() > MAX_LOCK_FILE_LENGTH && LockSupport::base_of(lock).size() > MAX_LOCK_FILE_LENGTH) {
        std::string dir = p.find('/') == std::string::npos ? std::string() : LockSupport::dir_of(p);
        std::string name = LockSupport::fast_hash(LockSupport::base_of(lock)) + std::string(LOCK_SUFFIX);
        return dir.empty() ? name : (dir == "/" ? "/" + name : dir + "/" + name);
    }
    // A base name under the limit of this table can still pass the system's
    // limit with the suffix: hash it rather than fail with ENAMETOOLONG.
    return LockSupport::fit_name(p, LOCK_SUFFIX);
}

double lock_wait_time(const std::string& guarded_path) {
    if (settings().LOCK_WAIT_TIME) return *settings().LOCK_WAIT_TIME;
    struct stat st;
    if (guarded_path.empty() || ::stat(guarded_path.c_str(), &st) != 0) return DEFAULT_LOCK_WAIT_TIME;
    double by_size = static_cast<double>(st.st_size / 10000);
    return std::clamp(by_size, DEFAULT_LOCK_WAIT_TIME, MAX_LOCK_WAIT_TIME);
}

bool pid_is_alive(long long pid) {
    if (pid <= 0 || pid > LockSupport::pid_max()) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    if (errno != EPERM) return false;
    std::string proc = Paths::under(Paths::Root::Proc, std::to_string(pid));
    return ::access(proc.c_str(), F_OK) == 0;
}

// ================ 2. The holder snapshot and cache ================

namespace {

// What the waiter last saw of the lock file (lstat: a planted link is seen as
// a link, not as its target).
struct LockWatcher {
    explicit LockWatcher(std::string p) : path(std::move(p)) { reload_from_disk(); }
    void reload_from_disk() {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) {
            version = FileVersion::of(st);
            type = st.st_mode & S_IFMT;
        } else {
            version = FileVersion{};
            type = 0;
        }
    }
    bool known() const { return version.known(); }
    std::string path;
    FileVersion version;
    mode_t type = 0;  // S_IFREG, S_IFLNK, ... of the lock path itself
};

// A lock file that is not a regular file was planted: nothing we could wait
// for will ever remove it.
[[noreturn]] void refuse_planted(const std::string& lock_path, mode_t type) {
    const char* what = type == S_IFLNK ? "a symbolic link" : type == S_IFDIR ? "a directory" : type == S_IFIFO ? "a FIFO" : "not a regular file";
    throw_raw("IO::FileOpenError", "The lock file “" + lock_path + "” is " + what + "; remove it to unlock the file.",
              Json{{"path", lock_path}, {"mode", "<"}, {"error", type == S_IFLNK ? ELOOP : type == S_IFDIR ? EISDIR : EINVAL}});
}

// The holder named by one version of the lock file; read once per version.
struct LockInfoCache {
    std::optional<LockContents> get(const std::string& path, const FileVersion& want) {
        if (cached_ && cached_version_.same_as(want)) return cached_;
        FileVersion got;
        auto c = SafeFileLock::fetch_lock_contents_if_exists(path, &got);
        if (!c || !got.same_as(want)) return std::nullopt;
        cached_version_ = got;
        cached_ = c;
        return c;
    }
    FileVersion cached_version_;
    std::optional<LockContents> cached_;
};

}  // namespace

// ====== 3. Taking the dot-lock: one pass, take-over, the procedure ======

namespace {

enum class Pass { Held, DoubleLock, NoDotlock, Failed };

class DotLocker {
public:
    DotLocker(SafeFileLock& lock, std::string guarded) : lock_(lock), guarded_(std::move(guarded)) {}

    Pass run(int& last_error);

private:
    bool make_temp(int& last_error, bool& no_dotlock);
    bool try_install();
    bool take_over(const FileVersion& seen);
    LockSupport::TakeOver take_over_result(const FileVersion& seen);
    void became_holder();
    void check_guarded_file_at_timeout(double waited);
    [[noreturn]] void throw_timeout(double seconds);

    SafeFileLock& lock_;
    std::string guarded_;
    std::string temp_;
};

// Step 1: our own complete lock file under a private name. Nobody else knows
// the name, so a crash here leaves only a temporary file that the remover
// (or, after SIGKILL, nothing: it is harmless) deals with.
bool DotLocker::make_temp(int& last_error, bool& no_dotlock) {
    const std::string& lock_path = lock_.get_path();
    temp_ = temp_name_for(lock_path);
    int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                    LOCK_FILE_PERMS);
    if (fd < 0) {
        int e = errno;
        std::string dir = LockSupport::dir_of(lock_path);
        if ((e == EPERM || e == EACCES) && ::access(dir.c_str(), W_OK) != 0) {
            if (settings().SKIP_DOTLOCK_WHEN_NO_PERMS) {
                no_dotlock = true;
                return false;
            }
            Debug::log_warn("The system failed to create the temporary lock file “" + temp_ + "” in the directory “" +
                            dir + "”: " + err_text(e));
        }
        last_error = e;
        return false;
    }
    Handle fh(fd, temp_);
    auto remover = std::make_unique<TempRemover>(temp_);
    ::fchmod(fd, LOCK_FILE_PERMS);  // exact, whatever the umask
    SafeFileLock::write_lock_contents(fh, lock_path);
    // Our flock on the lock file's inode for as long as we hold it: it is what
    // tells every taker-over that the holder is alive.
    ::flock(fd, LOCK_EX | LOCK_NB);
    lock_.set_filehandle_and_unlinker_after_lock(std::move(fh), std::move(remover));
    return true;
}

// The identity recorded when the handle was attached (after the contents
// were written) stays valid: neither link nor rename touches the mtime.
void DotLocker::became_holder() {
    lock_.set_held(true);
    LockSupport::note_held(lock_.get_path(), lock_.version());
}

// Step 3: link(temp, lock). Who could race: any number of other lockers
// linking their own temp files; the kernel lets exactly one link succeed.
// The file appears complete (contents written before the link). Our temp
// name is dropped at once, so a crash from here on leaves only the lock
// file, which names a dead pid and has no flock: the next waiter takes it.
bool DotLocker::try_install() {
    if (::link(temp_.c_str(), lock_.get_path().c_str()) == 0) {
        lock_.remove_temp_file();
        became_holder();
        return true;
    }
    if (errno == EEXIST) return false;
    throw_exception("IO::LinkError", Json{{"oldpath", temp_}, {"newpath", lock_.get_path()}, {"error", errno}});
}

// Take-over of a stale lock: see LockSupport::replace_if_unchanged for the
// race. rename(temp, lock) replaces the stale file in one step: other
// waiters see either the stale file (whose flock we hold, so they back off)
// or our complete lock. A lock file that is gone meanwhile is installed by
// link, never by rename, so that two takers of a vanished file cannot both
// win.
LockSupport::TakeOver DotLocker::take_over_result(const FileVersion& seen) {
    if (!seen.known()) return try_install() ? LockSupport::TakeOver::Done : LockSupport::TakeOver::Changed;
    auto r = LockSupport::replace_if_unchanged(lock_.get_path(), seen, [&] {
        if (::rename(temp_.c_str(), lock_.get_path().c_str()) != 0)
            throw_exception("IO::RenameError", Json{{"oldpath", temp_}, {"newpath", lock_.get_path()}, {"error", errno}});
    });
    if (r == LockSupport::TakeOver::Done) became_holder();
    return r;
}

bool DotLocker::take_over(const FileVersion& seen) { return take_over_result(seen) == LockSupport::TakeOver::Done; }

[[noreturn]] void DotLocker::throw_timeout(double seconds) {
    throw_exception("Timeout", "The system timed out after [_2] seconds while waiting for the lock on “[_1]”.",
                    {guarded_.empty() ? lock_.get_path() : guarded_, seconds_text(seconds)},
                    Json{{"path", guarded_}, {"timeout", seconds}});
}

// Step 6a: the wait is over. A guarded file that someone still flocks means a
// live user: time out rather than take its lock.
void DotLocker::check_guarded_file_at_timeout(double waited) {
    if (guarded_.empty()) return;
    int fd = ::open(guarded_.c_str(), O_WRONLY | O_NONBLOCK | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    Handle fh(fd, guarded_);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) throw_timeout(waited);
        throw_exception("IO::FlockError", Json{{"path", guarded_}, {"error", errno}, {"operation", "LOCK_EX|LOCK_NB"}});
    }
    if (::flock(fd, LOCK_UN) != 0)
        Debug::log_die("The system failed to release the lock on “" + guarded_ + "”: " + err_text(errno));
}

// One pass of the wait procedure. Who could race: other lockers (link), a
// releasing holder (unlink), takers-over of a stale lock (rename). What we
// see at each step is one version of the lock file, identified by device,
// inode and nanosecond mtime; every decision to replace it is re-checked
// under its flock. A crash of ours at any point leaves either nothing, our
// temporary file, or a lock file that names our dead pid without a flock.
Pass DotLocker::run(int& last_error) {
    bool no_dotlock = false;
    if (!make_temp(last_error, no_dotlock)) return no_dotlock ? Pass::NoDotlock : Pass::Failed;
    if (try_install()) return Pass::Held;

    const std::string& lock_path = lock_.get_path();
    const Settings& cfg = settings();
    ProcessTitle::ScopedSuffix title(verbose() ? " - waiting for lock on " + guarded_ : std::string(" - waiting for lock"));
    const double wait_time = lock_wait_time(guarded_);
    LockWatcher watcher(lock_path);
    LockInfoCache cache;
    LockSupport::ChangeWatch watch;
    FileVersion watched;
    // The wait is for one holder: a lock that keeps changing hands is busy,
    // not stuck, so every new version of the lock file starts the clock
    // again. Only a holder that keeps one version past the wait is timed out.
    FileVersion holder = watcher.version;
    double holder_since = now();

    while (true) {
        if (!watcher.version.same_as(holder)) {
            holder = watcher.version;
            holder_since = now();
        }
        double waited = now() - holder_since;
        if (waited > wait_time) {
            watcher.reload_from_disk();
            if (!watcher.version.same_as(holder)) continue;
            check_guarded_file_at_timeout(waited);
            if (watcher.known()) {
                Debug::log_warn("The lock file “" + lock_path + "” (mtime " + std::to_string(watcher.version.mtime_ns / 1000000000LL) +
                                ") is older than the wait time of " + seconds_text(wait_time) + " seconds; taking it over.");
            }
            switch (take_over_result(watcher.version)) {
                case LockSupport::TakeOver::Done:
                    return Pass::Held;
                case LockSupport::TakeOver::Changed:
                    watcher.reload_from_disk();
                    continue;
                case LockSupport::TakeOver::Busy:
                    throw_timeout(wait_time);
            }
        }

        if (watcher.known()) {
            if (watcher.type != S_IFREG) refuse_planted(lock_path, watcher.type);
            std::optional<LockContents> holder = cache.get(lock_path, watcher.version);
            if (!holder || !holder->pid) {
                long long size_before = watcher.version.size;
                FileVersion before = watcher.version;
                watcher.reload_from_disk();
                bool unchanged = watcher.version.same_as(before);
                double age = (static_cast<double>(::time(nullptr)) - static_cast<double>(watcher.version.mtime_ns) / 1e9);
                if (unchanged && size_before == 0 && watcher.version.size == 0) {
                    Debug::log_warn("Process " + std::to_string(::getpid()) + " (euid " + std::to_string(::geteuid()) +
                                    ") takes over the empty lock file “" + lock_path + "” (owner uid " +
                                    std::to_string(watcher.version.uid) + ").");
                    if (take_over(watcher.version)) return Pass::Held;
                } else if (unchanged && holder && age > wait_time) {
                    // Not empty, but no holder can be read from it: abandoned
                    // once older than the wait.
                    Debug::log_warn("The lock file “" + lock_path + "” names no holder and is " + seconds_text(std::floor(age)) +
                                    " seconds old; taking it over.");
                    if (take_over(watcher.version)) return Pass::Held;
                }
            } else if (*holder->pid == ::getpid()) {
                if (LockSupport::holds(lock_path, watcher.version)) {
                    Debug::log_warn("Process " + std::to_string(::getpid()) + " already holds the lock “" + lock_path +
                                    "” (holder " + std::to_string(*holder->pid) + ", " + holder->name + ", inode " +
                                    std::to_string(watcher.version.ino) + ").");
                    return Pass::DoubleLock;
                }
                // Our pid, but not our lock: a leftover of an earlier boot.
                Debug::log_warn("The lock file “" + lock_path + "” names this process but was not taken by it; taking it over.");
                if (take_over(watcher.version)) return Pass::Held;
                watcher.reload_from_disk();
                continue;
            } else if (!pid_is_alive(*holder->pid)) {
                if (take_over(watcher.version)) {
                    Debug::log_warn("Process " + std::to_string(::getpid()) + " took over the lock file “" + lock_path +
                                    "” of the ended process " + std::to_string(*holder->pid) + " (" + holder->name + ").");
                    return Pass::Held;
                }
                watcher.reload_from_disk();
                continue;
            } else if (verbose()) {
                Debug::log_info("Process " + std::to_string(::getpid()) + " waits for “" + guarded_ + "”, held by " +
                                holder->name + " (" + std::to_string(*holder->pid) + ").");
            }
        }

        if (try_install()) return Pass::Held;

        watcher.reload_from_disk();
        if (!watch.active() || !watched.same_as(watcher.version)) {
            if (!watcher.known()) {
                watch.drop();
                continue;  // gone: try to install at once
            }
            if (!watch.watch(lock_path)) {
                watcher.reload_from_disk();
                continue;
            }
            FileVersion set_on = watcher.version;
            watcher.reload_from_disk();
            if (!watcher.version.same_as(set_on)) continue;  // changed during set-up: again
            watched = set_on;
        }
        if (watch.wait(cfg.TIME_BETWEEN_DOTLOCK_CHECKS)) {
            if (try_install()) return Pass::Held;
        }
        watcher.reload_from_disk();
    }
}

enum class Taken { Held, NoDotlock, DoubleLock, Invalid };

Taken take_dotlock(const std::string& path, std::optional<SafeFileLock>& out) {
    auto lock_path = lock_path_for(path);
    if (!lock_path) return Taken::Invalid;
    int last_error = 0;
    int attempts = 0;
    while (++attempts < MAX_LOCK_CREATE_ATTEMPTS) {
        SafeFileLock lock = SafeFileLock::new_before_lock(*lock_path, path);
        Pass r = DotLocker(lock, path).run(last_error);
        if (r == Pass::Held) {
            out.emplace(std::move(lock));
            return Taken::Held;
        }
        if (r == Pass::DoubleLock) return Taken::DoubleLock;
        if (r == Pass::NoDotlock) return Taken::NoDotlock;
        // No retry mends a missing directory, a read-only file system, a
        // refused permission or a name that is too long.
        if (LockSupport::is_permanent_error(last_error)) break;
    }
    Debug::log_warn("The system failed to create the lock file “" + *lock_path + "” after " + std::to_string(attempts) +
                    " attempts: " + err_text(last_error));
    throw_exception("IO::FileCreateError", Json{{"path", *lock_path}, {"error", last_error}});
}

}  // namespace

std::optional<SafeFileLock> safelock(const std::string& path) {
    std::optional<SafeFileLock> out;
    take_dotlock(path, out);
    return out;
}

std::optional<SafeFileLock> safelock_skip_dotlock_if_not_root(const std::string& path) {
    ScopedSettings s;
    if (::geteuid() != 0) settings().SKIP_DOTLOCK_WHEN_NO_PERMS = true;
    return safelock(path);
}

// ==================== 4. Releasing the dot-lock ====================

// Who could race: nobody may replace our lock file while we hold its flock
// (every replacer takes it first), so when the path still names the inode we
// took, the unlink removes our own lock. The unlink comes before the close:
// a waiter that opened our file meanwhile finds its flock busy, and once it
// has it, finds the path naming another file. A crash between the two leaves
// nothing behind (the kernel drops the flock).
bool safeunlock(SafeFileLock& lock) {
    if (lock.is_no_dotlock()) return true;
    const std::string& lock_path = lock.get_path();
    if (lock.is_closed() && lock.version().known()) return true;
    if (lock.owner_pid() != ::getpid()) {
        Debug::log_warn("Process " + std::to_string(::getpid()) + " does not release the lock “" + lock_path +
                        "” of its parent " + std::to_string(lock.owner_pid()) + ".");
        return false;
    }
    int err = 0;
    auto current = LockSupport::lstat_version(lock_path, &err);
    if (!current) {
        Debug::log_warn("The lock file of “" + lock.locked_path().value_or(lock_path) + "” disappeared before it was released.");
        LockSupport::forget_held(lock_path);
        lock.close();
        return false;
    }
    if (lock.version().known() && current->same_as(lock.version())) {
        if (::unlink(lock_path.c_str()) != 0) {
            int e = errno;
            Debug::log_warn("The system failed to remove the lock file “" + lock_path + "” (euid " +
                            std::to_string(::geteuid()) + ", egid " + std::to_string(::getegid()) + "): " + err_text(e));
            lock.close();
            return false;
        }
        LockSupport::forget_held(lock_path);
        return lock.close();
    }
    bool ours_by_record = LockSupport::holds(lock_path, *current);
    lock.close();
    FileVersion seen;
    std::optional<LockContents> c;
    try {
        c = SafeFileLock::fetch_lock_contents_if_exists(lock_path, &seen);
    } catch (const Exception& e) {
        Debug::log_warn("The system could not read the lock file “" + lock_path + "”: " + get_string(e));
        return false;
    }
    if (c && c->pid && *c->pid == ::getpid()) {
        bool removed = false;
        if (ours_by_record) {
            removed = ::unlink(lock_path.c_str()) == 0;
        } else {
            removed = LockSupport::replace_if_unchanged(lock_path, seen, [&] { ::unlink(lock_path.c_str()); }) ==
                      LockSupport::TakeOver::Done;
        }
        LockSupport::forget_held(lock_path);
        return removed;
    }
    if (c) {
        Debug::log_warn("Process " + std::to_string(::getpid()) + " could not release the lock “" + lock_path +
                        "”: it is held by " + (c->pid ? std::to_string(*c->pid) : std::string("?")) + " (" + c->name +
                        "), inode " + std::to_string(seen.ino) + ", mtime " + std::to_string(seen.mtime_ns) +
                        "; this process (" + ProcessTitle::get() + ") took inode " + std::to_string(lock.get_inode()) +
                        ", mtime " + std::to_string(lock.get_mtime()) + ".");
    }
    return false;
}

bool safeunlock(const std::string& lock_path) {
    SafeFileLock lock = SafeFileLock::new_before_lock(lock_path, std::nullopt);
    return safeunlock(lock);
}

bool is_locked(const std::string& path) {
    auto lock_path = lock_path_for(path);
    if (!lock_path) return false;
    try {
        auto c = SafeFileLock::fetch_lock_contents_if_exists(*lock_path);
        if (!c) return false;
        std::string_view first = std::string_view(c->raw).substr(0, c->raw.find('\n'));
        if (first.empty() || first.find_first_not_of("0123456789") != std::string_view::npos) return false;
        return c->pid && pid_is_alive(*c->pid);
    } catch (const Exception&) {
        return false;
    }
}

// ============== 5. Opening and closing guarded files ==============

namespace {

std::optional<int> flags_of_mode(std::string_view mode) {
    if (mode.empty() || mode == "<") return O_RDONLY;
    if (mode == ">") return O_WRONLY | O_CREAT | O_TRUNC;
    if (mode == ">>") return O_WRONLY | O_CREAT | O_APPEND;
    if (mode == "+<") return O_RDWR;
    if (mode == "+>") return O_RDWR | O_CREAT | O_TRUNC;
    if (mode == "+>>") return O_RDWR | O_CREAT | O_APPEND;
    return std::nullopt;
}

bool can_write(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// Sets the umask for one open and puts it back, also when the open throws.
class ScopedUmask {
public:
    explicit ScopedUmask(std::optional<mode_t> permissions) {
        if (permissions) {
            saved_ = ::umask(static_cast<mode_t>((*permissions & 0777) ^ 07777));
            active_ = true;
        }
    }
    ~ScopedUmask() {
        if (active_) ::umask(saved_);
    }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_ = 0;
    bool active_ = false;
};

// Opens without O_TRUNC: the file is cut only once its flock is held, or a
// waiting reader would see it empty.
int open_untruncated(const std::string& path, int flags, std::optional<mode_t> permissions) {
    ScopedUmask mask(permissions);
    mode_t perms = permissions ? (*permissions & 0777) : 0666;
    int fd;
    do {
        fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_CLOEXEC | O_NOCTTY, perms);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Step 4 of opening: flock the handle, retrying busy results until
// MAX_FLOCK_WAIT. Throws Timeout or IO::FlockError.
void flock_opened(const Handle& fh, const std::string& path, int flags) {
    const Settings& cfg = settings();
    int op = can_write(flags) ? LOCK_EX : LOCK_SH;
    const bool whole = cfg.MAX_FLOCK_WAIT == std::floor(cfg.MAX_FLOCK_WAIT);
    std::optional<double> started;
    while (::flock(fh.get(), op | LOCK_NB) != 0) {
        int e = errno;
        if (e != EINTR && e != EWOULDBLOCK)
            throw_exception("IO::FlockError", Json{{"path", path}, {"error", e}, {"operation", op == LOCK_EX ? "LOCK_EX" : "LOCK_SH"}});
        double t = whole ? std::floor(now()) : now();
        if (!started) {
            started = t;
            continue;
        }
        if (t - *started > cfg.MAX_FLOCK_WAIT)
            throw_exception("Timeout", "The system timed out after [_2] seconds while waiting for the lock on “[_1]”.",
                            {path, seconds_text(cfg.MAX_FLOCK_WAIT)}, Json{{"path", path}, {"timeout", cfg.MAX_FLOCK_WAIT}});
        LockSupport::sleep_for(cfg.TIME_BETWEEN_FLOCK_CHECKS);
    }
}

// Open, flock, then truncate when the mode asks for it.
bool open_and_flock(Handle& handle, const std::string& path, int flags, std::optional<mode_t> permissions,
                    const std::string& mode_text) {
    int fd = open_untruncated(path, flags, permissions);
    if (fd < 0) {
        if (!settings().SKIP_WARN_ON_OPEN_FAIL) {
            ErrnoGuard keep;
            char perms[32] = "";
            if (permissions) std::snprintf(perms, sizeof perms, " (permissions %04o)", static_cast<unsigned>(*permissions & 0777));
            Debug::log_warn("The system failed to open “" + path + "” in mode “" + mode_text + "”" + perms + ": " +
                            err_text(keep.saved()));
        }
        return false;
    }
    handle.reset(fd, path);
    handle.set_writable(can_write(flags));
    try {
        flock_opened(handle, path, flags);
        if ((flags & O_TRUNC) && can_write(flags) && ::ftruncate(fd, 0) != 0)
            throw_exception("IO::FileTruncateError", Json{{"path", path}, {"error", errno}});
    } catch (...) {
        handle.close();
        throw;
    }
    return true;
}

std::optional<SafeFileLock> open_locked(Handle& handle, const std::string& path, int flags,
                                        std::optional<mode_t> permissions, const std::string& mode_text) {
    if (!path_is_valid(path)) {
        Debug::log_warn("The system refused to open the invalid path “" + path + "”.");
        return std::nullopt;
    }
    std::optional<SafeFileLock> lock;
    Taken t = take_dotlock(path, lock);
    if (t == Taken::NoDotlock) lock.emplace(SafeFileLock::no_dotlock(path));
    if (t == Taken::DoubleLock || t == Taken::Invalid) {
        Debug::log_warn("The system failed to lock “" + path + "”: " +
                        (t == Taken::DoubleLock ? "this process already holds its lock" : "the path is invalid") + ".");
        return std::nullopt;
    }
    bool opened;
    try {
        opened = open_and_flock(handle, path, flags, permissions, mode_text);
    } catch (...) {
        safeunlock(*lock);
        throw;
    }
    if (!opened) {
        ErrnoGuard keep;
        safeunlock(*lock);
        return std::nullopt;
    }
    ++g_open_locks;
    return lock;
}

std::string sys_mode_text(int flags) { return std::to_string(flags); }

}  // namespace

std::optional<SafeFileLock> safeopen(Handle& handle, std::string_view mode, const std::string& path) {
    auto flags = flags_of_mode(mode);
    if (!flags) {
        Debug::log_warn("The system refused to open “" + path + "” in the unknown mode “" + std::string(mode) + "”.");
        return std::nullopt;
    }
    return open_locked(handle, path, *flags, std::nullopt, std::string(mode.empty() ? "<" : mode));
}

std::optional<SafeFileLock> safeopen(Handle& handle, std::string_view mode_and_path) {
    size_t n = mode_and_path.find_first_not_of("<>+|");
    if (n == std::string_view::npos) n = mode_and_path.size();
    return safeopen(handle, mode_and_path.substr(0, n), std::string(mode_and_path.substr(n)));
}

std::optional<SafeFileLock> safesysopen(Handle& handle, const std::string& path, int flags,
                                        std::optional<mode_t> permissions) {
    flags &= (O_RDONLY | O_WRONLY | O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_TRUNC | O_NONBLOCK);
    return open_locked(handle, path, flags, permissions, sys_mode_text(flags));
}

std::optional<SafeFileLock> safesysopen_no_warn_on_fail(Handle& handle, const std::string& path, int flags,
                                                        std::optional<mode_t> permissions) {
    ScopedSettings s;
    settings().SKIP_WARN_ON_OPEN_FAIL = true;
    return safesysopen(handle, path, flags, permissions);
}

std::optional<SafeFileLock> safeopen_skip_dotlock_if_not_root(Handle& handle, std::string_view mode,
                                                              const std::string& path) {
    ScopedSettings s;
    if (::geteuid() != 0) settings().SKIP_DOTLOCK_WHEN_NO_PERMS = true;
    return safeopen(handle, mode, path);
}

std::optional<SafeFileLock> safesysopen_skip_dotlock_if_not_root(Handle& handle, const std::string& path, int flags,
                                                                 std::optional<mode_t> permissions) {
    ScopedSettings s;
    if (::geteuid() != 0) settings().SKIP_DOTLOCK_WHEN_NO_PERMS = true;
    return safesysopen(handle, path, flags, permissions);
}

bool safereopen(Handle& handle, std::string_view mode, const std::string& path) {
    if (!handle.is_open())
        throw_exception("InvalidParameter", Json{{"name", "handle"}, {"value", "safereopen needs a handle opened through safeopen"}});
    auto flags = flags_of_mode(mode);
    if (!flags) {
        Debug::log_warn("The system refused to reopen “" + path + "” in the unknown mode “" + std::string(mode) + "”.");
        return false;
    }
    handle.close();
    return open_and_flock(handle, path, *flags, std::nullopt, std::string(mode));
}

// Release order: the data reaches the disk while both locks still keep
// others out (flush, fsync), then the flock goes, then the descriptor, and
// only then the dot-lock. A reader that gets in afterwards sees the whole
// new contents.
bool safeclose(Handle& handle, SafeFileLock& lock, const std::function<void()>& before_release) {
    if (before_release) before_release();
    bool closed_ok = true;
    if (handle.is_open()) {
        if (handle.writable() && ::fsync(handle.get()) != 0 && errno != EINVAL && errno != EROFS) {
            Debug::log_warn("The system failed to sync “" + handle.path() + "”: " + err_text(errno));
            closed_ok = false;
        }
        if (::flock(handle.get(), LOCK_UN) != 0)
            Debug::log_warn("The system failed to release the flock on “" + handle.path() + "” (lock “" + lock.get_path() +
                            "”): " + err_text(errno));
        closed_ok = handle.close() == 0 && closed_ok;
    }
    bool unlocked = safeunlock(lock);
    if (closed_ok && unlocked) {
        --g_open_locks;
        return true;
    }
    return false;
}

}  // namespace Orvane::SafeFile
