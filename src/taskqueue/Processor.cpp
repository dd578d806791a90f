// Contents:
//   1. Processor and CodeRef
//   2. ChildProcessor: the forked child, its time-out and the retry
//   3. FastSpawn
//   4. PluginManager and Loader
#include "taskqueue/Processor.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/Exception.hpp"
#include "core/LoadModule.hpp"
#include "core/Paths.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "files/lock/SafeFileLocker.hpp"
#include "process/Child.hpp"
#include "process/ForkAsync.hpp"
#include "process/SafeRun.hpp"
#include "taskqueue/Scheduler.hpp"

namespace Orvane {
namespace {

LoggerAdapter::Lazy& log_of(LoggerAdapter::Lazy* logger) {
    return logger ? *logger : *TaskQueue::default_logger();
}

[[noreturn]] void log_throw(LoggerAdapter::Lazy* logger, const std::string& message) {
    if (logger) logger->throw_(message);
    throw PlainError(message);
}

std::string trimmed_join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += "\n";
        out += p;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\t' || out.back() == '\r'))
        out.pop_back();
    return out;
}

}  // namespace

// ---- 1. Processor and CodeRef ----

bool TaskQueue::Processor::is_dupe(const Task& n, const Task& o) const {
    return n.normalized_full_command() == o.normalized_full_command();
}

bool TaskQueue::Processor::overrides(const Task&, const Task&) const { return false; }

bool TaskQueue::Processor::is_valid_args(const Task&) const { return true; }

std::optional<int64_t> TaskQueue::Processor::process_task(const Task&, LoggerAdapter::Lazy* logger) {
    log_throw(logger, "process_task must be provided by a subclass of the task processor.");
}

std::vector<std::string> TaskQueue::Processor::deferral_tags(const Task&) const { return {}; }

bool TaskQueue::Processor::is_task_deferred(const Task& task, const Json& defer_map) const {
    if (!defer_map.is_object() || defer_map.empty()) return false;
    for (const auto& tag : deferral_tags(task))
        if (defer_map.contains(tag)) return true;
    return false;
}

namespace {

// Runs a program (a name without "/" is looked up in PATH, never a shell)
// and waits, bounded by the task's time-out: in a child processor its
// runner kills the work's process group, program included; in the caller's
// process the wait ends at the task's time-out, which then throws
// TaskTimeout. -1 when it could not be started.
SafeRun::Object run_program(const TaskQueue::Processor::SystemArgs& a, bool capture) {
    using SafeRun::Output;
    TaskQueue::check_task_timeout();
    std::optional<double> left = TaskQueue::task_seconds_left();
    SafeRun::Object run = SafeRun::Object::run({.program = a.cmd,
                                                .args = a.args,
                                                .stdout = capture ? Output::capture() : Output::inherit(),
                                                .stderr = capture ? Output::capture() : Output::inherit(),
                                                .timeout = SafeRun::Seconds(left ? std::max(*left, 0.001) : 0.0),
                                                .keep_env = true});
    if (left && run.timed_out()) throw TaskQueue::TaskTimeout();
    TaskQueue::check_task_timeout();
    return run;
}

int status_of(const SafeRun::Object& run) { return run.exec_failed() ? -1 : run.CHILD_ERROR(); }

}  // namespace

int TaskQueue::Processor::checked_system(const SystemArgs& a) const {
    if (!a.logger) throw PlainError("checked_system needs a logger.");
    if (a.cmd.empty()) a.logger->throw_("checked_system needs a command.");
    if (a.name.empty()) a.logger->throw_("checked_system needs a name.");
    int status = status_of(run_program(a, false));
    if (status == 0) return 0;
    if (status == -1)
        a.logger->warn("Could not start “" + a.name + "”.");
    else if (WIFSIGNALED(status))
        a.logger->warn("“" + a.name + "” died of signal " + std::to_string(status & 127) + ".");
    else
        a.logger->warn("“" + a.name + "” exited with status " + std::to_string(status >> 8) + ".");
    return status;
}

TaskQueue::Processor::CodeRef::CodeRef(Code code) : proc_(std::move(code)) {
    if (!proc_) throw PlainError("A code processor needs something to call.");
}

std::optional<int64_t> TaskQueue::Processor::CodeRef::process_task(const Task& task, LoggerAdapter::Lazy* logger) {
    try {
        proc_(task.args());
    } catch (const TaskTimeout&) {
        throw;
    } catch (const std::exception& e) {
        log_throw(logger, get_string(e));
    }
    return 0;
}

// ---- 2. ChildProcessor ----

void TaskQueue::ChildProcessor::_do_child_task(const Task&, LoggerAdapter::Lazy* logger) {
    log_throw(logger, "_do_child_task must be provided by a subclass of the child processor.");
}

std::optional<int64_t> TaskQueue::ChildProcessor::process_task(const Task& task, LoggerAdapter::Lazy* logger) {
    return process_task(task, logger, nullptr);
}

// The shared child starter flushes the standard streams before the fork,
// so that nothing the caller had buffered is written again by the child.
std::optional<int64_t> TaskQueue::ChildProcessor::process_task(const Task& task, LoggerAdapter::Lazy* logger,
                                                               StateFile::Guard* guard) {
    pid_t pid = -1;
    try {
        pid = ForkAsync::do_in_child_quiet([&] { run_child(task, logger, guard); });
    } catch (const std::exception& e) {
        log_throw(logger, "Could not fork to run the task “" + task.command() + "”: " + get_string(e));
    }
    return static_cast<int64_t>(pid);
}

void TaskQueue::ChildProcessor::retry_task(const Task& task, std::optional<int64_t> delay) const {
    int64_t d = delay.value_or(get_reschedule_delay(task));
    Task copy = task.clone();
    copy.decrement_retries();
    if (copy.retries_remaining() <= 0) return;
    auto token = copy.get_userdata(kTokenKey);
    if (!token || !token->is_string()) return;
    Scheduler scheduler({.token = token->get<std::string>()});
    scheduler.schedule_task(copy, Json{{"delay_seconds", d}});
}

// The child of process_task, started through the shared child starter. It
// never returns into the caller's frames: every road ends in _exit, so no
// destructor of the parent's objects runs here.
//
//   queue process ── fork ──> runner (this function)
//                               └─ fork ──> work, in a process group of its own
//
// The runner owns the work as a Process::Child and waits on its pidfd until
// the deadline; on time-out it kills the work's whole process group, reaps
// it, then runs _do_timeout and retry_task. No signal handler is involved.
void TaskQueue::ChildProcessor::run_child(const Task& task, LoggerAdapter::Lazy* logger, StateFile::Guard* guard) {
    int code = 1;
    try {
        if (!guard) throw PlainError("Child processing needs the queue's guard.");
        guard->child_hook();
        ::signal(SIGCHLD, SIG_DFL);
        ::signal(SIGALRM, SIG_DFL);
        int64_t timeout = 0;
        if (auto t = get_child_timeout(); t && *t > 0)
            timeout = *t;
        else if (task.child_timeout() > 0)
            timeout = task.child_timeout();
        const bool debug = Debug::debug_level() > 0;
        if (debug) log_of(logger).info("Starting the task “" + task.normalized_full_command() + "”.");

        Process::Child work(ForkAsync::do_in_child_quiet([&] {
            ::setpgid(0, 0);
            try {
                _do_child_task(task, logger);
            } catch (const std::exception& e) {
                log_of(logger).warn(get_string(e));
                std::fflush(nullptr);
                ::_exit(1);
            }
        }));
        ::setpgid(work.pid(), work.pid());  // also here: whichever runs first sets it

        std::optional<int> status =
            timeout > 0 ? work.wait_for(Process::Seconds(static_cast<double>(timeout))) : std::optional<int>(work.wait());
        if (!status) {
            ::kill(-work.pid(), SIGKILL);
            work.wait();
            log_of(logger).warn("The task “" + task.full_command() + "” timed out after " + std::to_string(timeout) +
                                " seconds.");
            try {
                _do_timeout(task);
                retry_task(task);
                code = 0;
            } catch (const std::exception& e) {
                log_of(logger).warn(get_string(e));
                code = 1;
            }
        } else {
            code = (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) ? 0 : 1;
            if (debug) log_of(logger).info("Finished the task “" + task.normalized_full_command() + "”.");
        }
    } catch (const std::exception& e) {
        try {
            log_of(logger).warn(get_string(e));
        } catch (...) {
        }
        code = 1;
    } catch (...) {
        code = 1;
    }
    std::fflush(nullptr);
    ::_exit(code);
}

// ---- 3. FastSpawn ----

std::optional<int64_t> TaskQueue::FastSpawn::process_task(const Task& task, LoggerAdapter::Lazy* logger,
                                                          StateFile::Guard* guard) {
    // The queue daemon's status line is not part of this system: nothing to
    // report to here.
    return ChildProcessor::process_task(task, logger, guard);
}

int TaskQueue::FastSpawn::checked_system(const SystemArgs& a) const {
    if (!a.logger) throw PlainError("checked_system needs a logger.");
    if (a.cmd.empty()) a.logger->throw_("checked_system needs a value for “cmd”.");
    if (a.name.empty()) a.logger->throw_("checked_system needs a value for “name”.");
    std::string line = a.cmd;
    if (!a.args.empty()) line += " " + Text::join(a.args, " ");
    SafeRun::Object r = run_program(a, true);
    const int status = status_of(r);
    if (status != 0) {
        std::string text = trimmed_join({r.stdout(), r.stderr(), r.autopsy().value_or("")});
        std::string why = status == -1          ? "could not start"
                          : WIFSIGNALED(status) ? "died of signal " + std::to_string(WTERMSIG(status))
                                                : "exited with status " + std::to_string(WEXITSTATUS(status));
        a.logger->warn("“" + a.name + "” (" + line + ") " + why + (text.empty() ? "" : ": " + text));
    } else {
        std::string text = trimmed_join({r.stdout(), r.stderr()});
        if (!text.empty()) a.logger->info("“" + line + "”: " + text);
    }
    return status;
}

// ---- 4. PluginManager and Loader ----

namespace {

struct PluginState {
    std::map<std::string, TaskQueue::PluginManager::ToRegister> components;
    std::map<std::string, std::vector<std::string>> loaded;
};

PluginState& plugins();

}  // namespace

std::vector<std::string>& TaskQueue::PluginManager::search_path() {
    static std::vector<std::string> path;
    return path;
}

void TaskQueue::PluginManager::register_component(const std::string& name, ToRegister to_register) {
    plugins().components[name] = std::move(to_register);
    LoadModule::register_module(name, [](const std::vector<std::string>&) {});
}

void TaskQueue::PluginManager::load_all_plugins(const std::vector<std::string>& directories,
                                                const std::vector<std::string>& namespaces) {
    for (const auto& d : directories)
        for (const auto& n : namespaces) load_plugins(d, n);
}

void TaskQueue::PluginManager::load_plugins(const std::string& root_dir, const std::string& ns) {
    if (root_dir.empty()) throw PlainError("load_plugins needs a root directory.");
    struct stat st;
    if (::stat(root_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw PlainError("The plug-in root “" + root_dir + "” is not a directory.");
    bool in_path = false;
    for (const auto& p : search_path()) in_path = in_path || p == root_dir;
    if (!in_path) throw PlainError("The plug-in root “" + root_dir + "” is not in the component search path.");
    static const Regex kNamespace(R"(\A \w+ (?: :: \w+ )* \z)", Regex::Extended);
    if (ns.empty() || !kNamespace.matches(ns)) throw PlainError("Invalid plug-in namespace “" + ns + "”.");

    std::string dir = root_dir;
    for (const auto& word : Text::split(ns, "::")) dir += "/" + word;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;

    DIR* d = ::opendir(dir.c_str());
    if (!d) throw PlainError("Could not open the plug-in directory “" + dir + "”: " + std::strerror(errno));
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    int read_error = errno;
    if (::closedir(d) != 0 || read_error != 0)
        throw PlainError("Could not read the plug-in directory “" + dir + "”: " +
                         std::strerror(read_error ? read_error : errno));

    static const Regex kFile(std::string(R"(\A(\w+)\Q)") + kComponentExtension + R"(\E\z)");
    for (const auto& n : names) {
        auto m = kFile.search(n);
        if (!m) continue;
        std::string path = dir + "/" + n;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        load_plugin_by_name(ns + "::" + std::string(m->group(1)));
    }
}

std::optional<bool> TaskQueue::PluginManager::load_plugin_by_name(const std::string& component) {
    auto& state = plugins();
    if (state.loaded.count(component)) return true;
    try {
        LoadModule::load_module(component);
    } catch (const std::exception& e) {
        Debug::log_warn("Could not load the task plug-in “" + component + "”: " + get_string(e));
        return std::nullopt;
    }
    auto it = state.components.find(component);
    if (it == state.components.end() || !it->second) {
        Debug::log_warn("The component “" + component + "” registers no task processors.");
        return std::nullopt;
    }
    std::vector<std::string> registered;
    for (const auto& entry : it->second()) {
        try {
            TaskQueue::register_task_processor(entry.command, entry.processor);
            registered.push_back(entry.command);
        } catch (const std::exception& e) {
            Debug::log_warn("The task plug-in “" + component + "” gave an entry that was refused: " + get_string(e));
        }
    }
    if (registered.empty()) return std::nullopt;
    state.loaded[component] = std::move(registered);
    return true;
}

std::vector<std::string> TaskQueue::PluginManager::list_loaded_plugins() {
    std::vector<std::string> out;
    for (const auto& [name, commands] : plugins().loaded) out.push_back(name);
    return out;
}

std::map<std::string, std::vector<std::string>> TaskQueue::PluginManager::get_plugins_hash() { return plugins().loaded; }

bool TaskQueue::Loader::load_taskqueue_modules(const std::shared_ptr<LoggerAdapter::Lazy>& logger) {
    if (!logger) throw PlainError("load_taskqueue_modules needs a logger.");
    static bool state_files_ready = false;
    static bool queue_ready = false;
    if (!state_files_ready || !queue_ready) {
        if (!state_files_ready) {
            // Every state file of the process locks through the dot-lock
            // protocol and reports through this logger, unless an earlier
            // import (of the queue, the scheduler or the state files) chose.
            if (!StateFile::policies_imported()) {
                auto state_logger = std::make_shared<StateLogger>(logger);
                StateFile::import({{"locker", std::make_shared<SafeFile::FileLocker>(state_logger)},
                                   {"logger", std::static_pointer_cast<StateFile::Logger>(state_logger)}});
                TaskQueue::set_default_logger(logger);
            }
            state_files_ready = true;
        }
        if (!queue_ready) {
            if (!Scheduler::policies_are_set()) Scheduler::import({});
            queue_ready = true;
        }
    }
    plugins();  // the compiled-in plug-ins become known
    return true;
}

}  // namespace Orvane

#include "taskqueue/OvServicesTasks.hpp"
#include "taskqueue/plugins/MorrowTasks.hpp"
#include "taskqueue/plugins/OvDBTasks.hpp"
#include "taskqueue/plugins/PluginTasks.hpp"
#include "taskqueue/plugins/Quillbox.hpp"
#include "taskqueue/plugins/ServerProfile.hpp"

namespace Orvane {
namespace {

PluginState& plugins() {
    static PluginState* state = [] {
        auto* s = new PluginState;
        // The compiled-in plug-in components.
        const std::pair<const char*, TaskQueue::PluginManager::ToRegister> compiled_in[] = {
            {TaskProcessors::OvServicesTasks::kComponent, &TaskProcessors::OvServicesTasks::to_register},
            {TaskProcessors::OvDBTasks::kComponent, &TaskProcessors::OvDBTasks::to_register},
            {TaskProcessors::PluginTasks::kComponent, &TaskProcessors::PluginTasks::to_register},
            {TaskProcessors::ServerProfile::kComponent, &TaskProcessors::ServerProfile::to_register},
            {TaskProcessors::MorrowTasks::kComponent, &TaskProcessors::MorrowTasks::to_register},
            {TaskProcessors::Quillbox::kComponent, &TaskProcessors::Quillbox::to_register},
        };
        for (const auto& [name, to_register] : compiled_in) {
            s->components[name] = to_register;
            LoadModule::register_module(name, [](const std::vector<std::string>&) {});
        }
        return s;
    }();
    return *state;
}

}  // namespace
}  // namespace Orvane
