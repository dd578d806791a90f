// The state-file locker of the dot-lock protocol: file_lock is safelock and
// file_unlock is safeunlock (files/SafeFile.hpp), so that a state file
// guarded this way follows the same protocol as every file opened through
// safeopen. The task queue installs it for its state files.
//
//   auto locker = std::make_shared<Orvane::SafeFile::FileLocker>(logger);
//   Orvane::StateFile::import({{"locker", locker}, {"logger", logger}});
#pragma once

#include <map>
#include <memory>
#include <string>

#include "files/lock/SafeFile.hpp"
#include "files/lock/StateFile.hpp"

namespace Orvane::SafeFile {

class FileLocker final : public StateFile::Locker {
public:
    explicit FileLocker(std::shared_ptr<StateFile::Logger> logger = nullptr);
    ~FileLocker() override;

    // The lock path held, or throws through the logger (double lock, invalid
    // path); Timeout and IO errors of safelock pass through. Where skipping
    // is on and the directory is not writable, goes on without a dot-lock
    // and still returns the lock path, whose file_unlock succeeds.
    std::string file_lock(const std::string& path,
                          std::source_location caller = std::source_location::current()) override;
    // Releases a lock taken by file_lock; an unknown path is released as a
    // lock path (safeunlock of the path). A failed release throws.
    void file_unlock(const std::string& lock_path) override;
    // Closes the child's copy of the lock file's descriptor: the flock on it
    // is what tells waiters the holder lives, and a child that outlives a
    // killed parent must not keep the parent's lock alive.
    void forget_in_child(const std::string& lock_path) override;

private:
    std::shared_ptr<StateFile::Logger> logger_;
    std::map<std::string, SafeFileLock> held_;  // lock path -> lock object
};

}  // namespace Orvane::SafeFile
