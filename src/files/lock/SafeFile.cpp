// Contents
//   1. Settings, counters and paths
//   2. The holder snapshot and cache
//   3. Taking the dot-lock: one pass, take-over, the whole procedure
//   4. Releasing the dot-lock
//   5. Opening and closing guarded files
//
// Lock transitions of one lock object:
//
//        new_before_lock         each attempt: temp file (flocked) made,
//   (path only) ------> waiting --------------------------------------> HELD
//                         ^      link(temp, lock) or rename over a stale |
//                         |      lock; the temp name is gone again       | unlink(lock), close
//                         +-- EEXIST / live holder: wait for a change    v
//                   (timeout / double lock: nothing left)             CLOSED
//
// While HELD the lock file's own inode carries our exclusive flock, and every
// process that renames over or unlinks a lock file first takes that inode's
// flock (LockSupport::StaleTakeOver). A live holder therefore can never be
// taken over, whatever its pid says; a dead holder's flock is gone with its
// descriptors, so its file is taken over at once.
#include "files/lock/SafeFile.hpp"

#include <fcntl.h>
#include <limits.h>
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
#include "files/UniqueFd.hpp"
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
constexpr size_t MAX_TEMP_SUFFIX_LENGTH = 1 + 9 + 20 + 10;  // '.', random, time, pid
std::string temp_name_for(const std::string& lock_path) {
    static std::mt19937_64 rng(static_cast<unsigned long long>(::time(nullptr)) ^
                               (static_cast<unsigned long long>(::getpid()) << 20) ^ std::random_device{}());
    std::string suffix(1, '.');
    suffix += std::to_string(rng() % 1000000000ULL);
    suffix += digits_reversed(static_cast<unsigned long long>(::time(nullptr)));
    suffix += digits_reversed(static_cast<unsigned long long>(::getpid()));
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

using LockSupport::TakeOver;

class DotLocker {
public:
    DotLocker(SafeFileLock& lock, std::string guarded) : lock_(lock), guarded_(std::move(guarded)) {}

    Pass run(int& last_error);

private:
    // Our complete lock file under a private name; the members go in reverse
    // order, so the name is removed before the flock is released.
    struct Candidate {
        Handle fh;
        std::unique_ptr<TempRemover> remover;
    };
    std::optional<Candidate> make_temp();
    std::optional<TakeOver> install(const FileVersion& seen);
    void became_holder(Candidate candidate);
    Pass failed(int& last_error) const;
    void check_guarded_file_at_timeout(double waited);
    [[noreturn]] void throw_timeout(double seconds);

    SafeFileLock& lock_;
    std::string guarded_;
    int last_error_ = 0;
    bool no_dotlock_ = false;
};

// Our own complete lock file under a private name, created under our flock
// and removed again before the attempt that made it ends (on success the
// lock path names the same file). Nobody else knows the name; a SIGKILL in
// that moment leaves a file nobody flocks, which the next holder removes as
// it releases the lock.
std::optional<DotLocker::Candidate> DotLocker::make_temp() {
    const std::string& lock_path = lock_.get_path();
    for (int tries = 0;; ++tries) {
        std::string temp = temp_name_for(lock_path);
        int fd = LockSupport::create_flocked(temp, CREATE_FCNTL_VALUE, LOCK_FILE_PERMS);
        if (fd >= 0) {
            Candidate c{Handle(fd, temp), std::make_unique<TempRemover>(temp)};
            SafeFileLock::write_lock_contents(c.fh, lock_path);
            return c;
        }
        int e = errno;
        // A cleaner took the new file in the moment before our flock, or
        // another process drew the same name: another name.
        if ((e == EAGAIN || e == EEXIST) && tries < 8) continue;
        std::string dir = LockSupport::dir_of(lock_path);
        if ((e == EPERM || e == EACCES) && ::access(dir.c_str(), W_OK) != 0) {
            if (settings().SKIP_DOTLOCK_WHEN_NO_PERMS) {
                no_dotlock_ = true;
                return std::nullopt;
            }
            Debug::log_warn("The system failed to create the temporary lock file “" + temp + "” in the directory “" +
                            dir + "”: " + err_text(e));
        }
        last_error_ = e;
        return std::nullopt;
    }
}

Pass DotLocker::failed(int& last_error) const {
    if (no_dotlock_) return Pass::NoDotlock;
    last_error = last_error_;
    return Pass::Failed;
}

// The identity recorded when the handle was attached (after the contents
// were written) stays valid: neither link nor rename touches the mtime.
void DotLocker::became_holder(Candidate candidate) {
    lock_.set_filehandle_and_unlinker_after_lock(std::move(candidate.fh), std::move(candidate.remover));
    lock_.remove_temp_file();
    lock_.set_held(true);
    LockSupport::note_held(lock_.get_path(), lock_.version());
}

// One attempt to become the holder. Nothing seen at the lock path:
// link(temp, lock), of which the kernel lets exactly one of any number of
// racing lockers succeed, with the file complete from its first moment.
// A version `seen`: the take-over of LockSupport::StaleTakeOver, under the
// stale inode's flock, and rename(temp, lock) replaces it in one step: other
// waiters see either the stale file (whose flock we hold, so they back off)
// or our complete lock. A lock file that is gone meanwhile is installed by
// link, never by rename, so that two takers of a vanished file cannot both
// win. Nothing returned: no temporary file could be made.
std::optional<TakeOver> DotLocker::install(const FileVersion& seen) {
    const std::string& lock_path = lock_.get_path();
    if (!seen.known()) {
        auto c = make_temp();
        if (!c) return std::nullopt;
        if (::link(c->remover->path().c_str(), lock_path.c_str()) == 0) {
            became_holder(std::move(*c));
            return TakeOver::Done;
        }
        if (errno == EEXIST) return TakeOver::Changed;
        throw_exception("IO::LinkError", Json{{"oldpath", c->remover->path()}, {"newpath", lock_path}, {"error", errno}});
    }
    LockSupport::StaleTakeOver step(lock_path, seen);
    if (TakeOver r = step.open(); r != TakeOver::Done) return r;
    if (TakeOver r = step.flock_and_recheck(); r != TakeOver::Done) return r;
    auto c = make_temp();
    if (!c) return std::nullopt;
    if (::rename(c->remover->path().c_str(), lock_path.c_str()) != 0)
        throw_exception("IO::RenameError", Json{{"oldpath", c->remover->path()}, {"newpath", lock_path}, {"error", errno}});
    became_holder(std::move(*c));
    return TakeOver::Done;
}

[[noreturn]] void DotLocker::throw_timeout(double seconds) {
    throw_exception("Timeout", "The system timed out after [_2] seconds while waiting for the lock on “[_1]”.",
                    {guarded_.empty() ? lock_.get_path() : guarded_, seconds_text(seconds)},
                    Json{{"path", guarded_}, {"timeout", seconds}});
}

// The wait is over, or a lock file that names nobody is old enough to count
// as abandoned. A guarded file that someone still flocks means a live user:
// time out rather than take its lock.
void DotLocker::check_guarded_file_at_timeout(double waited) {
    if (guarded_.empty()) return;
    int fd = ::open(guarded_.c_str(), O_WRONLY | O_NONBLOCK | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    Handle fh(fd, guarded_);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) throw_timeout(waited);
        throw_exception("IO::FlockError", Json{{"path", guarded_}, {"error", errno}, {"operation", "LOCK_EX|LOCK_NB"}});
    }
    if (::flock(fd, UNLOCK_FCNTL_VALUE) != 0)
        Debug::log_die("The system failed to release the lock on “" + guarded_ + "”: " + err_text(errno));
}

// One pass of the wait procedure. Who could race: other lockers (link), a
// releasing holder (unlink), takers-over of a stale lock (rename). What we
// see at each step is one version of the lock file, identified by device,
// inode and nanosecond mtime; every decision to replace it is re-checked
// under its flock. Whoever holds that flock is the live holder, whatever
// pid the file names (a pid can be reused, or its lock inherited by a
// forked child); the pid only names the holder in messages. A crash of ours
// at any point leaves either nothing, our temporary file without a flock,
// or a lock file that names our dead pid without a flock.
Pass DotLocker::run(int& last_error) {
    auto first = install(FileVersion{});
    if (!first) return failed(last_error);
    if (*first == TakeOver::Done) return Pass::Held;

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
            auto r = install(watcher.version);
            if (!r) return failed(last_error);
            if (*r == TakeOver::Busy) throw_timeout(wait_time);
            if (*r == TakeOver::Done) {
                if (watcher.known())
                    Debug::log_warn("The lock file “" + lock_path + "” (mtime " + std::to_string(watcher.version.mtime_ns / 1000000000LL) +
                                    ") was older than the wait time of " + seconds_text(wait_time) + " seconds; it was taken over.");
                return Pass::Held;
            }
            watcher.reload_from_disk();
            continue;
        }

        std::optional<TakeOver> tried;  // what an attempt at this version gave
        FileVersion examined = watcher.version;
        if (!watcher.known()) {
            tried = install(FileVersion{});  // gone: link at once
            if (!tried) return failed(last_error);
        } else {
            if (watcher.type != S_IFREG) refuse_planted(lock_path, watcher.type);
            std::optional<LockContents> named = cache.get(lock_path, watcher.version);
            if (named && named->pid) {
                if (*named->pid == ::getpid() && LockSupport::holds(lock_path, watcher.version)) {
                    Debug::log_warn("Process " + std::to_string(::getpid()) + " already holds the lock “" + lock_path +
                                    "” (holder " + std::to_string(*named->pid) + ", " + named->name + ", inode " +
                                    std::to_string(watcher.version.ino) + ").");
                    return Pass::DoubleLock;
                }
                tried = install(watcher.version);
                if (!tried) return failed(last_error);
                if (*tried == TakeOver::Done) {
                    Debug::log_warn("Process " + std::to_string(::getpid()) + " took over the lock file “" + lock_path +
                                    "” of " + (*named->pid == ::getpid() ? std::string("an earlier process with its pid") : "the ended process " + std::to_string(*named->pid)) +
                                    " (" + named->name + "): nobody held its flock.");
                } else if (*tried == TakeOver::Busy && verbose()) {
                    Debug::log_info("Process " + std::to_string(::getpid()) + " waits for “" + guarded_ + "”, held by " +
                                    named->name + " (" + std::to_string(*named->pid) + ").");
                }
            } else {
                // No holder can be read: written by something that does not
                // follow this protocol, or cut short. Empty over two looks, or
                // older than the wait, it is abandoned.
                long long size_before = watcher.version.size;
                FileVersion before = watcher.version;
                watcher.reload_from_disk();
                bool unchanged = watcher.version.same_as(before);
                examined = watcher.version;
                double age = (static_cast<double>(::time(nullptr)) - static_cast<double>(watcher.version.mtime_ns) / 1e9);
                if (unchanged && size_before == 0 && watcher.version.size == 0) {
                    tried = install(watcher.version);
                    if (!tried) return failed(last_error);
                    if (*tried == TakeOver::Done)
                        Debug::log_warn("Process " + std::to_string(::getpid()) + " (euid " + std::to_string(::geteuid()) +
                                        ") took over the empty lock file “" + lock_path + "” (owner uid " +
                                        std::to_string(watcher.version.uid) + ").");
                } else if (unchanged && named && age > wait_time) {
                    check_guarded_file_at_timeout(age);
                    tried = install(watcher.version);
                    if (!tried) return failed(last_error);
                    if (*tried == TakeOver::Done)
                        Debug::log_warn("The lock file “" + lock_path + "” named no holder and was " + seconds_text(std::floor(age)) +
                                        " seconds old; it was taken over.");
                } else if (!unchanged) {
                    continue;
                }
            }
        }
        if (tried == TakeOver::Done) return Pass::Held;
        if (tried == TakeOver::Changed) {
            watcher.reload_from_disk();
            continue;
        }

        // A live holder (Busy), or a lock file not yet old enough: wait for
        // a change of it, at most TIME_BETWEEN_DOTLOCK_CHECKS at a time.
        watcher.reload_from_disk();
        if (!watcher.version.same_as(examined)) continue;  // changed since: look again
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
        watch.wait(cfg.TIME_BETWEEN_DOTLOCK_CHECKS);
        watcher.reload_from_disk();
    }
}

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

LockOutcome safelock_outcome(const std::string& path) {
    LockOutcome r;
    r.taken = take_dotlock(path, r.lock);
    if (r.taken == Taken::NoDotlock) r.lock.emplace(SafeFileLock::no_dotlock(path));
    return r;
}

std::optional<SafeFileLock> safelock_skip_dotlock_if_not_root(const std::string& path) {
    ScopedSettings s;
    if (::geteuid() != 0) settings().SKIP_DOTLOCK_WHEN_NO_PERMS = true;
    return safelock(path);
}

// ==================== 4. Releasing the dot-lock ====================

namespace {
// The temporary lock files of this lock whose creators died (killed in the
// moment of an attempt). Removed by each holder as it releases, not while it
// holds: the directory scan would lengthen every holder's turn, which under
// contention is what all the waiters wait for.
void remove_dead_temporaries_of(const std::string& lock_path) {
    std::string dir = LockSupport::dir_of(lock_path);
    std::string base = LockSupport::base_of(lock_path);
    LockSupport::remove_dead_temporaries(dir, base + ".");
    // Near the name limit the temporary names use the hash of the base.
    if (base.size() + MAX_TEMP_SUFFIX_LENGTH > NAME_MAX)
        LockSupport::remove_dead_temporaries(dir, LockSupport::fast_hash(base) + ".");
}
}  // namespace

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
        bool closed = lock.close();
        remove_dead_temporaries_of(lock_path);
        return closed;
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
// waiting reader would see it empty. The guarded files live where others
// may write, so the open never waits (a planted FIFO would hold the process
// until a writer came) and anything but a regular file is refused: -1 with
// errno EINVAL and `not_regular` set. The descriptor is then made blocking
// again, unless the caller asked for O_NONBLOCK.
int open_untruncated(const std::string& path, int flags, std::optional<mode_t> permissions, bool& not_regular) {
    not_regular = false;
    UniqueFd fd;
    {
        ScopedUmask mask(permissions);
        mode_t perms = permissions ? (*permissions & 0777) : 0666;
        do {
            fd.reset(::open(path.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, perms));
        } while (!fd && errno == EINTR);
    }
    if (!fd) return -1;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        not_regular = true;
        errno = EINVAL;
        return -1;
    }
    if (!(flags & O_NONBLOCK)) {
        int fl = ::fcntl(fd.get(), F_GETFL);
        if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return -1;
    }
    return fd.release();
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

// Open, flock, then truncate when the mode asks for it. `warn_on_fail`:
// warn when the open fails.
bool open_and_flock(Handle& handle, const std::string& path, int flags, std::optional<mode_t> permissions,
                    const std::string& mode_text, bool warn_on_fail) {
    bool not_regular = false;
    int fd = open_untruncated(path, flags, permissions, not_regular);
    if (fd < 0) {
        if (warn_on_fail) {
            ErrnoGuard keep;
            char perms[32] = "";
            if (permissions) std::snprintf(perms, sizeof perms, " (permissions %04o)", static_cast<unsigned>(*permissions & 0777));
            Debug::log_warn("The system failed to open “" + path + "” in mode “" + mode_text + "”" + perms + ": " +
                            (not_regular ? std::string("it is not a regular file") : err_text(keep.saved())));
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
                                        std::optional<mode_t> permissions, const std::string& mode_text,
                                        bool warn_on_fail) {
    if (!path_is_valid(path)) {
        Debug::log_warn("The system refused to open the invalid path “" + path + "”.");
        return std::nullopt;
    }
    LockOutcome taken = safelock_outcome(path);
    Taken t = taken.taken;
    std::optional<SafeFileLock>& lock = taken.lock;
    if (t == Taken::DoubleLock || t == Taken::Invalid) {
        Debug::log_warn("The system failed to lock “" + path + "”: " +
                        (t == Taken::DoubleLock ? "this process already holds its lock" : "the path is invalid") + ".");
        return std::nullopt;
    }
    bool opened;
    try {
        opened = open_and_flock(handle, path, flags, permissions, mode_text, warn_on_fail);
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
    return std::move(lock);
}

std::string sys_mode_text(int flags) { return std::to_string(flags); }

}  // namespace

std::optional<SafeFileLock> safeopen(Handle& handle, std::string_view mode, const std::string& path) {
    auto flags = flags_of_mode(mode);
    if (!flags) {
        Debug::log_warn("The system refused to open “" + path + "” in the unknown mode “" + std::string(mode) + "”.");
        return std::nullopt;
    }
    return open_locked(handle, path, *flags, std::nullopt, std::string(mode.empty() ? "<" : mode), true);
}

std::optional<SafeFileLock> safeopen(Handle& handle, std::string_view mode_and_path) {
    size_t n = mode_and_path.find_first_not_of("<>+|");
    if (n == std::string_view::npos) n = mode_and_path.size();
    return safeopen(handle, mode_and_path.substr(0, n), std::string(mode_and_path.substr(n)));
}

std::optional<SafeFileLock> safesysopen(Handle& handle, const std::string& path, int flags,
                                        std::optional<mode_t> permissions) {
    flags &= (O_RDONLY | O_WRONLY | O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_TRUNC | O_NONBLOCK);
    return open_locked(handle, path, flags, permissions, sys_mode_text(flags), !settings().SKIP_WARN_ON_OPEN_FAIL);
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
    return open_and_flock(handle, path, *flags, std::nullopt, std::string(mode), true);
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
        if (::flock(handle.get(), UNLOCK_FCNTL_VALUE) != 0)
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
