#include "taskqueue/ServerTasks.hpp"

#include <algorithm>

#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "files/codec/JSON.hpp"
#include "util/Encoder.hpp"

namespace Orvane::ServerTasks {
namespace {

constexpr const char* kPluginNamespace = "Orvane::TaskProcessors::";

std::shared_ptr<LoggerAdapter::Lazy>& logger() {
    static std::shared_ptr<LoggerAdapter::Lazy> l;
    if (!l) l = std::make_shared<LoggerAdapter::Lazy>(Logger::Options{});
    return l;
}

// Built on first use and kept for the process; neither keeps a lock
// between calls.
TaskQueue::Scheduler::DupeSupport& scheduler() {
    static std::unique_ptr<TaskQueue::Scheduler::DupeSupport> s;
    if (!s)
        s = std::make_unique<TaskQueue::Scheduler::DupeSupport>(
            TaskQueue::Scheduler::Options{.name = kQueueName, .state_dir = queue_dir(), .logger = logger().get()});
    return *s;
}

TaskQueue& queue() {
    static std::unique_ptr<TaskQueue> q;
    if (!q) q = std::make_unique<TaskQueue>(TaskQueue::Options{.name = kQueueName, .state_dir = queue_dir(), .logger = logger().get()});
    return *q;
}

void load_plugins(const std::vector<std::string>& plugins) {
    load_taskqueue_modules();
    auto& path = TaskQueue::PluginManager::search_path();
    const std::string lib = Paths::under(Paths::Root::Product, "lib");
    path.insert(path.begin(), lib);
    struct Restore {
        std::vector<std::string>& path;
        ~Restore() {
            if (!path.empty()) path.erase(path.begin());
        }
    } restore{path};
    for (const auto& p : plugins) {
        std::string component = plugin_component(p);
        if (TaskQueue::PluginManager::get_plugins_hash().count(component)) continue;
        if (!TaskQueue::PluginManager::load_plugin_by_name(component).value_or(false))
            throw PlainError("The task plug-in “" + p + "” (" + component + ") could not be loaded.");
    }
}

}  // namespace

std::string queue_dir() { return TaskQueue::Scheduler::queue_root(); }

std::string plugin_component(const std::string& plugin) {
    if (Text::starts_with(plugin, "Orvane::")) return plugin;
    return kPluginNamespace + plugin;
}

bool load_taskqueue_modules() { return TaskQueue::Loader::load_taskqueue_modules(logger()); }

size_t schedule_task(const std::vector<std::string>& plugins, const std::string& delay,
                     const std::vector<std::string>& commands) {
    // A whole number without a leading zero and in range: "00", "5\n" or an
    // overflowing value would be dropped silently by a later load.
    static const Regex kDelay(R"(\A[1-9][0-9]*\z)");
    if (!kDelay.matches(delay) || !whole_seconds(Json(delay)))
        throw PlainError("The delay must be a positive whole number of seconds, not “" + delay + "”.");
    if (commands.empty()) throw PlainError("schedule_task needs at least one command.");
    std::vector<TaskQueue::Scheduler::Entry> entries;
    for (const auto& c : commands) entries.push_back({c, Json{{"delay_seconds", delay}}});
    return schedule_tasks(plugins, entries);
}

size_t schedule_tasks(const std::vector<std::string>& plugins, const std::vector<TaskQueue::Scheduler::Entry>& entries) {
    load_plugins(plugins);
    auto& s = scheduler();
    std::vector<std::optional<std::string>> results;
    // The guard is dropped when this returns: the lock is never kept
    // between calls.
    s.base().do_under_guard([&] { results = s.schedule_tasks(entries); });
    return static_cast<size_t>(std::count_if(results.begin(), results.end(), [](const auto& r) { return r.has_value(); }));
}

std::vector<std::optional<std::string>> queue_tasks_and_get_ids(const std::vector<std::string>& plugins,
                                                                const std::vector<std::string>& commands) {
    if (commands.empty()) throw PlainError("queue_tasks_and_get_ids needs at least one command.");
    load_plugins(plugins);
    auto& q = queue();
    std::vector<TaskQueue::Command> list(commands.begin(), commands.end());
    std::vector<std::optional<std::string>> ids;
    q.base().do_under_guard([&] { ids = q.queue_tasks(list); });
    return ids;
}

bool queue_task(const std::vector<std::string>& plugins, const std::vector<std::string>& commands) {
    queue_tasks_and_get_ids(plugins, commands);
    return true;
}

std::optional<std::string> queue_single_task_and_get_id(const std::vector<std::string>& plugins,
                                                        const std::string& command) {
    auto ids = queue_tasks_and_get_ids(plugins, {command});
    if (ids.empty()) return std::nullopt;
    return ids.front();
}

std::string encode_param(const Json& value) { return Encoder::URI::uri_encode_str(JSON::Dump(value)); }

}  // namespace Orvane::ServerTasks
