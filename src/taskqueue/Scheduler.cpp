// Contents:
//   1. Construction, tokens and the damaged-file recovery
//   2. The stored form
//   3. Scheduling
//   4. Moving due tasks into a queue
//   5. Reading and removing
#include "taskqueue/Scheduler.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/Paths.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "files/LoadFile.hpp"

namespace Orvane {
namespace {

int64_t now_seconds() { return static_cast<int64_t>(::time(nullptr)); }

bool& policies_set() {
    static bool set = false;
    return set;
}

// State directories of the schedulers this process built (resolved).
std::set<std::string>& known_dirs() {
    static std::set<std::string> dirs;
    return dirs;
}

std::optional<std::string> resolved(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

}  // namespace

std::string TaskQueue::Scheduler::queue_root() { return Paths::under(Paths::Root::Var, "taskqueue"); }

bool TaskQueue::Scheduler::policies_are_set() { return policies_set(); }

bool TaskQueue::Scheduler::import(
    const std::vector<std::pair<std::string, std::shared_ptr<LoggerAdapter::Lazy>>>& policies) {
    if (policies_set()) throw PlainError("The scheduler's policies are already set.");
    if (policies.empty()) return true;
    for (const auto& [name, object] : policies)
        if (name != "logger") throw PlainError("Unknown scheduler policy “" + name + "”.");
    for (const auto& [name, object] : policies) {
        if (!object) continue;
        TaskQueue::set_default_logger(object);
        StateFile::import({{"logger", std::static_pointer_cast<StateFile::Logger>(std::make_shared<StateLogger>(object))}});
    }
    policies_set() = true;
    return true;
}

// ---- 1. Construction ----

TaskQueue::Scheduler::Scheduler(Options o) : state_logger_(TaskQueue::borrowed_state_logger(o.logger)) {
    if (!o.token.empty()) {
        auto fields = Text::split(o.token, kTokenSeparator, Text::KeepEmpty::Yes);
        if (fields.size() < 3 || fields[0].empty() || fields[1].empty() || fields[2].empty())
            throw_("Bad scheduler token “" + o.token + "”.");
        if (fields.size() > 3) fields.resize(3);
        if (fields[0] != kTokenVersion) throw_("Bad scheduler token version in “" + o.token + "”.");
        static const Regex kName(R"(\A[\w.\-]+\z)");
        const std::string& name = fields[1];
        const std::string& file = fields[2];
        if (!kName.matches(name) || name == "." || name == "..") throw_("Bad scheduler name in token “" + o.token + "”.");
        // The token must name this scheduler's own file in a queue
        // directory: never a path with "..", a symbolic link or another
        // directory, or a child could be made to rewrite any file as root.
        const std::string leaf = "/" + Serializer::filename(name + kFileSuffix);
        if (!Text::ends_with(file, leaf)) throw_("The scheduler token names a foreign file “" + file + "”.");
        const std::string dir = file.substr(0, file.size() - leaf.size());
        auto real_dir = resolved(dir);
        bool trusted = false;
        if (real_dir && *real_dir == dir) {
            auto root = resolved(queue_root());
            trusted = (root && *root == dir) || known_dirs().count(dir) > 0;
        }
        struct stat st;
        if (trusted && ::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) trusted = false;
        if (!trusted) throw_("The scheduler token names a file outside the queue directory: “" + file + "”.");
        scheduler_name_ = name;
        disk_state_file_ = file;
        token_file_ = file;
    } else {
        std::string state_dir = o.state_dir.empty() ? o.cache_dir : o.state_dir;
        if (state_dir.empty()) throw_("The scheduler needs a state directory.");
        if (o.name.empty()) throw_("The scheduler needs a name.");
        scheduler_name_ = o.name;
        disk_state_file_ = Serializer::filename(state_dir + "/" + o.name + kFileSuffix);
    }
    std::optional<double> timeout = o.cache_timeout;
    if (o.state_timeout) timeout = o.state_timeout;
    open_state(timeout);
    if (o.token.empty()) {
        const size_t slash = disk_state_file_.rfind('/');
        token_file_ = disk_state_file_;
        if (auto r = resolved(disk_state_file_.substr(0, slash))) {
            known_dirs().insert(*r);
            token_file_ = *r + disk_state_file_.substr(slash);
        }
    }
}

TaskQueue::Scheduler::~Scheduler() = default;

// Nothing is locked or read here: the first guard loads, so that a run
// that builds a scheduler and schedules one task takes the lock once.
void TaskQueue::Scheduler::open_state(std::optional<double> timeout) {
    disk_state_ = std::make_unique<StateFile>(StateFile::Options{
        .state_file = disk_state_file_, .data_obj = this, .logger = state_logger_, .timeout = timeout, .defer_load = true});
    base_.attach(disk_state_.get(), [this] { reload_from_disk(); });
}

void TaskQueue::Scheduler::throw_(const std::string& message) {
    if (disk_state_) disk_state_->throw_(message);
    StateFile::process_logger()->throw_(message);
    throw PlainError(message);  // a logger whose throw_ returned
}
void TaskQueue::Scheduler::warn(const std::string& message) {
    if (disk_state_)
        disk_state_->warn(message);
    else
        StateFile::process_logger()->warn(message);
}
void TaskQueue::Scheduler::info(const std::string& message) {
    if (disk_state_) disk_state_->info(message);
}

std::string TaskQueue::Scheduler::get_token() const {
    return std::string(kTokenVersion) + kTokenSeparator + scheduler_name_ + kTokenSeparator + token_file_;
}

Json TaskQueue::Scheduler::TO_JSON() const {
    Json items = Json::array();
    for (const auto& i : time_queue_) items.push_back(Json{{"time", i.time}, {"task", i.task.TO_JSON()}});
    return Json{{"scheduler_name", scheduler_name_},
                {"disk_state_file", disk_state_file_},
                {"next_id", next_id_},
                {"time_queue", std::move(items)}};
}

// ---- 2. The stored form ----

TaskQueue::Scheduler::Stored TaskQueue::Scheduler::parse_stored(std::string_view content) {
    auto items = Serializer::load(content);
    if (!items || items->empty() || !(*items)[0].is_string() || (*items)[0].get<std::string>() != kFileTag)
        throw PlainError("Not a recognized scheduler state file.");
    if (items->size() < 2 || !(*items)[1].is_string() || (*items)[1].get<std::string>() != kCacheVersion)
        throw PlainError("Invalid version of the scheduler state file.");
    Stored out;
    const Json map = items->size() > 2 && (*items)[2].is_object() ? std::move((*items)[2]) : Json::object();
    if (auto it = map.find("nextid"); it != map.end()) {
        if (auto v = whole_seconds(*it)) out.next_id = *v;  // a whole number in range
    }
    auto wq = map.find("waiting_queue");
    if (wq == map.end() || !wq->is_array()) return out;
    static const Regex kTime(R"(\A[0-9]+\z)");
    for (const Json& item : *wq) {
        if (!item.is_object() || !item.contains("task") || !item.contains("time")) continue;
        const Json& t = item["time"];
        std::optional<int64_t> time;
        if (t.is_string() && kTime.matches(t.get_ref<const std::string&>()) && t.get_ref<const std::string&>().size() < 16)
            time = whole_seconds(Json(std::stoll(t.get<std::string>())));
        else if (t.is_number_integer())
            time = whole_seconds(t);
        if (!time) continue;
        try {
            auto task = Task::reconstitute(item["task"]);
            if (task) out.items.push_back(Item{*time, std::move(*task)});
        } catch (const std::exception&) {
            // A stored task that cannot be rebuilt is dropped.
        }
    }
    return out;
}

void TaskQueue::Scheduler::load_from_cache(SafeFile::Handle& handle) {
    Stored s;
    try {
        s = parse_stored(handle.read_all());
    } catch (const std::exception& e) {
        if (!is_damaged_file_error(e)) throw;
        base_.move_aside_damaged(e, kMovedAsideSuffix);
    }
    if (s.next_id > next_id_) next_id_ = s.next_id;
    time_queue_ = std::move(s.items);
}

// Under the guard of the call that failed: the file is always a whole
// version, so what it holds is what the object held before the call.
void TaskQueue::Scheduler::reload_from_disk() {
    auto content = LoadFile::load_if_exists(disk_state_file_);
    if (!content || content->empty()) {
        time_queue_.clear();
        return;
    }
    Stored s = parse_stored(*content);
    if (s.next_id > next_id_) next_id_ = s.next_id;
    time_queue_ = std::move(s.items);
}

void TaskQueue::Scheduler::save_to_cache(SafeFile::Handle& handle) {
    Json items = Json::array();
    for (const auto& i : time_queue_) items.push_back(Json{{"time", i.time}, {"task", i.task.TO_JSON()}});
    handle.write_all(
        Serializer::save({kFileTag, kCacheVersion, Json{{"nextid", next_id_}, {"waiting_queue", std::move(items)}}}));
}

// ---- 3. Scheduling ----

std::optional<std::string> TaskQueue::Scheduler::schedule_task(const Command& command, const Json& args) {
    return schedule_tasks({Entry{command, args}}).at(0);
}

// Who races: every process that schedules into the same file. Each entry is
// created and inserted under the guard, after the guard's synch has read
// what the others wrote, so ids are never handed out twice and no entry of
// another process is lost. When a call fails, do_under_guard drops what it
// changed in memory.
std::vector<std::optional<std::string>> TaskQueue::Scheduler::schedule_tasks(const std::vector<Entry>& entries) {
    const int64_t now = now_seconds();
    std::vector<std::optional<std::string>> results;
    results.reserve(entries.size());
    // The file is written only when the schedule changed: a refused
    // duplicate's id was never handed out, so its next_id need not be kept.
    if (schedules_under_one_lock()) {
        bool changed = false;
        auto guard = base_.do_under_guard([&] {
            changed_ = false;
            for (const auto& e : entries) results.push_back(schedule_one(e, now));
            changed = changed_;
        });
        if (changed) guard->update_file();
        return results;
    }
    for (const auto& e : entries) {
        std::optional<std::string> r;
        bool changed = false;
        auto guard = base_.do_under_guard([&] {
            changed_ = false;
            r = schedule_one(e, now);
            changed = changed_;
        });
        if (changed) guard->update_file();
        results.push_back(std::move(r));
    }
    return results;
}

std::optional<std::string> TaskQueue::Scheduler::schedule_one(const Entry& entry, int64_t now) {
    const auto& [command, args] = entry;
    if (!args.is_object()) throw_("The scheduling arguments must be a map.");
    int64_t due = now;
    if (auto it = args.find("delay_seconds"); it != args.end() && !it->is_null()) {
        auto d = whole_seconds(*it);
        if (!d) throw_("Invalid delay_seconds “" + Text::to_text(*it) + "”: a whole number of seconds is required.");
        due = now + *d;
    }
    if (auto it = args.find("at_time"); it != args.end() && !it->is_null()) {
        auto t = whole_seconds(*it);
        if (!t) throw_("Invalid at_time “" + Text::to_text(*it) + "”: a whole number of seconds is required.");
        due = *t;
    }
    if (due > kMaxSeconds) throw_("The scheduled time is out of range.");

    if (const Task* task = std::get_if<Task>(&command)) {
        if (task->retries_remaining() == 0) {
            info("The task “" + task->full_command() + "” has no retries left and is not rescheduled.");
            return std::nullopt;
        }
        return _schedule_the_task_under_lock(due, *task);
    }
    const std::string& line = std::get<std::string>(command);
    static const Regex kNonSpace(R"(\S)");
    if (!kNonSpace.matches(line)) throw_("A scheduled command may not be empty.");

    Task::Params params{.cmd = line, .id = next_id_, .nsid = kNamespace};
    if (auto it = args.find("attempts"); it != args.end() && !it->is_null()) {
        static const Regex kInt(R"(\A-?\d+\z)");
        int64_t attempts = 0;
        if (it->is_number_integer())
            attempts = it->get<int64_t>();
        else if (it->is_string() && kInt.matches(it->get_ref<const std::string&>()))
            attempts = std::strtoll(it->get<std::string>().c_str(), nullptr, 10);
        else
            throw_("Invalid attempts “" + Text::to_text(*it) + "”.");
        if (attempts <= 0) return std::nullopt;
        params.retries = attempts;
        params.userdata = Json{{ChildProcessor::kTokenKey, get_token()}};
    }
    Task task(params);
    ++next_id_;
    return _schedule_the_task_under_lock(due, task);
}

void TaskQueue::Scheduler::insert_item(int64_t time, const Task& task) {
    // After every item of the same time: upper_bound keeps insertion order.
    auto pos = std::upper_bound(time_queue_.begin(), time_queue_.end(), time,
                                [](int64_t t, const Item& i) { return t < i.time; });
    time_queue_.insert(pos, Item{time, task});
    changed_ = true;
}

void TaskQueue::Scheduler::erase_items(const std::function<bool(const Item&)>& match) {
    if (std::erase_if(time_queue_, match) > 0) changed_ = true;
}

std::optional<std::string> TaskQueue::Scheduler::_schedule_the_task_under_lock(int64_t time, const Task& task) {
    insert_item(time, task);
    return task.uuid();
}

std::optional<std::string> TaskQueue::Scheduler::DupeSupport::_schedule_the_task_under_lock(int64_t time,
                                                                                            const Task& task) {
    auto processor = TaskQueue::get_task_processor(task);
    if (!processor) throw InvalidTask("No task processor is registered for “" + task.full_command() + "”.");
    erase_items([&](const Item& i) { return processor->overrides(task, i.task); });
    for (auto it = time_queue_.rbegin(); it != time_queue_.rend(); ++it)
        if (processor->is_dupe(task, it->task)) return std::nullopt;
    insert_item(time, task);
    return task.uuid();
}

// ---- 4. Moving due tasks into a queue ----

// Who races: other consumers and every scheduling process. Nothing is
// locked until an item is due; then the list is re-read under the guard
// before anything moves. An item leaves the list only after the queue took
// it, so a failure keeps it and everything behind it; a task the queue can
// never take is dropped with a warning instead of blocking the rest.
size_t TaskQueue::Scheduler::process_ready_tasks(TaskQueue& queue) {
    base_.synch(false);
    const int64_t now = now_seconds();
    size_t count = 0;
    bool changed = false;
    Base::GuardPtr guard;
    std::exception_ptr error;
    try {
        while (!time_queue_.empty()) {
            if (now < time_queue_.front().time) break;
            if (!guard) {
                guard = base_.synch(true);
                continue;
            }
            try {
                queue.queue_task(time_queue_.front().task);
            } catch (const InvalidTask& e) {
                warn("Dropping the scheduled task “" + time_queue_.front().task.full_command() +
                     "”, which the queue refuses: " + e.what());
                time_queue_.erase(time_queue_.begin());
                changed = true;
                continue;
            }
            ++count;
            time_queue_.erase(time_queue_.begin());
            changed = true;
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (changed && guard) guard->update_file();
    if (error) {
        guard.reset();
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            throw_(get_string(e));
        }
    }
    return count;
}

std::vector<std::string> TaskQueue::Scheduler::flush_all_tasks(TaskQueue& queue) {
    auto guard = base_.synch(true);
    std::vector<std::string> ids;
    bool changed = false;
    std::exception_ptr error;
    try {
        while (!time_queue_.empty()) {
            std::optional<std::string> id;
            try {
                id = queue.queue_task(time_queue_.front().task);
            } catch (const InvalidTask& e) {
                warn("Dropping the scheduled task “" + time_queue_.front().task.full_command() +
                     "”, which the queue refuses: " + e.what());
            }
            if (id) ids.push_back(*id);
            time_queue_.erase(time_queue_.begin());
            changed = true;
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (changed) guard->update_file();
    if (error) {
        guard.reset();
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            throw_(get_string(e));
        }
    }
    return ids;
}

// ---- 5. Reading and removing ----

void TaskQueue::Scheduler::check_uuid(const std::string& uuid) {
    if (!Task::is_valid_taskid(uuid)) throw PlainError("Invalid task identifier “" + uuid + "”.");
}

bool TaskQueue::Scheduler::unschedule_task(const std::string& uuid) {
    check_uuid(uuid);
    size_t removed = 0;
    auto guard = base_.do_under_guard(
        [&] { removed = std::erase_if(time_queue_, [&](const Item& i) { return i.task.uuid() == uuid; }); });
    guard->update_file();
    return removed > 0;
}

size_t TaskQueue::Scheduler::delete_all_tasks() {
    size_t count = 0;
    auto guard = base_.do_under_guard([&] {
        count = time_queue_.size();
        time_queue_.clear();
    });
    if (count) guard->update_file();
    return count;
}

bool TaskQueue::Scheduler::is_task_scheduled(const std::string& uuid) { return when_is_task_scheduled(uuid).has_value(); }

std::optional<int64_t> TaskQueue::Scheduler::when_is_task_scheduled(const std::string& uuid) {
    check_uuid(uuid);
    base_.synch(false);
    for (const auto& i : time_queue_)
        if (i.task.uuid() == uuid) return i.time;
    return std::nullopt;
}

size_t TaskQueue::Scheduler::how_many_scheduled() {
    base_.synch(false);
    return time_queue_.size();
}

std::optional<TaskQueue::Task> TaskQueue::Scheduler::peek_next_task() {
    base_.synch(false);
    if (time_queue_.empty()) return std::nullopt;
    return time_queue_.front().task.clone();
}

std::optional<int64_t> TaskQueue::Scheduler::seconds_until_next_task() {
    base_.synch(false);
    if (time_queue_.empty()) return std::nullopt;
    return time_queue_.front().time - now_seconds();
}

std::vector<TaskQueue::Scheduler::Item> TaskQueue::Scheduler::snapshot_task_schedule() {
    base_.synch(false);
    std::vector<Item> out;
    out.reserve(time_queue_.size());
    for (const auto& i : time_queue_) out.push_back(Item{i.time, i.task.clone()});
    return out;
}

}  // namespace Orvane
