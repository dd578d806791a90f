// The server's file-backed task queue: a named queue of command tasks that
// every process shares through one state file. Producers add command lines;
// a consumer takes the first waiting task, hands it to the processor
// registered for its command name and tracks it while it runs (in the
// caller's process, or in a child). Tasks may be held back while tasks with
// conflicting deferral tags run, may remove ("override") earlier waiting
// tasks, and are dropped when they duplicate a waiting task.
//
//   Orvane::TaskQueue queue({.name = "servertasks", .state_dir = dir, .logger = &logger});
//   auto ids = queue.queue_tasks({"restartsrv httpd"});
//   queue.process_next_task();
//
// Task records, the serialiser, processors, the plug-in manager and the
// scheduler are classes nested in TaskQueue (TaskQueue::Task, ...).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/Exception.hpp"
#include "core/Json.hpp"
#include "core/Logger.hpp"
#include "files/lock/StateFile.hpp"

namespace Orvane {

class TaskQueue : public StateFile::DataObject {
public:
    class Task;
    class Serializer;
    class Processor;
    class ChildProcessor;
    class FastSpawn;
    class StandardOverRides;
    class FastSpawnOverRides;
    class PluginManager;
    class Loader;
    class Scheduler;
    // The reports of state files through a panel logger.
    using StateLogger = StateFile::PanelLogger;
    // The same around a logger the caller owns, which must outlive every
    // state file that uses it; null for null.
    static std::shared_ptr<StateFile::Logger> borrowed_state_logger(LoggerAdapter::Lazy* logger);

    // A task that can never run: no processor takes its command name, or
    // its processor refuses its arguments. Retrying it is pointless.
    class InvalidTask : public PlainError {
    public:
        using PlainError::PlainError;
    };
    // The marker of a task run that passed its time-out.
    class TaskTimeout : public PlainError {
    public:
        TaskTimeout() : PlainError("The task timed out.") {}
    };

    // The guard mix-in of the queue and the scheduler: runs a callable
    // under the state file's guard; nested calls on the same object share
    // one guard. The guard is held only for the duration of the call and by
    // whoever keeps the returned pointer; when the callable throws, what it
    // changed in memory is dropped (reloaded from the file).
    class Base {
    public:
        using GuardPtr = std::shared_ptr<StateFile::Guard>;
        GuardPtr do_under_guard(const std::function<void()>& fn);
        // The guard of a do_under_guard call in progress, else nullptr.
        const GuardPtr& current_guard() const { return guard_; }
        // Brings the object up to date with the file; with `keep`, returns
        // the guard that holds the lock until it is dropped.
        GuardPtr synch(bool keep);
        // Reloads the object from the file, dropping the in-memory changes
        // of a call that failed part-way.
        void drop_changes();
        void attach(StateFile* state, std::function<void()> reload) {
            state_ = state;
            reload_ = std::move(reload);
        }
        StateFile& disk_state() const;
        // For the data object's load, which runs under the state file's
        // lock, when `error` says the file is damaged or foreign: moves the
        // file aside (to "<file><suffix>", or with a number appended when
        // that name is taken by something that is not a file), warns and
        // notifies. The load then goes on with an empty state, and the
        // synch that ran it writes a fresh file in its place.
        void move_aside_damaged(const std::exception& error, const char* suffix);

    private:
        StateFile* state_ = nullptr;
        std::function<void()> reload_;
        GuardPtr guard_;
        bool moved_aside_ = false;
    };

    // A command line, or an existing task record.
    using Command = std::variant<std::string, Task>;

    struct Options {
        std::string name;
        std::string state_dir;
        std::string cache_dir;                 // older name of state_dir
        std::optional<double> state_timeout;   // lock time-out, seconds
        LoggerAdapter::Lazy* logger = nullptr;  // not owned
        std::optional<Json> default_task_timeout;
        std::optional<Json> max_task_timeout;
        std::optional<Json> max_in_process;
        std::optional<Json> default_child_timeout;
    };

    struct Snapshot {
        std::vector<Task> waiting;
        std::vector<Task> processing;
        std::vector<Task> deferred;
    };

    // Opens (or creates) the queue's state file. A damaged or foreign file
    // is moved aside with a warning and a notification, and the queue
    // starts empty. Limits given here replace the stored ones.
    explicit TaskQueue(Options options);
    ~TaskQueue() override;
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // ---- Class level ----
    // Sets the process-wide logger of state files once ("logger").
    static void import(const std::vector<std::pair<std::string, std::shared_ptr<LoggerAdapter::Lazy>>>& policies);
    // The logger processors get when a queue was built without one.
    static std::shared_ptr<LoggerAdapter::Lazy> default_logger();
    static void set_default_logger(std::shared_ptr<LoggerAdapter::Lazy> logger);
    static void register_task_processor(const std::string& command, std::shared_ptr<Processor> processor);
    static void register_task_processor(const std::string& command,
                                        std::function<void(const std::vector<std::string>&)> code);
    static void unregister_task_processor(const std::string& command);
    // The processor registered for the task's command name, or nullptr.
    static std::shared_ptr<Processor> get_task_processor(const Task& task);
    static std::shared_ptr<Processor> get_task_processor(const std::string& command);

    // The fixed namespace of the identifiers this queue makes.
    static constexpr const char* kNamespace = "queue";
    static constexpr const char* kFileTag = "Orvane task queue";
    static constexpr const char* kCacheVersion = "1";
    static constexpr const char* kMovedAsideSuffix = ".broken";

    // ---- Settings ----
    const std::string& get_name() const { return queue_name_; }
    int64_t get_default_timeout() const { return default_task_timeout_; }
    int64_t get_max_timeout() const { return max_task_timeout_; }
    int64_t get_max_running() const { return max_in_process_; }
    int64_t get_default_child_timeout() const { return default_child_timeout_; }
    const std::string& state_file_name() const { return disk_state_file_; }

    void pause_processing();
    void resume_processing();
    bool is_paused();

    // ---- Adding and removing ----
    // One entry per accepted command: the new identifier, or nullopt for a
    // duplicate. A task record with no retries left gets no entry. Valid
    // commands are queued and written before an InvalidTask is thrown for
    // the first invalid one.
    std::vector<std::optional<std::string>> queue_tasks(const std::vector<Command>& commands);
    virtual std::optional<std::string> queue_task(const Command& command);
    bool unqueue_task(const std::string& uuid);
    size_t delete_all_unprocessed_tasks();

    // ---- Looking ----
    bool is_task_queued(const std::string& uuid);
    bool is_task_processing(const std::string& uuid);
    bool is_task_deferred(const std::string& uuid);
    std::optional<Task> find_task(const std::string& uuid);
    std::optional<Task> find_command(const std::string& command_name);
    std::vector<Task> find_commands(const std::string& command_name);
    size_t how_many_queued();
    size_t how_many_deferred();
    size_t how_many_in_process();
    std::optional<Task> peek_next_task();
    Snapshot snapshot_task_lists();
    bool has_work_to_do();

    // ---- Processing ----
    // Starts at most one task. True when nothing was started or the task
    // finished in this process; false when a child runs it; nullopt when
    // its processor gave nothing.
    std::optional<bool> process_next_task();
    // Waits until no task started by this process runs.
    void finish_all_processing();

    // True once the in-process time-out of the running task has passed;
    // processors that run in this process call it at safe points.
    static bool task_timed_out();
    static void check_task_timeout();  // throws TaskTimeout
    // Seconds until the running in-process task's time-out (zero or less
    // once it passed); nullopt outside such a run. Waits of the work are
    // bounded by it.
    static std::optional<double> task_seconds_left();

    // ---- State file ----
    void load_from_cache(SafeFile::Handle& handle) override;
    void save_to_cache(SafeFile::Handle& handle) override;
    Base& base() { return base_; }

private:
    struct Stored;
    static Stored parse_stored(std::string_view content);
    bool add_to_waiting(const Task& task, const Processor& processor);
    // Throws InvalidTask for a task no processor takes, after logging it.
    [[noreturn]] void throw_invalid(const Task& task, bool has_processor);
    void clean_completed(const Base::GuardPtr& guard);
    bool remove_finished();
    void recompute_deferrals();
    void wait_for_running(const Base::GuardPtr& guard);
    int64_t task_timeout(const Processor& processor) const;
    void open_state(std::optional<double> timeout);
    void load_text(std::string_view content);
    void load_stored(const Stored& stored);
    void reload_from_disk();
    LoggerAdapter::Lazy& processor_logger() const;
    static bool is_damaged_file_error(const std::exception& e);
    static void check_uuid(const std::string& uuid, const char* operation);
    std::optional<Task> find_first(const std::function<bool(const Task&)>& match);
    [[noreturn]] void throw_(const std::string& message);
    void warn(const std::string& message);
    void info(const std::string& message);

    std::string queue_name_;
    int64_t default_task_timeout_ = 60;
    int64_t max_task_timeout_ = 300;
    int64_t max_in_process_ = 2;
    int64_t default_child_timeout_ = 3600;
    std::string disk_state_file_;
    int64_t next_id_ = 1;
    std::vector<Task> queue_waiting_;
    std::vector<Task> processing_list_;
    std::vector<Task> deferral_queue_;
    Json defer_obj_;                        // null or map of tag -> 1
    bool paused_ = false;
    std::optional<std::string> bump_size_;
    LoggerAdapter::Lazy* logger_ = nullptr;
    std::shared_ptr<StateFile::Logger> state_logger_;  // null: the process-wide one
    std::unique_ptr<StateFile> disk_state_;
    Base base_;
};

}  // namespace Orvane

#include "taskqueue/Task.hpp"
