/*
 * Keeps each lock object taken by file_lock in a map under its lock path, so that callers can hold
 * a plain string and hand it back to file_unlock. Locks still in the map are released when the
 * locker is destroyed.
 */
#include "files/lock/SafeFileLocker.hpp"

#include <unistd.h>

#include "core/Exception.hpp"
#include "core/Logger.hpp"

namespace Orvane::SafeFile {

FileLocker::FileLocker(std::shared_ptr<StateFile::Logger> logger)
    : logger_(logger ? std::move(logger) : StateFile::process_logger()) {}

FileLocker::~FileLocker() {
    for (auto& [path, lock] : held_) {
        // Caught per lock, so that one failed release does not stop the others.
        try {
            safeunlock(lock);
        } catch (...) {
        }
    }
}

std::string FileLocker::file_lock(const std::string& path, std::source_location) {
    LockOutcome outcome = safelock_outcome(path);
    Taken taken = outcome.taken;
    if (taken == Taken::DoubleLock) logger_->throw_("The system could not lock “" + path + "”: this process already holds its lock.");
    if (taken == Taken::Invalid) logger_->throw_("The system could not lock “" + path + "”: the path is invalid.");
    // Without a dot-lock (directory not writable, skipping on) the lock path
    // still names the lock, so that file_unlock finds it.
    std::string lock_path = taken == Taken::NoDotlock ? lock_path_for(path).value_or(path + std::string(LOCK_SUFFIX)) : outcome.lock->get_path();
    // emplace leaves an existing entry as it is, so an old one must go first or the new lock would
    // not be stored.
    held_.erase(lock_path);
    held_.emplace(lock_path, std::move(*outcome.lock));
    return lock_path;
}

void FileLocker::file_unlock(const std::string& lock_path) {
    auto it = held_.find(lock_path);
    bool ok;
    if (it == held_.end()) {
        ok = safeunlock(lock_path);
    } else {
        ok = safeunlock(it->second);
        // Once safeunlock has returned, the entry goes even if the release failed.
        held_.erase(it);
    }
    if (!ok) logger_->throw_("The system could not release the lock “" + lock_path + "”.");
}

void FileLocker::forget_in_child(const std::string& lock_path) {
    auto it = held_.find(lock_path);
    if (it == held_.end() || it->second.owner_pid() == ::getpid()) return;
    it->second.get_filehandle().close();  // only this process's copy
    held_.erase(it);                      // the object knows it is not its owner's
}

}  // namespace Orvane::SafeFile
