// The one entry through which the system hands work to the panel's
// server-task queue: queue commands at once, or schedule them to become
// ready after a delay. The named task-processor plug-ins are loaded first.
//
//   Orvane::ServerTasks::schedule_task({"OvServicesTasks"}, "5", {"hupvanterd"});
//
// Each call takes the state file's lock and releases it before it returns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Json.hpp"
#include "taskqueue/Scheduler.hpp"

namespace Orvane::ServerTasks {

// The server-task queue: its name and directory (under the panel's state
// tree). The scheduler's file is the queue name with the scheduler's suffix.
inline constexpr const char* kQueueName = "servertasks";
std::string queue_dir();

// Schedules each command to become ready `delay` seconds from now. `delay`
// is a positive whole number of seconds in decimal digits without a leading
// zero. Returns the number of entries scheduled.
size_t schedule_task(const std::vector<std::string>& plugins, const std::string& delay,
                     const std::vector<std::string>& commands);
// Each entry a command (or task) and the scheduler's arguments map.
size_t schedule_tasks(const std::vector<std::string>& plugins, const std::vector<TaskQueue::Scheduler::Entry>& entries);

bool queue_task(const std::vector<std::string>& plugins, const std::vector<std::string>& commands);
std::optional<std::string> queue_single_task_and_get_id(const std::vector<std::string>& plugins,
                                                        const std::string& command);
std::vector<std::optional<std::string>> queue_tasks_and_get_ids(const std::vector<std::string>& plugins,
                                                                const std::vector<std::string>& commands);

// One word of a command line that carries any value.
std::string encode_param(const Json& value);

bool load_taskqueue_modules();

// The component name of a plug-in name ("OvServicesTasks" ->
// "Orvane::TaskProcessors::OvServicesTasks"; full names stay).
std::string plugin_component(const std::string& plugin);

}  // namespace Orvane::ServerTasks
