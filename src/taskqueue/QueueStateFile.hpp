// The state file of the task queue and its scheduler: an in-memory data
// object kept in step with one file that every process of the server shares.
// Every change happens under a guard that holds the file's dot-lock
// ("<file>.lock", locked with flock); the file itself is replaced atomically
// (temporary file in the same directory, fsync, rename, fsync of the
// directory), so a reader without the lock always sees a whole file.
//
//   QueueStateFile state(path, data_object, &logger, {.timeout = 60});
//   { auto guard = state.synch(true); change(data_object); guard->update_file(); }  // unlocked here
//
// This is the queue's own least form of the shared state-file component;
// it keeps the same protocol (lock file beside the file, flock, atomic
// replace, exact 0600 modes, change test on inode, size and nanosecond
// modification time).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/Logger.hpp"

namespace Orvane {

class QueueStateFile {
public:
    // What the state file keeps in step with the file: it encodes and
    // decodes itself. load_from_cache may throw; the file is then reported
    // as unreadable and nothing is taken from it.
    class DataObject {
    public:
        virtual ~DataObject() = default;
        virtual void load_from_cache(std::string_view content) = 0;
        virtual std::string save_to_cache() = 0;
    };

    // Holds the lock from construction until it is dropped.
    class Guard {
    public:
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        // Writes the data object into the file (atomically, mode 0600).
        void update_file();
        // Releases the lock for the duration of `fn`, takes it again and
        // reloads when another process changed the file; then rethrows what
        // `fn` threw.
        void call_unlocked(const std::function<void()>& fn);
        // In a forked child: forget the lock without releasing it, so that
        // the parent, which still holds it, releases it once.
        void in_child();

    private:
        friend class QueueStateFile;
        explicit Guard(QueueStateFile& state);
        void lock();
        void unlock();

        QueueStateFile* state_;
        int lock_fd_ = -1;
        pid_t owner_ = 0;
    };

    struct Options {
        double timeout = 60;  // seconds to wait for the lock
    };

    // Prepares the directory (created 0700 with its parents; an existing
    // one is set to 0700 without following a symbolic link), then
    // synchronises once: a missing or empty file is created from the data
    // object. The data object must outlive the state file.
    QueueStateFile(std::string path, DataObject& data, LoggerAdapter::Lazy* logger, Options options);
    ~QueueStateFile();
    QueueStateFile(const QueueStateFile&) = delete;
    QueueStateFile& operator=(const QueueStateFile&) = delete;

    // Brings the data object up to date with the file. With `keep`, returns
    // a guard that stays locked until dropped; without, locks only when the
    // file must be read or created. Refused while a guard is out.
    std::shared_ptr<Guard> synch(bool keep = false);

    // Forgets what was loaded, so that the next synch reads the file again:
    // drops in-memory changes of a call that failed part-way.
    void invalidate() { seen_valid_ = false; }

    const std::string& file_name() const { return path_; }
    LoggerAdapter::Lazy& logger();
    bool guard_exists() const { return guards_ > 0; }

    // Runs `fn` while holding the file's lock, without loading anything.
    static void with_lock(const std::string& path, double timeout, const std::function<void()>& fn);

    // The process-wide logger used when none is given.
    static void set_default_logger(std::shared_ptr<LoggerAdapter::Lazy> logger);
    static std::shared_ptr<LoggerAdapter::Lazy> default_logger();

    static constexpr std::string_view kLockSuffix = ".lock";
    static constexpr std::string_view kTempSuffix = ".tmp";

private:
    struct Seen {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        int64_t mtime_ns = -1;
    };
    enum class FileState { Missing, Empty, Present };

    void prepare_directory();
    FileState look(Seen& now) const;
    bool changed(const Seen& now) const;
    // Under the lock: creates or reloads as needed.
    void refresh_locked();
    void load_locked();
    void write_locked();

    std::string path_;
    std::string dir_;
    DataObject& data_;
    LoggerAdapter::Lazy* logger_;
    Options options_;
    Seen seen_;
    bool seen_valid_ = false;
    int guards_ = 0;
};

}  // namespace Orvane
