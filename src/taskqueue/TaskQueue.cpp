// Contents:
//   1. The guard mix-in
//   2. The processor registry and class-level policies
//   3. Construction and the damaged-file recovery
//   4. The stored form
//   5. Adding and removing
//   6. Looking
//   7. Cleaning, deferrals and waiting for children
//   8. Processing
#include "taskqueue/TaskQueue.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/Regex.hpp"
#include "files/LoadFile.hpp"
#include "core/Text.hpp"
#include "taskqueue/Processor.hpp"
#include "taskqueue/Scheduler.hpp"

namespace Orvane {
namespace {

std::map<std::string, std::shared_ptr<TaskQueue::Processor>>& registry() {
    static std::map<std::string, std::shared_ptr<TaskQueue::Processor>> r;
    return r;
}

bool& queue_policies_set() {
    static bool set = false;
    return set;
}

constexpr const char* kBumpInitial = "";
constexpr const char* kBumpStep = ".";

volatile sig_atomic_t g_task_timed_out = 0;
// When the in-process task that runs now must end; none outside a run.
std::optional<std::chrono::steady_clock::time_point> g_task_deadline;

extern "C" void on_task_alarm(int) { g_task_timed_out = 1; }

// For the duration of one in-process task run: SIGALRM sets a flag (no
// SA_RESTART, so blocking calls return EINTR), and the alarm is armed with
// the task's time-out. The previous handler and the previous alarm's
// remaining time come back on scope exit.
class ScopedTaskAlarm {
public:
    explicit ScopedTaskAlarm(int64_t seconds) : start_(std::chrono::steady_clock::now()) {
        g_task_timed_out = 0;
        g_task_deadline = start_ + std::chrono::seconds(std::max<int64_t>(seconds, 1));
        struct sigaction sa {};
        sa.sa_handler = on_task_alarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGALRM, &sa, &previous_);
        previous_alarm_ = ::alarm(static_cast<unsigned>(std::max<int64_t>(seconds, 1)));
    }
    ~ScopedTaskAlarm() {
        ::alarm(0);
        g_task_timed_out = 0;
        g_task_deadline.reset();
        ::sigaction(SIGALRM, &previous_, nullptr);
        if (previous_alarm_ > 0) {
            auto used = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
            int64_t left = static_cast<int64_t>(previous_alarm_) - used;
            ::alarm(static_cast<unsigned>(std::max<int64_t>(left, 1)));
        }
    }
    ScopedTaskAlarm(const ScopedTaskAlarm&) = delete;
    ScopedTaskAlarm& operator=(const ScopedTaskAlarm&) = delete;

private:
    struct sigaction previous_ {};
    unsigned previous_alarm_ = 0;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

struct TaskQueue::Stored {
    Json map;
};

// ---- 1. The guard mix-in ----

StateFile& TaskQueue::Base::disk_state() const {
    if (!state_) throw PlainError("The object has no state file yet.");
    return *state_;
}

// A load that moved a damaged file aside left no file at the path: a fresh
// one is written at once, under the guard when one is kept, else by a second
// synch (which finds no file and writes one, or loads the one another
// process wrote meanwhile).
TaskQueue::Base::GuardPtr TaskQueue::Base::synch(bool keep) {
    if (!keep) {
        disk_state().synch();
        if (std::exchange(moved_aside_, false)) disk_state().synch();
        return nullptr;
    }
    auto guard = std::make_shared<StateFile::Guard>(disk_state().synch_with_guard());
    if (std::exchange(moved_aside_, false)) guard->update_file();
    return guard;
}

void TaskQueue::Base::drop_changes() {
    if (reload_) reload_();
}

TaskQueue::Base::GuardPtr TaskQueue::Base::do_under_guard(const std::function<void()>& fn) {
    if (guard_) {
        fn();
        return guard_;
    }
    GuardPtr guard = synch(true);
    guard_ = guard;
    try {
        fn();
    } catch (...) {
        guard_.reset();
        drop_changes();  // a failed call's changes must never be written later
        throw;
    }
    guard_.reset();
    return guard;
}

std::shared_ptr<StateFile::Logger> TaskQueue::borrowed_state_logger(LoggerAdapter::Lazy* logger) {
    if (!logger) return nullptr;
    return std::make_shared<StateLogger>(std::shared_ptr<LoggerAdapter::Lazy>(std::shared_ptr<LoggerAdapter::Lazy>(), logger));
}

// ---- 2. Registry and policies ----

namespace {
std::shared_ptr<LoggerAdapter::Lazy>& default_logger_slot() {
    static std::shared_ptr<LoggerAdapter::Lazy> l;
    return l;
}
}  // namespace

std::shared_ptr<LoggerAdapter::Lazy> TaskQueue::default_logger() {
    auto& l = default_logger_slot();
    if (!l) l = std::make_shared<LoggerAdapter::Lazy>(Logger::Options{});
    return l;
}

void TaskQueue::set_default_logger(std::shared_ptr<LoggerAdapter::Lazy> logger) { default_logger_slot() = std::move(logger); }

void TaskQueue::import(const std::vector<std::pair<std::string, std::shared_ptr<LoggerAdapter::Lazy>>>& policies) {
    if (queue_policies_set()) throw PlainError("The task queue's policies are already set.");
    if (policies.empty()) return;
    for (const auto& [name, object] : policies)
        if (name != "logger") throw PlainError("Unknown task queue policy “" + name + "”.");
    for (const auto& [name, object] : policies) {
        if (!object) continue;
        set_default_logger(object);
        StateFile::import({{"logger", std::static_pointer_cast<StateFile::Logger>(std::make_shared<StateLogger>(object))}});
    }
    queue_policies_set() = true;
}

void TaskQueue::register_task_processor(const std::string& command, std::shared_ptr<Processor> processor) {
    if (command.empty()) throw PlainError("A task processor needs a command name.");
    if (!processor) throw PlainError("No task processor given for “" + command + "”.");
    if (registry().count(command)) throw PlainError("A task processor for “" + command + "” is already registered.");
    registry()[command] = std::move(processor);
}

void TaskQueue::register_task_processor(const std::string& command,
                                        std::function<void(const std::vector<std::string>&)> code) {
    if (!code) throw PlainError("No task processor given for “" + command + "”.");
    register_task_processor(command, std::make_shared<Processor::CodeRef>(std::move(code)));
}

void TaskQueue::unregister_task_processor(const std::string& command) {
    if (command.empty()) throw PlainError("unregister_task_processor needs a command name.");
    if (!registry().erase(command)) throw PlainError("No task processor is registered for “" + command + "”.");
}

std::shared_ptr<TaskQueue::Processor> TaskQueue::get_task_processor(const std::string& command) {
    auto it = registry().find(command);
    return it == registry().end() ? nullptr : it->second;
}

std::shared_ptr<TaskQueue::Processor> TaskQueue::get_task_processor(const Task& task) {
    return get_task_processor(task.command());
}

bool TaskQueue::task_timed_out() { return g_task_timed_out != 0; }

void TaskQueue::check_task_timeout() {
    if (g_task_timed_out) throw TaskTimeout();
}

std::optional<double> TaskQueue::task_seconds_left() {
    if (!g_task_deadline) return std::nullopt;
    return std::chrono::duration<double>(*g_task_deadline - std::chrono::steady_clock::now()).count();
}

// ---- 3. Construction ----

bool TaskQueue::is_damaged_file_error(const std::exception& e) {
    std::string text = get_string(e);
    if (text.find("Not a recognized") != std::string::npos || text.find("Invalid version") != std::string::npos)
        return true;
    auto* ex = dynamic_cast<const Exception*>(&e);
    return ex && ex->is_a("Parse");
}

namespace {

// A name for the damaged file: "<file><suffix>" replaces an earlier damaged
// file of that name; when something else (a directory) holds it, the first
// free "<file><suffix>.<n>" is taken, never replacing anything, so that one
// planted entry cannot stop the recovery for good.
std::string rename_aside(const std::string& path, const std::string& aside) {
    if (::rename(path.c_str(), aside.c_str()) == 0) return aside;
    int error = errno;
    std::string tried = aside;
    if (error == EISDIR || error == ENOTEMPTY || error == EEXIST || error == ENOTDIR) {
        for (int n = 1; n <= 1000; ++n) {
            tried = aside + "." + std::to_string(n);
            if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, tried.c_str(), RENAME_NOREPLACE) == 0) return tried;
            error = errno;
            if (error != EEXIST) break;
        }
    }
    throw_exception("IO::RenameError", Json{{"oldpath", path}, {"newpath", tried}, {"error", error}});
}

}  // namespace

// Who races: nobody. The load that found the damage holds the state file's
// lock and its flock, so the bytes that failed are the bytes moved aside:
// they are read once, and no good file another process wrote can be moved
// in their place.
void TaskQueue::Base::move_aside_damaged(const std::exception& error, const char* suffix) {
    StateFile& state = disk_state();
    const std::string& path = state.file_name();
    const std::string error_text = get_string(error);
    const std::string aside = rename_aside(path, path + suffix);
    moved_aside_ = true;
    StateFile::Logger& log = state.get_logger();
    log.warn(error_text);
    log.warn("The state file “" + path + "” was moved aside to “" + aside + "”.");
    log.notify("The state file “" + path + "” could not be loaded: " + error_text + ". The file “" + path +
               "” was moved aside to “" + aside + "”.");
}

TaskQueue::TaskQueue(Options o)
    : queue_name_(o.name), logger_(o.logger), state_logger_(borrowed_state_logger(o.logger)) {
    std::string state_dir = o.state_dir.empty() ? o.cache_dir : o.state_dir;
    if (state_dir.empty()) throw PlainError("The task queue needs a state directory.");
    if (o.name.empty()) throw PlainError("The task queue needs a name.");
    disk_state_file_ = Serializer::filename(state_dir + "/" + o.name);
    open_state(o.state_timeout);

    struct Limit {
        const std::optional<Json>& option;
        int64_t& field;
        const char* name;
    };
    Limit limits[] = {{o.default_task_timeout, default_task_timeout_, "default_task_timeout"},
                      {o.max_task_timeout, max_task_timeout_, "max_task_timeout"},
                      {o.max_in_process, max_in_process_, "max_in_process"},
                      {o.default_child_timeout, default_child_timeout_, "default_child_timeout"}};
    bool any = false;
    for (const auto& l : limits) {
        if (!l.option) continue;
        if (!Task::positive_integer(*l.option)) throw_("Invalid value “" + Text::to_text(*l.option) + "” for " + l.name + ".");
        any = true;
    }
    if (!any) return;
    int changes = 0;
    auto guard = base_.do_under_guard([&] {
        for (auto& l : limits) {
            if (!l.option) continue;
            int64_t v = *Task::positive_integer(*l.option);
            if (v != l.field) {
                l.field = v;
                ++changes;
            }
        }
    });
    if (changes) guard->update_file();
}

TaskQueue::~TaskQueue() = default;

void TaskQueue::open_state(std::optional<double> timeout) {
    disk_state_ = std::make_unique<StateFile>(StateFile::Options{
        .state_file = disk_state_file_, .data_obj = this, .logger = state_logger_, .timeout = timeout, .defer_load = true});
    base_.attach(disk_state_.get(), [this] { reload_from_disk(); });
    base_.synch(false);
}

LoggerAdapter::Lazy& TaskQueue::processor_logger() const { return logger_ ? *logger_ : *default_logger(); }

void TaskQueue::throw_(const std::string& message) {
    if (disk_state_) disk_state_->throw_(message);
    StateFile::process_logger()->throw_(message);
    throw PlainError(message);  // a logger whose throw_ returned
}
void TaskQueue::warn(const std::string& message) {
    if (disk_state_)
        disk_state_->warn(message);
    else
        StateFile::process_logger()->warn(message);
}
void TaskQueue::info(const std::string& message) {
    if (disk_state_) disk_state_->info(message);
}

// ---- 4. The stored form ----

TaskQueue::Stored TaskQueue::parse_stored(std::string_view content) {
    auto items = Serializer::load(content);
    if (!items || items->empty() || !(*items)[0].is_string() || (*items)[0].get<std::string>() != kFileTag)
        throw PlainError("Not a recognized task queue state file.");
    if (items->size() < 2 || !(*items)[1].is_string() || (*items)[1].get<std::string>() != kCacheVersion)
        throw PlainError("Invalid version of the task queue state file.");
    Stored s;
    s.map = items->size() > 2 && (*items)[2].is_object() ? std::move((*items)[2]) : Json::object();
    return s;
}

void TaskQueue::load_from_cache(SafeFile::Handle& handle) {
    try {
        load_text(handle.read_all());
    } catch (const std::exception& e) {
        if (!is_damaged_file_error(e)) throw;
        base_.move_aside_damaged(e, kMovedAsideSuffix);
        load_stored(Stored{Json::object()});
    }
}

// Who races: nobody; the file on disk is always a whole version (it is
// replaced atomically), and this runs under the guard of the failed call.
void TaskQueue::reload_from_disk() {
    auto content = LoadFile::load_if_exists(disk_state_file_);
    if (!content || content->empty()) {
        queue_waiting_.clear();
        processing_list_.clear();
        deferral_queue_.clear();
        defer_obj_ = Json();
        paused_ = false;
        return;
    }
    load_text(*content);
}

void TaskQueue::load_text(std::string_view content) { load_stored(parse_stored(content)); }

void TaskQueue::load_stored(const Stored& s) {
    const Json& m = s.map;
    auto positive = [&](const char* key) -> std::optional<int64_t> {
        auto it = m.find(key);
        if (it == m.end()) return std::nullopt;
        return Task::positive_integer(*it);
    };
    if (auto v = positive("nextid"); v && *v > next_id_) next_id_ = *v;
    if (auto v = positive("def_task_to")) default_task_timeout_ = *v;
    if (auto v = positive("max_task_to")) max_task_timeout_ = *v;
    if (auto v = positive("max_running")) max_in_process_ = *v;
    if (auto v = positive("def_child_to")) default_child_timeout_ = *v;
    auto bump = m.find("_bump_size");
    bump_size_ = (bump != m.end() && bump->is_string()) ? bump->get<std::string>() : std::string(kBumpInitial);
    auto paused = m.find("paused");
    paused_ = paused != m.end() && Text::truthy(*paused);
    auto defer = m.find("defer_obj");
    defer_obj_ = (defer != m.end() && defer->is_object()) ? *defer : Json();
    auto list = [&](const char* key) {
        std::vector<Task> out;
        auto it = m.find(key);
        if (it == m.end() || !it->is_array()) return out;
        for (const Json& e : *it) {
            try {
                if (auto t = Task::reconstitute(e)) out.push_back(std::move(*t));
            } catch (const std::exception&) {
                // A stored task that cannot be rebuilt is dropped.
            }
        }
        return out;
    };
    queue_waiting_ = list("waiting_queue");
    processing_list_ = list("processing_queue");
    deferral_queue_ = list("deferral_queue");
}

void TaskQueue::save_to_cache(SafeFile::Handle& handle) {
    auto stored = [](const std::vector<Task>& tasks) {
        Json a = Json::array();
        for (const auto& t : tasks) a.push_back(t.TO_JSON());
        return a;
    };
    std::string bump = bump_size_.value_or(kBumpInitial) + kBumpStep;
    if (bump.size() > 1024) bump = kBumpInitial;
    Json map = {
        {"nextid", next_id_},
        {"def_task_to", default_task_timeout_},
        {"max_task_to", max_task_timeout_},
        {"max_running", max_in_process_},
        {"def_child_to", default_child_timeout_},
        {"waiting_queue", stored(queue_waiting_)},
        {"processing_queue", stored(processing_list_)},
        {"deferral_queue", stored(deferral_queue_)},
        {"paused", paused_ ? 1 : 0},
        {"defer_obj", defer_obj_.is_object() ? defer_obj_ : Json()},
        {"_bump_size", bump},
    };
    handle.write_all(Serializer::save({kFileTag, kCacheVersion, std::move(map)}));
}

void TaskQueue::pause_processing() {
    auto guard = base_.do_under_guard([&] { paused_ = true; });
    guard->update_file();
}

void TaskQueue::resume_processing() {
    auto guard = base_.do_under_guard([&] { paused_ = false; });
    guard->update_file();
}

bool TaskQueue::is_paused() {
    base_.synch(false);
    return paused_;
}

// ---- 5. Adding and removing ----

bool TaskQueue::add_to_waiting(const Task& task, const Processor& processor) {
    std::erase_if(queue_waiting_, [&](const Task& old) { return processor.overrides(task, old); });
    for (auto it = queue_waiting_.rbegin(); it != queue_waiting_.rend(); ++it)
        if (processor.is_dupe(task, *it)) return false;
    queue_waiting_.push_back(task);
    return true;
}

std::vector<std::optional<std::string>> TaskQueue::queue_tasks(const std::vector<Command>& commands) {
    static const Regex kNonSpace(R"(\S)");
    for (const auto& c : commands)
        if (const auto* line = std::get_if<std::string>(&c); line && !kNonSpace.matches(*line))
            throw_("A queued command may not be empty.");

    std::vector<std::optional<std::string>> results;
    struct Invalid {
        Task task;
        bool has_processor;
    };
    std::vector<Invalid> invalid;
    auto guard = base_.do_under_guard([&] {
        for (const auto& c : commands) {
            std::optional<Task> task;
            if (const auto* t = std::get_if<Task>(&c)) {
                if (t->retries_remaining() == 0) {
                    info("The task “" + t->full_command() + "” has no retries left and is not queued.");
                    continue;
                }
                task = t->mutate({.timeout = default_child_timeout_});
            } else {
                task.emplace(Task::Params{.cmd = std::get<std::string>(c),
                                          .id = next_id_,
                                          .nsid = kNamespace,
                                          .timeout = default_child_timeout_});
                ++next_id_;
            }
            auto processor = get_task_processor(*task);
            if (!processor || !processor->is_valid_args(*task)) {
                invalid.push_back({*task, processor != nullptr});
                continue;
            }
            results.push_back(add_to_waiting(*task, *processor) ? std::optional(task->uuid()) : std::nullopt);
        }
    });
    guard->update_file();
    guard.reset();
    if (!invalid.empty()) throw_invalid(invalid.front().task, invalid.front().has_processor);
    return results;
}

void TaskQueue::throw_invalid(const Task& task, bool has_processor) {
    const std::string message = has_processor
                                    ? "Invalid arguments for the task “" + task.full_command() + "”."
                                    : "No task processor is registered for the command “" + task.command() + "”.";
    // Logged as every other refusal of the queue is, and still thrown as
    // InvalidTask, which callers such as the scheduler tell apart.
    try {
        throw_(message);
    } catch (const InvalidTask&) {
        throw;
    } catch (...) {
    }
    throw InvalidTask(message);
}

// The task is checked before the lock is taken (its identifier does not
// change what a processor accepts), and the file is written only when the
// task joined the waiting list: a duplicate changes nothing.
std::optional<std::string> TaskQueue::queue_task(const Command& command) {
    const std::string* line = std::get_if<std::string>(&command);
    if (line) {
        static const Regex kNonSpace(R"(\S)");
        if (!kNonSpace.matches(*line)) throw_("A queued command may not be empty.");
    } else if (std::get<Task>(command).retries_remaining() == 0) {
        info("The task “" + std::get<Task>(command).full_command() + "” has no retries left and is not queued.");
        return std::nullopt;
    }
    auto make = [&](int64_t id) {
        if (!line) return std::get<Task>(command).mutate({.timeout = default_child_timeout_});
        return Task({.cmd = *line, .id = id, .nsid = kNamespace, .timeout = default_child_timeout_});
    };
    const Task probe = make(next_id_);
    auto processor = get_task_processor(probe);
    if (!processor || !processor->is_valid_args(probe)) throw_invalid(probe, processor != nullptr);

    std::optional<std::string> id;
    auto guard = base_.do_under_guard([&] {
        Task task = make(next_id_);
        if (line) ++next_id_;
        if (add_to_waiting(task, *processor)) id = task.uuid();
    });
    if (id) guard->update_file();
    return id;
}

void TaskQueue::check_uuid(const std::string& uuid, const char* operation) {
    if (!Task::is_valid_taskid(uuid)) throw PlainError(std::string(operation) + ": invalid task identifier “" + uuid + "”.");
}

bool TaskQueue::unqueue_task(const std::string& uuid) {
    check_uuid(uuid, "unqueue_task");
    size_t removed = 0;
    auto guard = base_.do_under_guard(
        [&] { removed = std::erase_if(queue_waiting_, [&](const Task& t) { return t.uuid() == uuid; }); });
    guard->update_file();
    return removed > 0;
}

size_t TaskQueue::delete_all_unprocessed_tasks() {
    size_t count = 0;
    auto guard = base_.do_under_guard([&] {
        count = queue_waiting_.size() + deferral_queue_.size();
        queue_waiting_.clear();
        deferral_queue_.clear();
    });
    guard->update_file();
    return count;
}

// ---- 6. Looking ----

namespace {
bool holds(const std::vector<TaskQueue::Task>& list, const std::string& uuid) {
    return std::any_of(list.begin(), list.end(), [&](const TaskQueue::Task& t) { return t.uuid() == uuid; });
}
}  // namespace

bool TaskQueue::is_task_queued(const std::string& uuid) {
    check_uuid(uuid, "is_task_queued");
    base_.synch(false);
    return holds(queue_waiting_, uuid);
}

bool TaskQueue::is_task_processing(const std::string& uuid) {
    check_uuid(uuid, "is_task_processing");
    base_.synch(false);
    return holds(processing_list_, uuid);
}

bool TaskQueue::is_task_deferred(const std::string& uuid) {
    check_uuid(uuid, "is_task_deferred");
    base_.synch(false);
    return holds(deferral_queue_, uuid);
}

std::optional<TaskQueue::Task> TaskQueue::find_first(const std::function<bool(const Task&)>& match) {
    base_.synch(false);
    for (const auto* list : {&queue_waiting_, &deferral_queue_, &processing_list_})
        for (const auto& t : *list)
            if (match(t)) return t.clone();
    return std::nullopt;
}

std::optional<TaskQueue::Task> TaskQueue::find_task(const std::string& uuid) {
    return find_first([&](const Task& t) { return t.uuid() == uuid; });
}

std::optional<TaskQueue::Task> TaskQueue::find_command(const std::string& name) {
    return find_first([&](const Task& t) { return t.command() == name; });
}

std::vector<TaskQueue::Task> TaskQueue::find_commands(const std::string& name) {
    base_.synch(false);
    std::vector<Task> out;
    for (const auto* list : {&queue_waiting_, &deferral_queue_, &processing_list_})
        for (const auto& t : *list)
            if (t.command() == name) out.push_back(t.clone());
    return out;
}

size_t TaskQueue::how_many_queued() {
    base_.synch(false);
    return queue_waiting_.size();
}
size_t TaskQueue::how_many_deferred() {
    base_.synch(false);
    return deferral_queue_.size();
}
size_t TaskQueue::how_many_in_process() {
    base_.synch(false);
    return processing_list_.size();
}

std::optional<TaskQueue::Task> TaskQueue::peek_next_task() {
    base_.synch(false);
    if (queue_waiting_.empty()) return std::nullopt;
    return queue_waiting_.front().clone();
}

TaskQueue::Snapshot TaskQueue::snapshot_task_lists() {
    base_.synch(false);
    return Snapshot{queue_waiting_, processing_list_, deferral_queue_};
}

bool TaskQueue::has_work_to_do() {
    base_.synch(false);
    clean_completed(nullptr);
    if (paused_) return false;
    return static_cast<int64_t>(processing_list_.size()) < max_in_process_ && !queue_waiting_.empty();
}

// ---- 7. Cleaning, deferrals and waiting ----

bool TaskQueue::remove_finished() {
    size_t before = processing_list_.size();
    std::erase_if(processing_list_, [](const Task& t) {
        if (!t.pid() || *t.pid() <= 0) return true;
        int status = 0;
        return ::waitpid(static_cast<pid_t>(*t.pid()), &status, WNOHANG) != 0;
    });
    return processing_list_.size() != before;
}

void TaskQueue::recompute_deferrals() {
    defer_obj_ = Json::object();
    for (const auto& t : processing_list_)
        if (auto p = get_task_processor(t))
            for (const auto& tag : p->deferral_tags(t)) defer_obj_[tag] = 1;
    std::vector<Task> still;
    for (const auto& t : deferral_queue_) {
        auto p = get_task_processor(t);
        if (p && p->is_task_deferred(t, defer_obj_)) {
            still.push_back(t);
            continue;
        }
        if (p) {
            std::erase_if(queue_waiting_, [&](const Task& old) { return p->overrides(t, old); });
            bool dupe = std::any_of(queue_waiting_.begin(), queue_waiting_.end(),
                                    [&](const Task& old) { return p->is_dupe(t, old); });
            if (dupe) continue;
        }
        queue_waiting_.insert(queue_waiting_.begin(), t);
    }
    deferral_queue_ = std::move(still);
}

void TaskQueue::clean_completed(const Base::GuardPtr& guard) {
    if (processing_list_.empty() && deferral_queue_.empty()) return;
    size_t p0 = processing_list_.size(), d0 = deferral_queue_.size();
    remove_finished();
    recompute_deferrals();
    if (p0 == processing_list_.size() && d0 == deferral_queue_.size()) return;
    if (!guard) {
        auto g = base_.synch(true);
        remove_finished();
        recompute_deferrals();
        g->update_file();
        return;
    }
    guard->update_file();
}

void TaskQueue::wait_for_running(const Base::GuardPtr& guard) {
    clean_completed(guard);
    while (static_cast<int64_t>(processing_list_.size()) >= max_in_process_) {
        pid_t ended = 0;
        int wait_errno = 0;
        guard->call_unlocked([&] {
            int status = 0;
            do {
                ended = ::waitpid(-1, &status, 0);
            } while (ended < 0 && errno == EINTR);
            wait_errno = ended < 0 ? errno : 0;
        });
        if (ended < 1) {
            // No child of ours left: what the list holds is not ours to wait for.
            if (wait_errno == ECHILD) {
                clean_completed(guard);
                if (static_cast<int64_t>(processing_list_.size()) >= max_in_process_) break;
            }
            continue;
        }
        std::erase_if(processing_list_, [&](const Task& t) { return t.pid() && *t.pid() == ended; });
        recompute_deferrals();
        guard->update_file();
    }
    clean_completed(guard);
}

int64_t TaskQueue::task_timeout(const Processor& processor) const {
    int64_t t = processor.get_timeout().value_or(0);
    if (t <= 0) t = default_task_timeout_;
    return std::min(t, max_task_timeout_);
}

// ---- 8. Processing ----

// Lock chart of one call:
//   synch(keep) ─ locked ─ choose a task ─┬─ child processor: fork while locked, write, unlock
//                                         └─ in-process: write, unlock, run, lock, write, unlock
std::optional<bool> TaskQueue::process_next_task() {
    Base::GuardPtr guard = base_.synch(true);
    try {
        wait_for_running(guard);
        if (paused_) return true;

        std::optional<Task> chosen;
        std::shared_ptr<Processor> processor;
        bool moved = false;
        while (!chosen) {
            if (queue_waiting_.empty()) {
                if (moved) guard->update_file();
                return true;
            }
            Task task = queue_waiting_.front();
            queue_waiting_.erase(queue_waiting_.begin());
            moved = true;
            processor = get_task_processor(task);
            if (!processor) {
                warn("No task processor is registered for “" + task.full_command() + "”; the task is dropped.");
                guard->update_file();
                return true;
            }
            if (processor->is_task_deferred(task, defer_obj_)) {
                deferral_queue_.insert(deferral_queue_.begin(), task);
                continue;
            }
            chosen = std::move(task);
        }

        chosen->begin();
        processing_list_.push_back(*chosen);
        if (!defer_obj_.is_object()) defer_obj_ = Json::object();
        const auto tags = processor->deferral_tags(*chosen);
        for (const auto& tag : tags) defer_obj_[tag] = 1;

        std::optional<int64_t> result;
        std::exception_ptr error;
        LoggerAdapter::Lazy* log = &processor_logger();
        if (auto* child = dynamic_cast<ChildProcessor*>(processor.get())) {
            try {
                result = child->process_task(chosen->clone(), log, guard.get());
            } catch (...) {
                error = std::current_exception();
            }
        } else {
            guard->update_file();
            const int64_t timeout = task_timeout(*processor);
            try {
                // The work's own error is kept as it is (the state file would
                // turn it into a plain one); it is looked at below.
                guard->call_unlocked([&] {
                    try {
                        ScopedTaskAlarm alarm(timeout);
                        result = processor->process_task(chosen->clone(), log);
                        if (task_timed_out()) throw TaskTimeout();
                    } catch (...) {
                        error = std::current_exception();
                    }
                });
            } catch (...) {
                error = std::current_exception();
            }
        }

        const std::string uuid = chosen->uuid();
        if (result && *result != 0) {
            for (auto& t : processing_list_)
                if (t.uuid() == uuid) t.set_pid(*result);
        } else {
            std::erase_if(processing_list_, [&](const Task& t) { return t.uuid() == uuid; });
            if (defer_obj_.is_object())
                for (const auto& tag : tags) defer_obj_.erase(tag);
        }
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const TaskTimeout&) {
                // Late is never done: whatever the work returned, the run
                // is reported as timed out.
                result.reset();
                warn("The task “" + chosen->full_command() + "” timed out.");
            } catch (const std::exception& e) {
                base_.drop_changes();
                throw_(get_string(e));
            }
        }
        guard->update_file();
        if (!result) return std::nullopt;
        return *result == 0;
    } catch (...) {
        base_.drop_changes();
        throw;
    }
}

void TaskQueue::finish_all_processing() {
    Base::GuardPtr guard = base_.synch(true);
    while (!processing_list_.empty()) {
        pid_t ended = 0;
        guard->call_unlocked([&] {
            int status = 0;
            do {
                ended = ::waitpid(-1, &status, 0);
            } while (ended < 0 && errno == EINTR);
        });
        if (ended == 0) continue;
        std::erase_if(processing_list_, [&](const Task& t) {
            if (!t.pid() || *t.pid() == ended) return true;
            int status = 0;
            return ::waitpid(static_cast<pid_t>(*t.pid()), &status, WNOHANG) != 0;
        });
        recompute_deferrals();
        guard->update_file();
    }
}

}  // namespace Orvane
