// Pieces shared by the two lock protocols (SafeFile's dot-lock and the state
// file's lock file): clocks and sleeps, names that fit the file-name limit,
// file versions, flock with a deadline, the in-process record of held locks,
// the serialised take-over of a stale lock file, the removal of dead
// creators' temporary files and the change watch.
// Internal to src/files.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files/lock/SafeFileLock.hpp"

namespace Orvane::LockSupport {

// Seconds on the monotonic clock.
double now();
// Sleeps `seconds` (restarting after signals).
void sleep_for(double seconds);

// The directory part of `path` ("." when it has none) and the base name.
std::string dir_of(const std::string& path);
std::string base_of(const std::string& path);
// dir + "/" + base + suffix, or, when base + suffix would pass the file-name
// limit, dir + "/" + hash(base) + suffix. Keeps a path without a directory
// relative.
std::string fit_name(const std::string& path, std::string_view suffix);
// The fast text hash of `text` in decimal digits.
std::string fast_hash(std::string_view text);

// Errors that no retry can mend: fail at once.
bool is_permanent_error(int error);

std::optional<SafeFile::FileVersion> lstat_version(const std::string& path, int* error = nullptr);
std::optional<SafeFile::FileVersion> fstat_version(int fd);

// flock(fd, op | LOCK_NB) until it succeeds or `timeout` seconds passed,
// pausing `step` seconds (growing from 1 ms) between tries. 0 on success,
// EWOULDBLOCK on time-out, another errno on failure.
int flock_within(int fd, int op, double timeout, double step);

// Writes all of `data` to `fd`; 0 or the errno.
int write_fully(int fd, std::string_view data);

// The locks this process holds, by lock path and the lock file's version.
// "The holder is this process" means: the file names our pid and we hold
// exactly that file. A pid alone can be a leftover of an earlier boot.
void note_held(const std::string& lock_path, const SafeFile::FileVersion& version);
void forget_held(const std::string& lock_path);
bool holds(const std::string& lock_path, const SafeFile::FileVersion& version);

// The system's highest pid (from /proc, read once).
long long pid_max();

enum class TakeOver { Done, Changed, Busy };

// Serialised take-over of a stale lock file. Opens `lock_path` without
// following links, takes a non-blocking exclusive flock on that very file,
// and only when the path still names it and it is still the version `seen`
// runs `replace` (a rename over it or an unlink; returns 0 or an errno).
// Busy: someone holds its flock (a live holder or another take-over);
// Changed: the lock file is not the one seen (or gone). An errno from
// `replace` is thrown by the caller's `replace` itself.
TakeOver replace_if_unchanged(const std::string& lock_path, const SafeFile::FileVersion& seen,
                              const std::function<void()>& replace);

// The same take-over in its steps, for callers that do more than one call
// under the stale inode's flock (and for tests that interleave two takers).
// The flock lasts as long as the object.
//   StaleTakeOver t(lock_path, seen);
//   if (t.open() == TakeOver::Done && t.flock_and_recheck() == TakeOver::Done) { ...replace it... }
class StaleTakeOver {
public:
    StaleTakeOver(std::string lock_path, const SafeFile::FileVersion& seen) : path_(std::move(lock_path)), seen_(seen) {}
    // Opens the path (no links, no FIFO waits): Changed when it is gone or
    // is not the version seen.
    TakeOver open();
    // Flocks the opened inode without waiting (Busy when someone holds it),
    // then checks that the path still names that inode with the same mtime
    // (Changed when not).
    TakeOver flock_and_recheck();

private:
    std::string path_;
    SafeFile::FileVersion seen_;
    SafeFile::Handle fh_;
};

// Temporary files beside a guarded file ("<lock>.<digits>" of the dot-lock,
// "<file>.tmp.<pid>.<hex>" of the state file) carry their creator's
// exclusive flock for as long as the creator has them open; a file of that
// kind nobody flocks is a dead creator's leftover.
//
// Creates `path` (O_CREAT|O_EXCL, never following a link, close-on-exec,
// plus `flags`, e.g. O_WRONLY or O_RDWR) with exactly `mode`, and takes its
// exclusive flock at once. -1 with errno on failure; EAGAIN means a cleaner
// took the new file in the moment between the two steps (and removes it):
// make another under a new name.
int create_flocked(const std::string& path, int flags, mode_t mode);

// Removes the files of `dir` whose name is `prefix` followed by digits, or
// by digits, '.' and hexadecimal digits, and whose creator is dead: nobody
// holds their flock. Each removal is a take-over (replace_if_unchanged), so
// a file whose creator lives, that changed meanwhile, or that is no regular
// file stays. Returns how many it removed; throws nothing.
//   LockSupport::remove_dead_temporaries("/var/q", "servertasks.json.tmp.");
std::size_t remove_dead_temporaries(const std::string& dir, std::string_view prefix) noexcept;

// A watch on one file that wakes a waiter when the file is changed,
// replaced or removed. Without a watch, wait() is a plain sleep.
class ChangeWatch {
public:
    ChangeWatch() = default;
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Watches `path` (following no link). False when the file is gone.
    bool watch(const std::string& path);
    void drop();
    bool active() const { return wd_ >= 0 && owner_ == ::getpid(); }
    // Waits up to `seconds` for an event; true when one came (and drains it).
    bool wait(double seconds);

private:
    int wd_ = -1;
    pid_t owner_ = 0;
};

}  // namespace Orvane::LockSupport
