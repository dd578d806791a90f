// A time-ordered list of tasks that are to enter a task queue at or after a
// given time, kept in a state file that every process shares. Due entries
// move into a queue with process_ready_tasks. DupeSupport drops the entries
// that a new task overrides and refuses a duplicate, all under one lock.
//
//   TaskQueue::Scheduler::DupeSupport s({.name = "servertasks", .state_dir = dir});
//   s.schedule_task(std::string("hupvanterd"), {{"delay_seconds", 5}});
//   s.process_ready_tasks(queue);   // later, in the queue's consumer
//
// The scheduler's file is "<state_dir>/<name>_sched.json": never the queue's
// own file. A token names the file, so that a task's child can reschedule.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taskqueue/Processor.hpp"
#include "taskqueue/TaskQueue.hpp"

namespace Orvane {

class TaskQueue::Scheduler : public StateFile::DataObject {
public:
    class DupeSupport;

    struct Options {
        std::string name;
        std::string state_dir;
        std::string cache_dir;  // older name of state_dir
        std::string token;      // rebuild on the file another scheduler names
        std::optional<double> state_timeout;
        std::optional<double> cache_timeout;
        LoggerAdapter::Lazy* logger = nullptr;  // not owned
    };

    struct Item {
        int64_t time;
        Task task;
    };
    using Entry = std::pair<Command, Json>;

    explicit Scheduler(Options options);
    ~Scheduler() override;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Sets process-wide policies once ("logger", handed to the state files).
    static bool import(const std::vector<std::pair<std::string, std::shared_ptr<LoggerAdapter::Lazy>>>& policies);
    // True once a non-empty import set the policies.
    static bool policies_are_set();

    const std::string& get_name() const { return scheduler_name_; }
    const std::string& state_file_name() const { return disk_state_file_; }

    // `args`: delay_seconds (from now), at_time (epoch seconds; wins),
    // attempts (runs allowed; 0 or less schedules nothing). Times are whole
    // seconds (see whole_seconds). Returns the identifier, or nullopt when
    // nothing was scheduled.
    std::optional<std::string> schedule_task(const Command& command, const Json& args);
    std::vector<std::optional<std::string>> schedule_tasks(const std::vector<Entry>& entries);

    bool unschedule_task(const std::string& uuid);
    bool is_task_scheduled(const std::string& uuid);
    std::optional<int64_t> when_is_task_scheduled(const std::string& uuid);
    size_t how_many_scheduled();
    std::optional<Task> peek_next_task();
    std::optional<int64_t> seconds_until_next_task();
    // Moves every due item into `queue`; returns how many were moved. A task
    // the queue refuses as invalid is dropped with a warning.
    size_t process_ready_tasks(TaskQueue& queue);
    std::vector<std::string> flush_all_tasks(TaskQueue& queue);
    size_t delete_all_tasks();
    // Names the state file by its resolved path, taken when this scheduler
    // was built, so that a scheduler reached through a link accepts it.
    std::string get_token() const;
    std::vector<Item> snapshot_task_schedule();
    // A shallow copy of the fields, for encoding: name, state file, next id
    // and the scheduled items (as stored).
    Json TO_JSON() const;

    void load_from_cache(SafeFile::Handle& handle) override;
    void save_to_cache(SafeFile::Handle& handle) override;
    Base& base() { return base_; }

    // The directory of the panel's task queues: tokens may name files here
    // (and in the state directory of any scheduler built by this process).
    static std::string queue_root();

    static constexpr const char* kNamespace = "sched";
    static constexpr const char* kFileTag = "Orvane task scheduler";
    static constexpr const char* kCacheVersion = "1";
    static constexpr const char* kTokenVersion = "1";
    static constexpr const char* kTokenSeparator = ":|:";
    static constexpr const char* kFileSuffix = "_sched";
    static constexpr const char* kMovedAsideSuffix = ".broken";

protected:
    // Inserts one task while the guard is held; nullopt when refused.
    virtual std::optional<std::string> _schedule_the_task_under_lock(int64_t time, const Task& task);
    // True for DupeSupport: every entry of a call under one guard.
    virtual bool schedules_under_one_lock() const { return false; }
    void insert_item(int64_t time, const Task& task);
    // Removes the items `match` selects; notes a change when any went.
    void erase_items(const std::function<bool(const Item&)>& match);
    std::vector<Item> time_queue_;
    bool changed_ = false;  // the schedule changed since the last scheduling call began

private:
    struct Stored {
        int64_t next_id = 0;
        std::vector<Item> items;
    };
    // The stored form; throws "Not a recognized ..." / "Invalid version ..."
    // for a foreign file, Parse for a damaged one.
    static Stored parse_stored(std::string_view content);
    std::optional<std::string> schedule_one(const Entry& entry, int64_t now);
    void open_state(std::optional<double> timeout);
    void reload_from_disk();
    static void check_uuid(const std::string& uuid);
    [[noreturn]] void throw_(const std::string& message);
    void warn(const std::string& message);
    void info(const std::string& message);

    std::string scheduler_name_;
    std::string disk_state_file_;
    std::string token_file_;  // disk_state_file_ with its directory resolved
    int64_t next_id_ = 1;
    std::shared_ptr<StateFile::Logger> state_logger_;  // null: the process-wide one
    std::unique_ptr<StateFile> disk_state_;
    Base base_;
};

class TaskQueue::Scheduler::DupeSupport : public TaskQueue::Scheduler {
public:
    using Scheduler::Scheduler;

protected:
    // Drops the items the task overrides, then refuses it when it
    // duplicates one (the removals stay). Throws InvalidTask when no
    // processor is registered for its command.
    std::optional<std::string> _schedule_the_task_under_lock(int64_t time, const Task& task) override;
    bool schedules_under_one_lock() const override { return true; }
};

}  // namespace Orvane
