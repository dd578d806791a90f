// Guarded opening of the panel's shared files. Two locks order the processes
// that touch one file: a dot-lock (a lock file "<path>.lock" beside it, made
// atomically by a hard link, naming its holder's pid and title) and an
// advisory flock on the opened file itself. Open through safeopen or
// safesysopen and release with safeclose; or take the dot-lock alone with
// safelock and release it with safeunlock.
//
//   Orvane::SafeFile::Handle fh;
//   auto lock = Orvane::SafeFile::safeopen(fh, "+<", "/var/orvane/state");
//   if (!lock) return;                      // warned already
//   std::string text = fh.read_all();
//   fh.truncate_all(); fh.write_all(text + "x");
//   Orvane::SafeFile::safeclose(fh, *lock); // sync, unflock, close, unlock
//
// Waits are bounded: a held dot-lock is waited for (see lock_wait_time), a
// lock file whose flock nobody holds (its holder is dead, whatever pid it
// names) is taken over at once, and a live holder past the wait gives
// Orvane::Exception::Timeout. Tests shorten every wait through ScopedSettings.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files/lock/SafeFileHandle.hpp"
#include "files/lock/SafeFileLock.hpp"

namespace Orvane::SafeFile {

// ---- Settings (process-wide; tests override them through ScopedSettings) ----
struct Settings {
    double MAX_FLOCK_WAIT = 60;                 // seconds of flock retries on the opened file
    double TIME_BETWEEN_FLOCK_CHECKS = 0.05;    // seconds between those retries
    double TIME_BETWEEN_DOTLOCK_CHECKS = 0.3;   // longest single wait for a change of the lock file
    std::optional<double> LOCK_WAIT_TIME;       // when set: the dot-lock wait for every file
    bool SKIP_DOTLOCK_WHEN_NO_PERMS = false;    // lock directory not writable: go on without a dot-lock
    bool SKIP_WARN_ON_OPEN_FAIL = false;        // no warning when safesysopen's open fails
};
Settings& settings();

// Replaces the settings for its lifetime.
//   Orvane::SafeFile::ScopedSettings s({.TIME_BETWEEN_DOTLOCK_CHECKS = 0.01, .LOCK_WAIT_TIME = 1});
class ScopedSettings {
public:
    explicit ScopedSettings(Settings replacement);
    ScopedSettings();  // keeps the current values; change them through settings()
    ~ScopedSettings();
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;

private:
    Settings saved_;
};

// ---- Constants ----
inline constexpr double DEFAULT_LOCK_WAIT_TIME = 196;
inline constexpr double MAX_LOCK_WAIT_TIME = 400;
inline constexpr int MAX_LOCK_CREATE_ATTEMPTS = 90;
inline constexpr size_t MAX_LOCK_FILE_LENGTH = 225;
inline constexpr mode_t LOCK_FILE_PERMS = 0644;
inline constexpr std::string_view LOCK_SUFFIX = ".lock";
// How a temporary lock file is created, and how a flock is released.
inline constexpr int CREATE_FCNTL_VALUE = O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK;
inline constexpr int UNLOCK_FCNTL_VALUE = LOCK_UN;
inline constexpr int NO_PERM_TO_WRITE_TO_DOTLOCK_DIR = -1;
inline constexpr int INOTIFY_FILE_DISAPPEARED = 2;

// Locks taken by the open calls and not yet closed.
int open_locks();

// ---- Paths ----
// The lock path of `path`: leading '<' and '>' dropped, ".lock" appended; a
// base name that would pass the file-name limit becomes a hash plus ".lock"
// in the same directory. Nothing (with a warning) for an empty path or one
// holding NUL, CR or LF.
std::optional<std::string> lock_path_for(std::string_view path);

// The dot-lock wait for `guarded_path`: LOCK_WAIT_TIME when set, else the
// file's size / 10000 seconds clamped to 196..400 (196 for a missing file).
double lock_wait_time(const std::string& guarded_path);

// ---- Opening ----
// Dot-locks `path`, opens it into `handle` with a text mode ("<" read, ">"
// write, ">>" append, "+<" read-write, "+>" read-write truncating, "+>>"
// read-append) and flocks it (exclusive for modes that write, else shared).
// Truncating modes truncate only once both locks are held. Nothing, with a
// warning, on an invalid mode or path, a failed dot-lock or a failed open;
// the open never waits, and anything but a regular file at the path (a FIFO,
// a device, a directory) fails it with errno EINVAL.
// Throws Timeout or IO::FlockError when the flock cannot be had.
std::optional<SafeFileLock> safeopen(Handle& handle, std::string_view mode, const std::string& path);
// The mode and path in one text ("+<path"); no mode means read.
std::optional<SafeFileLock> safeopen(Handle& handle, std::string_view mode_and_path);

// The same with numeric flags: only O_RDONLY, O_WRONLY, O_RDWR, O_CREAT,
// O_EXCL, O_APPEND, O_TRUNC and O_NONBLOCK are kept. With `permissions`
// (masked to 0777) a new file gets exactly those bits whatever the umask.
std::optional<SafeFileLock> safesysopen(Handle& handle, const std::string& path, int flags,
                                        std::optional<mode_t> permissions = std::nullopt);
std::optional<SafeFileLock> safesysopen_no_warn_on_fail(Handle& handle, const std::string& path, int flags,
                                                        std::optional<mode_t> permissions = std::nullopt);

// The plain calls with SKIP_DOTLOCK_WHEN_NO_PERMS on when the effective uid is not 0.
std::optional<SafeFileLock> safeopen_skip_dotlock_if_not_root(Handle& handle, std::string_view mode,
                                                              const std::string& path);
std::optional<SafeFileLock> safesysopen_skip_dotlock_if_not_root(Handle& handle, const std::string& path, int flags,
                                                                 std::optional<mode_t> permissions = std::nullopt);
std::optional<SafeFileLock> safelock_skip_dotlock_if_not_root(const std::string& path);

// For a handle opened and locked through safeopen: closes it, opens `path`
// again into it and flocks it; the dot-lock stays held. Throws
// InvalidParameter (with a trace) for a closed handle; false when the open fails.
bool safereopen(Handle& handle, std::string_view mode, const std::string& path);

// Runs `before_release` (still under both locks), then, for an open handle:
// flushes and syncs it when it was opened for writing, releases its flock
// (a failure only warns), closes it; then safeunlock(lock). True only when
// the close and the unlock both succeeded.
bool safeclose(Handle& handle, SafeFileLock& lock, const std::function<void()>& before_release = {});

// ---- The dot-lock alone ----
// Nothing for an invalid path, for "no dot-lock taken" (directory not
// writable, skip setting on) and when this process already holds the lock.
// Throws IO::FileCreateError when the lock cannot be created, Timeout when a
// live holder keeps it past the wait.
std::optional<SafeFileLock> safelock(const std::string& path);

// safelock with its outcomes told apart, for callers that go on without a
// dot-lock: Held with the lock, NoDotlock with a lock object that holds
// nothing (and unlocks with success), DoubleLock and Invalid with none.
// Throws as safelock does.
enum class Taken { Held, NoDotlock, DoubleLock, Invalid };
struct LockOutcome {
    Taken taken = Taken::Invalid;
    std::optional<SafeFileLock> lock;
};
LockOutcome safelock_outcome(const std::string& path);

// Releases a dot-lock, then removes the lock's temporary lock files whose
// creators died (nobody holds their flock). False (with a warning) when the
// lock file is gone or was replaced by another holder, whose file then stays.
bool safeunlock(SafeFileLock& lock);
bool safeunlock(const std::string& lock_path);

// True when the lock file of `path` names a live process.
bool is_locked(const std::string& path);

// ---- Holder checks (shared with the state-file lockers) ----
// A pid names a live process: in range (1..pid_max), and signal 0 reaches it
// or is refused with EPERM while its /proc entry exists.
bool pid_is_alive(long long pid);

}  // namespace Orvane::SafeFile
