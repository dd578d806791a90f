// The one entry through which the system hands work to the panel's
// server-task queue: queue commands at once, or schedule them to become
// ready after a delay.
//
//   Orvane::ServerTasks::schedule_task({"OvServicesTasks"}, "5", {"hupvanterd"});
#pragma once

#include <string>
#include <vector>

namespace Orvane::ServerTasks {

// Schedules each command to become ready `delay` seconds from now. `delay`
// must be a positive whole number of seconds in decimal digits. Returns the
// number of entries scheduled or refused.
size_t schedule_task(const std::vector<std::string>& plugins, const std::string& delay,
                     const std::vector<std::string>& commands);

}  // namespace Orvane::ServerTasks
