// A state file keeps an in-memory data object in step with a file that many
// processes share. Every access happens under a guard that holds the file's
// lock (taken through a pluggable locker) and an exclusive flock on the open
// state file. The data object does its own encoding: the state file only
// calls its load_from_cache and save_to_cache.
//
//   struct Counter : Orvane::StateFile::DataObject {
//       long value = 0;
//       void load_from_cache(Orvane::SafeFile::Handle& fh) override { value = std::stol(fh.read_all()); }
//       void save_to_cache(Orvane::SafeFile::Handle& fh) override { fh.write_all(std::to_string(value)); }
//   } counter;
//   Orvane::StateFile state({.state_file = dir + "/counter", .data_obj = &counter});
//   {
//       auto guard = state.synch_with_guard();  // locked and up to date
//       ++counter.value;
//       guard.update_file();                    // written atomically, still locked
//   }                                           // unlocked here
//
// The file is replaced whole (temporary file in the same directory, fsync,
// rename, fsync of the directory) with mode 0600, so a crash or a full disk
// leaves the old contents or the new, never a mix. Change detection compares
// nanosecond mtime, size and inode.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/Logger.hpp"
#include "files/lock/SafeFileHandle.hpp"
#include "files/lock/SafeFileLock.hpp"

namespace Orvane {

class StateFile {
public:
    // ---- Pluggable parts ----
    // Where a state file reports. throw_ must throw.
    class Logger {
    public:
        virtual ~Logger() = default;
        [[noreturn]] virtual void throw_(const std::string& message) = 0;
        virtual void warn(const std::string& message) = 0;
        virtual void info(const std::string& message) = 0;
        virtual void notify(const std::string& message) = 0;
    };

    // throw_ raises Orvane::Exception with the message; warn and info both
    // warn through the panel log; notify does nothing.
    class DefaultLogger final : public Logger {
    public:
        [[noreturn]] void throw_(const std::string& message) override;
        void warn(const std::string& message) override;
        void info(const std::string& message) override;
        void notify(const std::string&) override {}
    };

    // A panel logger (core/Logger.hpp) as a state file's logger: throw_ dies
    // through it, warn and info log, notify sends a notification record.
    class PanelLogger final : public Logger {
    public:
        explicit PanelLogger(std::shared_ptr<LoggerAdapter::Lazy> logger) : logger_(std::move(logger)) {}
        [[noreturn]] void throw_(const std::string& message) override { logger_->throw_(message); }
        void warn(const std::string& message) override { logger_->warn(message); }
        void info(const std::string& message) override { logger_->info(message); }
        void notify(const std::string& message) override;

    private:
        std::shared_ptr<LoggerAdapter::Lazy> logger_;
    };

    // Takes and releases the lock of a state file. file_lock returns the
    // path of the lock it holds, or throws; `caller` is where it was called
    // from, for a lock file that names its holder.
    class Locker {
    public:
        virtual ~Locker() = default;
        virtual std::string file_lock(const std::string& path,
                                      std::source_location caller = std::source_location::current()) = 0;
        virtual void file_unlock(const std::string& lock_path) = 0;
        // In a forked child: lets go of this process's copy of what holds
        // the lock (its descriptors) without releasing the parent's lock.
        virtual void forget_in_child(const std::string& lock_path) { (void)lock_path; }
    };

    // The default locker: a lock file "<path>.lock" made with O_EXCL, holding
    // the holder's pid, title (without one, the base name of the source file
    // that called file_lock) and expiry time, written under an exclusive
    // flock and read under a shared one.
    class FileLocker final : public Locker {
    public:
        struct Options {
            std::shared_ptr<Logger> logger;  // required
            int attempts = 5;          // lock creations (take-overs count, releases by others do not); read attempts
            double max_wait = 300;     // seconds to wait for a held lock; also the lifetime written into it
            double max_age = 300;      // seconds after which an empty or unreadable lock file is abandoned
            double flock_timeout = 60; // seconds to wait for the flock on the lock file
            double sleep_secs = 0.1;   // pause between checks; raised to at least 0.05
        };
        explicit FileLocker(Options options);

        std::string file_lock(const std::string& path,
                              std::source_location caller = std::source_location::current()) override;
        void file_unlock(const std::string& lock_path) override;
        void forget_in_child(const std::string& lock_path) override;

        // "<path>.lock" with the unsafe characters deleted (hashed when the
        // name would pass the file-name limit).
        static std::string lock_path_for(const std::string& path);
        const Options& options() const { return options_; }

    private:
        struct Holder;
        std::optional<Holder> read_lock_file(const std::string& lock_path);
        bool take_over(const std::string& lock_path, const SafeFile::FileVersion& seen);
        // Lock files this locker made and still holds, kept open so that the
        // release needs no second open and read.
        struct Made {
            SafeFile::Handle handle;
            SafeFile::FileVersion version;
            pid_t pid = 0;
        };
        bool release_made(const std::string& lock_path);
        Options options_;
        std::map<std::string, Made> made_;
    };

    // The object kept in step with the file. The state file never owns it.
    class DataObject {
    public:
        virtual ~DataObject() = default;
        // Reads the whole state from `handle` (positioned at 0).
        virtual void load_from_cache(SafeFile::Handle& handle) = 0;
        // Writes the whole state into `handle` (an empty file).
        virtual void save_to_cache(SafeFile::Handle& handle) = 0;
    };

    // ---- Process-wide policies ----
    // import({{"logger", obj}, {"locker", obj}}): sets the process-wide logger
    // and locker, once per process (a second non-empty call throws; an empty
    // call does nothing; a pair with an empty object is skipped). An object
    // given as text is a class name:
    // "Orvane::StateFile::DefaultLogger", "Orvane::StateFile::FileLocker" or
    // "Orvane::SafeFile::FileLocker". Unknown policy or class names throw.
    using PolicyObject = std::variant<std::string, std::shared_ptr<Logger>, std::shared_ptr<Locker>>;
    static void import(const std::vector<std::pair<std::string, PolicyObject>>& policies);
    // True once a non-empty import set the policies.
    static bool policies_imported();
    static std::shared_ptr<Logger> process_logger();
    static std::shared_ptr<Locker> process_locker();
    // Forgets the imported policies. Tests only.
    static void reset_policies_for_tests();

    // ---- The state file ----
    struct Options {
        std::string state_file;             // path of the state file, with its directory
        std::string cache_file;             // older name, used when state_file is empty
        DataObject* data_obj = nullptr;     // required; not owned
        std::shared_ptr<Logger> logger;     // default: the process-wide one
        std::shared_ptr<Locker> locker;     // default: the process-wide one
        std::optional<double> timeout;      // seconds for the state file's flock (default 60)
        // Nothing locked or read by the constructor: the first synch or
        // guard loads, so that a caller's first guard both loads and changes.
        bool defer_load = false;
    };

    class Guard;

    // Prepares the directory (created 0700; an existing one with other bits
    // set to 0700, one writable by group or others refused; for root, one
    // that it cannot trust, see files/TrustedPath.hpp, refused too), then
    // synchronises once: a missing file is created from the data object.
    // A state_file without a directory is refused (InvalidParameter).
    explicit StateFile(Options options);
    ~StateFile();
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    // Brings the data object up to date with the file (no lock kept).
    void synch();
    // The same, and returns the guard that keeps the lock until dropped.
    [[nodiscard]] Guard synch_with_guard();

    Logger& get_logger() { return *logger_; }
    [[noreturn]] void throw_(const std::string& message);
    void warn(const std::string& message) { logger_->warn(message); }
    void info(const std::string& message) { logger_->info(message); }

    // Forgets what was loaded, so that the next synch reads the file again
    // (drops in-memory changes that must not be written).
    void invalidate() { file_version_ = SafeFile::FileVersion{}; }

    const std::string& file_name() const { return file_name_; }
    double flock_timeout() const { return flock_timeout_; }
    // Version of the file as last loaded or written (mtime_ns -1 before).
    const SafeFile::FileVersion& file_version() const { return file_version_; }
    bool guard_exists() const { return guard_exists_ > 0; }

    // ---- Guard ----
    // Holds the state file's lock from construction until destruction.
    class Guard {
    public:
        // Locks at once; throws when the locker refuses.
        explicit Guard(StateFile& state);
        ~Guard();
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        // Writes the data object to the file atomically; the lock stays held.
        void update_file();
        // Unlocks, runs `fn`, locks again and reloads if the file changed;
        // an error of `fn` is thrown (through the process-wide logger) after
        // the lock is back.
        void call_unlocked(const std::function<void()>& fn);
        // In a forked child: forgets the lock and the handle without
        // releasing them (the parent still holds them).
        void child_hook();

        bool is_locked() const { return lock_file_.has_value(); }
        const std::optional<std::string>& lock_file() const { return lock_file_; }

    private:
        friend class StateFile;
        void lock();
        void unlock();
        void open_state();
        // open_state, or false (nothing opened) when the path names nothing.
        bool open_state_if_exists();
        StateFile* state_;
        std::optional<std::string> lock_file_;
        pid_t owner_pid_;
        bool counted_ = false;  // this guard set guard_exists
    };

private:
    // Reloads when the file differs from the recorded version.
    void resynch(Guard* held, const SafeFile::FileVersion& now);
    void load_or_create(Guard& held);
    bool needs_reload(const SafeFile::FileVersion& now) const;
    void record_from_handle();

    std::shared_ptr<Logger> logger_;
    std::shared_ptr<Locker> locker_;
    std::string file_name_;
    DataObject* data_object_;
    SafeFile::FileVersion file_version_;  // guarded by the lock while a guard is out
    SafeFile::Handle file_handle_;        // open only while a guard holds the lock
    double flock_timeout_ = 60;
    int guard_exists_ = 0;
};

}  // namespace Orvane
