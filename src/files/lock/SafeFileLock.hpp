// The lock object of the dot-lock protocol (files/SafeFile.hpp): the path of a
// lock file beside a guarded file, the open handle of that lock file while it
// is held, the identity (device, inode, nanosecond mtime) of the lock file as
// taken, and the remover of the temporary file it was made from.
//
// A SafeFileLock is move-only: exactly one object owns a held lock. Most
// callers never touch its operations; they pass it back to safeclose or
// safeunlock.
//
//   auto lock = Orvane::SafeFile::safelock(path);   // std::optional<SafeFileLock>
//   if (lock) { ...; Orvane::SafeFile::safeunlock(*lock); }
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "files/lock/SafeFileHandle.hpp"

namespace Orvane {

namespace SafeFile {

// Owns a temporary path and removes it when destroyed, keeping errno. A
// removal that fails with anything but ENOENT warns, unless the setting
// SKIP_DOTLOCK_WHEN_NO_PERMS was on at creation or the destroying process is
// not the creator (a forked child never warns about its parent's file).
class TempRemover {
public:
    explicit TempRemover(std::string path);
    ~TempRemover();
    TempRemover(const TempRemover&) = delete;
    TempRemover& operator=(const TempRemover&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool skip_when_no_perms_;
    pid_t creator_;
};

// Identity of one version of a file: device, inode, modification time in
// nanoseconds and size. Two versions are the same only when all but the size
// match; the size is kept for the "still empty" test.
struct FileVersion {
    dev_t dev = 0;
    ino_t ino = 0;
    long long mtime_ns = -1;
    long long size = -1;
    uid_t uid = 0;

    bool known() const { return ino != 0; }
    bool same_as(const FileVersion& o) const { return dev == o.dev && ino == o.ino && mtime_ns == o.mtime_ns; }
    // The same version with the same size: what a cache of the file's
    // contents must match to be used.
    bool same_contents_as(const FileVersion& o) const { return same_as(o) && size == o.size; }
    static FileVersion of(const struct stat& st);
};

// What a lock file says about its holder.
struct LockContents {
    std::optional<long long> pid;  // first run of digits of the first line
    std::string name;              // second line (placeholder when empty)
    std::string object;            // the rest (placeholder when empty)
    std::string raw;               // the bytes read (at most 8192)
};

}  // namespace SafeFile

class SafeFileLock {
public:
    // A lock object for `lock_path` that writes the lock contents into
    // `handle` first; nothing when that write fails.
    static std::optional<SafeFileLock> create(std::string lock_path, SafeFile::Handle handle,
                                              std::optional<std::string> locked_path);
    // An object that does not hold anything yet.
    static SafeFileLock new_before_lock(std::string lock_path, std::optional<std::string> locked_path);
    // The result of taking a lock where the directory is not writable and the
    // skip setting is on: holds nothing, and unlocks with success.
    static SafeFileLock no_dotlock(std::optional<std::string> locked_path);

    SafeFileLock(SafeFileLock&&) noexcept = default;
    SafeFileLock& operator=(SafeFileLock&&) noexcept = default;
    SafeFileLock(const SafeFileLock&) = delete;
    SafeFileLock& operator=(const SafeFileLock&) = delete;
    // A lock still held by its owner is released here (quietly), so that an
    // error path never leaves a lock file behind.
    ~SafeFileLock();

    // Stores the lock handle, records its identity and keeps the remover.
    void set_filehandle_and_unlinker_after_lock(SafeFile::Handle handle,
                                                std::unique_ptr<SafeFile::TempRemover> remover);
    void set_filehandle(SafeFile::Handle handle);

    const std::string& get_path() const { return lock_path_; }
    // Throws InvalidParameter when the object guards no file.
    const std::string& get_path_to_file_being_locked() const;
    const std::optional<std::string>& locked_path() const { return locked_path_; }
    const SafeFile::Handle& get_filehandle() const { return handle_; }
    SafeFile::Handle& get_filehandle() { return handle_; }
    ino_t get_inode() const { return version_.ino; }
    // Modification time in nanoseconds since the epoch (-1 when unknown).
    long long get_mtime() const { return version_.mtime_ns; }
    const SafeFile::FileVersion& version() const { return version_; }
    // The path, handle, inode and mtime in one call.
    struct PathHandleInodeMtime {
        const std::string& path;
        const SafeFile::Handle& handle;
        ino_t inode;
        long long mtime;
    };
    PathHandleInodeMtime get_path_fh_inode_mtime() const { return {lock_path_, handle_, version_.ino, version_.mtime_ns}; }
    bool is_no_dotlock() const { return no_dotlock_; }
    // True once close() ran.
    bool is_closed() const { return closed_; }
    // The process that made this object: only it may release the lock (a
    // forked child never removes its parent's lock file).
    pid_t owner_pid() const { return owner_pid_; }
    // True from the moment the lock file is ours until it is released.
    bool is_held() const { return held_ && !closed_; }
    void set_held(bool held) { held_ = held; }

    // Refresh the recorded identity: from the handle when open, else from the
    // path (stat_ar), or from the path without following a link (lstat_ar).
    // False when the file is gone.
    bool stat_ar();
    bool lstat_ar();

    // Drops the remover now, which deletes the temporary file.
    void remove_temp_file() { remover_.reset(); }

    // Closes the lock handle (returns true when the close succeeded) and drops
    // the remover, which deletes the temporary file if it still exists.
    bool close();

    // The lock contents of this process: pid and process title, each ended by
    // a line feed. Throws IO::WriteError naming `lock_path`.
    static void write_lock_contents(const SafeFile::Handle& handle, const std::string& lock_path);
    static std::string lock_contents_text();
    // Reads and splits a lock file; nothing when it does not exist. A
    // symbolic link, a FIFO, a directory or any other non-regular file, and
    // every other open or read failure, throw IO::FileOpenError or
    // IO::FileReadError naming the path.
    static std::optional<SafeFile::LockContents> fetch_lock_contents_if_exists(const std::string& lock_path,
                                                                               SafeFile::FileVersion* version = nullptr);
    static SafeFile::LockContents parse_lock_contents(std::string raw);

private:
    SafeFileLock(std::string lock_path, std::optional<std::string> locked_path)
        : lock_path_(std::move(lock_path)), locked_path_(std::move(locked_path)), owner_pid_(::getpid()) {}

    std::string lock_path_;
    SafeFile::Handle handle_;                  // lock file, open and flock'ed while held
    std::optional<std::string> locked_path_;
    SafeFile::FileVersion version_;            // of the lock file as taken
    std::unique_ptr<SafeFile::TempRemover> remover_;
    bool no_dotlock_ = false;
    bool closed_ = false;
    bool held_ = false;
    pid_t owner_pid_ = 0;
};

}  // namespace Orvane
