#include "taskqueue/ServerTasks.hpp"

#include "core/Exception.hpp"
#include "core/LoadModule.hpp"

namespace Orvane::ServerTasks {

size_t schedule_task(const std::vector<std::string>& plugins, const std::string& delay,
                     const std::vector<std::string>& commands) {
    (void)delay;
    (void)commands;
    // The task queue is not wired in yet: loading the plug-in fails honestly.
    for (const std::string& p : plugins) LoadModule::load_module("Orvane::TaskProcessors::" + p);
    return 0;
}

}  // namespace Orvane::ServerTasks
