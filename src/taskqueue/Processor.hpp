// Task processors: what carries out a task of the queue, registered by
// command name. The base answers every question with the queue's defaults;
// ChildProcessor runs the work in a forked child under the task's time-out;
// FastSpawn runs external commands with their output captured.
//
//   class Hup : public TaskQueue::ChildProcessor {
//       void _do_child_task(const Task& t, LoggerAdapter::Lazy* log) override { ... }
//   };
//   TaskQueue::register_task_processor("hup", std::make_shared<Hup>());
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taskqueue/TaskQueue.hpp"

namespace Orvane {

class TaskQueue::Processor {
public:
    class CodeRef;

    virtual ~Processor() = default;

    // Equal normalised command lines.
    virtual bool is_dupe(const Task& new_task, const Task& old_task) const;
    // Whether the new task removes the old one from the schedule and queue.
    virtual bool overrides(const Task& new_task, const Task& old_task) const;
    virtual bool is_valid_args(const Task& task) const;
    // Seconds a run in the caller's process may take; nullopt: the queue's.
    virtual std::optional<int64_t> get_timeout() const { return std::nullopt; }
    // Runs the task; returns a child's process id, 0 when done here, or
    // nullopt. The base refuses: a subclass must provide it.
    virtual std::optional<int64_t> process_task(const Task& task, LoggerAdapter::Lazy* logger);
    virtual std::vector<std::string> deferral_tags(const Task& task) const;
    // True when one of the task's deferral tags is a key of `defer_map`.
    bool is_task_deferred(const Task& task, const Json& defer_map) const;

    struct SystemArgs {
        LoggerAdapter::Lazy* logger = nullptr;
        std::string cmd;   // the program: a path, or a name looked up in PATH
        std::string name;  // what the warnings call it
        std::vector<std::string> args;
    };
    // Runs `cmd` with `args` and waits. 0 on success; otherwise warns (could
    // not start, signal number, or exit code) and returns the raw status
    // (-1 when it could not start).
    virtual int checked_system(const SystemArgs& args) const;
};

// Wraps one callable, which gets the task's arguments.
class TaskQueue::Processor::CodeRef : public virtual TaskQueue::Processor {
public:
    using Code = std::function<void(const std::vector<std::string>&)>;
    explicit CodeRef(Code code);
    std::optional<int64_t> process_task(const Task& task, LoggerAdapter::Lazy* logger) override;

private:
    Code proc_;
};

// Runs the work (_do_child_task) in a forked child. The child runs the work
// in a process group of its own, so that a time-out can kill the work and
// everything it started; it then runs _do_timeout and retry_task.
class TaskQueue::ChildProcessor : public virtual TaskQueue::Processor {
public:
    using Processor::process_task;

    virtual std::optional<int64_t> get_child_timeout() const { return std::nullopt; }
    virtual int64_t get_reschedule_delay(const Task&) const { return 900; }
    // Lowers the task's retries; while some remain and the task carries a
    // scheduler token, schedules it again `delay` seconds from now.
    void retry_task(const Task& task, std::optional<int64_t> delay = std::nullopt) const;

    // Forks; the parent gets the child's process id at once. `guard` is the
    // queue's guard, which the child forgets without releasing.
    virtual std::optional<int64_t> process_task(const Task& task, LoggerAdapter::Lazy* logger,
                                                StateFile::Guard* guard);
    std::optional<int64_t> process_task(const Task& task, LoggerAdapter::Lazy* logger) override;

    virtual void _do_timeout(const Task&) {}
    // The work; the base refuses.
    virtual void _do_child_task(const Task& task, LoggerAdapter::Lazy* logger);

    // The userdata key that carries the scheduler token.
    static constexpr const char* kTokenKey = "scheduler_token";

private:
    [[noreturn]] void run_child(const Task& task, LoggerAdapter::Lazy* logger, StateFile::Guard* guard);
};

// A child processor whose external commands run with their output captured.
class TaskQueue::FastSpawn : public TaskQueue::ChildProcessor {
public:
    using ChildProcessor::process_task;
    std::optional<int64_t> process_task(const Task& task, LoggerAdapter::Lazy* logger,
                                        StateFile::Guard* guard) override;
    // Required: logger, cmd, name. A failure warns with the captured output
    // and error; a success logs the output at info level when there is any.
    int checked_system(const SystemArgs& args) const override;
};

// A new task replaces an identical older one.
class TaskQueue::StandardOverRides : public virtual TaskQueue::Processor {
public:
    bool is_dupe(const Task& n, const Task& o) const override { return Processor::is_dupe(n, o); }
    bool overrides(const Task& n, const Task& o) const override { return Processor::is_dupe(n, o); }
};

class TaskQueue::FastSpawnOverRides : public TaskQueue::StandardOverRides, public TaskQueue::FastSpawn {};

// Finds plug-in components and registers their commands with the queue.
// Components are compiled in: a plug-in directory only names them.
class TaskQueue::PluginManager {
public:
    struct Entry {
        std::string command;
        std::shared_ptr<Processor> processor;
    };
    using ToRegister = std::function<std::vector<Entry>()>;

    // Makes a compiled-in plug-in component known by name.
    static void register_component(const std::string& name, ToRegister to_register);

    static void load_all_plugins(const std::vector<std::string>& directories, const std::vector<std::string>& namespaces);
    static void load_plugins(const std::string& root_dir, const std::string& ns);
    // True when the component is (now) registered; nullopt after a warning.
    static std::optional<bool> load_plugin_by_name(const std::string& component);
    static std::vector<std::string> list_loaded_plugins();
    static std::map<std::string, std::vector<std::string>> get_plugins_hash();

    // The component search path (the panel's library directory first).
    static std::vector<std::string>& search_path();
    // The file extension of a component's file.
    static constexpr const char* kComponentExtension = ".pm";
};

class TaskQueue::Loader {
public:
    // Brings up the state-file, queue, scheduler and plug-in components once
    // per process; the state files of the process then log through `logger`.
    static bool load_taskqueue_modules(const std::shared_ptr<LoggerAdapter::Lazy>& logger);
};

}  // namespace Orvane
