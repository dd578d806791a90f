// Contents
//   1. Clocks and names
//   2. File versions and flock with a deadline
//   3. Held locks of this process
//   4. Serialised take-over of a stale lock file
//   5. Temporary files of dead creators
//   6. The change watch
#include "files/lock/LockSupport.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "core/ErrnoGuard.hpp"
#include "core/Logger.hpp"
#include "util/Hash.hpp"

namespace Orvane::LockSupport {

// ======================== 1. Clocks and names ========================

double now() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_for(double seconds) {
    if (!(seconds > 0)) return;
    struct timespec req;
    req.tv_sec = static_cast<time_t>(seconds);
    req.tv_nsec = static_cast<long>((seconds - static_cast<double>(req.tv_sec)) * 1e9);
    while (::nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string fast_hash(std::string_view text) { return std::to_string(Hash::get_fastest_hash(text)); }

std::string fit_name(const std::string& path, std::string_view suffix) {
    auto slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    if (base.size() + suffix.size() <= NAME_MAX) return path + std::string(suffix);
    return prefix + fast_hash(base) + std::string(suffix);
}

bool is_permanent_error(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case ENOENT:
        case ENOTDIR:
        case EROFS:
        case ENAMETOOLONG:
        case ELOOP:
        case EISDIR:
            return true;
        default:
            return false;
    }
}

// ============ 2. File versions and flock with a deadline ============

std::optional<SafeFile::FileVersion> lstat_version(const std::string& path, int* error) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (error) *error = errno;
        return std::nullopt;
    }
    return SafeFile::FileVersion::of(st);
}

std::optional<SafeFile::FileVersion> fstat_version(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return SafeFile::FileVersion::of(st);
}

int flock_within(int fd, int op, double timeout, double step) {
    double deadline = now() + timeout;
    double pause = 0.001;
    if (!(step > 0)) step = 0.05;
    while (true) {
        if (::flock(fd, op | LOCK_NB) == 0) return 0;
        int e = errno;
        if (e != EWOULDBLOCK && e != EINTR) return e;
        double left = deadline - now();
        if (left <= 0) return EWOULDBLOCK;
        sleep_for(std::min({pause, step, left}));
        pause *= 2;
    }
}

int write_fully(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// ================== 3. Held locks of this process ==================

namespace {
struct HeldEntry {
    SafeFile::FileVersion version;
    pid_t pid;
};
std::map<std::string, HeldEntry>& held_table() {
    static std::map<std::string, HeldEntry> table;
    return table;
}
}  // namespace

void note_held(const std::string& lock_path, const SafeFile::FileVersion& version) {
    held_table()[lock_path] = {version, ::getpid()};
}

void forget_held(const std::string& lock_path) { held_table().erase(lock_path); }

bool holds(const std::string& lock_path, const SafeFile::FileVersion& version) {
    auto it = held_table().find(lock_path);
    // A forked child inherits the table but holds none of its parent's locks.
    return it != held_table().end() && it->second.pid == ::getpid() && it->second.version.dev == version.dev &&
           it->second.version.ino == version.ino;
}

long long pid_max() {
    static const long long value = [] {
        std::ifstream in("/proc/sys/kernel/pid_max");
        long long v = 0;
        if (in >> v && v > 0) return v;
        return 4194304LL;  // the kernel's upper bound for pid_max
    }();
    return value;
}

// ========== 4. Serialised take-over of a stale lock file ==========

// Who could race: every waiter that saw the same stale lock file, the
// (dead or expired) holder releasing it, and a new holder creating the next
// one. Each of them must hold the flock of a lock file's inode before it
// renames over or unlinks that file, so at most one of them acts on one
// version. Here:
//   1. open the path (no links, no FIFO waits): we now have the inode the
//      path named at that moment;
//   2. flock it exclusively without waiting: Busy when another taker or a
//      live holder has it; the other then sees step 3 fail once we are done;
//   3. check that the path still names this inode and that its mtime is the
//      one seen; the file may have been replaced between the caller's look
//      and step 1;
//   4. replace it (rename our own lock over it, or unlink it) while still
//      holding the flock, so no other taker can pass step 3 for it.
// A crash at any step leaves either the stale file (taken over by the next
// waiter) or our own complete lock file; never both holders.
TakeOver StaleTakeOver::open() {
    fh_.reset(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY), path_);
    if (!fh_.is_open()) return TakeOver::Changed;
    auto mine = fstat_version(fh_.get());
    if (!mine || !mine->same_as(seen_)) {
        fh_.close();
        return TakeOver::Changed;
    }
    return TakeOver::Done;
}

TakeOver StaleTakeOver::flock_and_recheck() {
    if (!fh_.is_open()) return TakeOver::Changed;
    if (::flock(fh_.get(), LOCK_EX | LOCK_NB) != 0) return TakeOver::Busy;
    auto named = lstat_version(path_);
    if (!named || !named->same_as(seen_)) return TakeOver::Changed;
    return TakeOver::Done;
}

TakeOver replace_if_unchanged(const std::string& lock_path, const SafeFile::FileVersion& seen,
                              const std::function<void()>& replace) {
    StaleTakeOver step(lock_path, seen);
    if (TakeOver r = step.open(); r != TakeOver::Done) return r;
    if (TakeOver r = step.flock_and_recheck(); r != TakeOver::Done) return r;
    replace();
    return TakeOver::Done;  // the flock ends when `step` goes, after the replace
}

// ============== 5. Temporary files of dead creators ==============

// Who could race: the creator between its O_EXCL create and its flock, and
// other cleaners. A cleaner that flocks a new file first either still holds
// that flock when the creator tries (refused) or has removed the name by
// then (the path no longer names the creator's inode): either way the
// creator drops that name. Once the creator holds the flock with its name
// in place, every cleaner is kept off. Cleaners serialise on the flock as
// takers-over do.
int create_flocked(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    SafeFile::Handle fh(fd, path);
    // Refused: a cleaner holds it and removes it. Granted, but the name no
    // longer names it: a cleaner came and went in between.
    auto mine = fstat_version(fd);
    auto named = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? lstat_version(path) : std::nullopt;
    if (!mine || !named || named->dev != mine->dev || named->ino != mine->ino) {
        fh.close();
        errno = EAGAIN;
        return -1;
    }
    if (::fchmod(fd, mode) != 0) {
        ErrnoGuard keep;
        ::unlink(path.c_str());
        return -1;
    }
    return fh.release();
}

namespace {
// "<digits>" or "<digits>.<hex digits>".
bool is_temp_tail(std::string_view tail) {
    size_t digits = 0;
    while (digits < tail.size() && tail[digits] >= '0' && tail[digits] <= '9') ++digits;
    if (digits == 0) return false;
    if (digits == tail.size()) return true;
    std::string_view hex = tail.substr(digits);
    if (hex.size() < 2 || hex[0] != '.') return false;
    return hex.substr(1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}
}  // namespace

std::size_t remove_dead_temporaries(const std::string& dir, std::string_view prefix) noexcept {
    if (prefix.empty()) return 0;
    ErrnoGuard keep;
    std::size_t removed = 0;
    try {
        std::vector<std::string> candidates;
        {
            std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
            if (!d) return 0;
            while (struct dirent* e = ::readdir(d.get())) {
                std::string_view name = e->d_name;
                if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
                    is_temp_tail(name.substr(prefix.size())))
                    candidates.emplace_back(name);
            }
        }
        for (const auto& name : candidates) {
            std::string path = (dir == "/" ? "/" : dir + "/") + name;
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            auto r = replace_if_unchanged(path, SafeFile::FileVersion::of(st), [&] {
                if (::unlink(path.c_str()) == 0) ++removed;
            });
            (void)r;  // Busy: its creator lives; Changed: not the file we saw
        }
    } catch (...) {
    }
    return removed;
}

// ======================== 6. The change watch ========================

namespace {

// One inotify instance per process, kept open: closing an instance waits for
// the kernel's grace period (milliseconds), which under contention would
// cost every waiter that much per lock taken. A forked child gets its own
// instance, or parent and child would read each other's events.
int shared_inotify() {
    static int fd = -1;
    static pid_t owner = 0;
    if (fd >= 0 && owner == ::getpid()) return fd;
    if (fd >= 0) ::close(fd);  // the parent's instance lives on in the parent
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    owner = ::getpid();
    return fd;
}

void drain(int fd) {
    alignas(struct inotify_event) char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

ChangeWatch::~ChangeWatch() { drop(); }

void ChangeWatch::drop() {
    if (wd_ >= 0 && owner_ == ::getpid()) {
        int fd = shared_inotify();
        if (fd >= 0) ::inotify_rm_watch(fd, wd_);  // EINVAL when the file is gone: fine
    }
    wd_ = -1;
}

bool ChangeWatch::watch(const std::string& path) {
    drop();
    int fd = shared_inotify();
    if (fd < 0) return true;  // no watch: wait() sleeps instead
    // Events of earlier watches would only wake us for nothing; a change
    // after this point is seen by the caller's look after the set-up.
    drain(fd);
    uint32_t mask = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
    int wd = ::inotify_add_watch(fd, path.c_str(), mask);
    if (wd < 0) {
        int e = errno;
        if (e == ENOENT) return false;
        if (e != EACCES) {
            ErrnoGuard keep;
            Debug::log_warn("The system could not watch the lock file “" + path + "”: " + std::strerror(e));
        }
        return true;
    }
    wd_ = wd;
    owner_ = ::getpid();
    return true;
}

bool ChangeWatch::wait(double seconds) {
    if (!active()) {
        sleep_for(seconds);
        return false;
    }
    int fd = shared_inotify();
    struct pollfd p = {fd, POLLIN, 0};
    int ms = static_cast<int>(std::ceil(seconds * 1000));
    int rc = ::poll(&p, 1, ms < 0 ? 0 : ms);
    if (rc < 0) {
        if (errno == EINTR) return false;
        Debug::log_die(std::string("The wait for a lock file failed: ") + std::strerror(errno));
    }
    if (rc == 0) return false;
    drain(fd);
    return true;
}

}  // namespace Orvane::LockSupport
