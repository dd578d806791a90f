// The server-profile plug-in: after the server's product type changed, start
// the activation of the new profile with its optional roles. The full panel
// and the DNS-only node have nothing to activate. Profile roles and
// activation go through Actions, whose production form runs the panel's
// profile program; tests put a recording fake in its place.
//
//   Orvane::ServerTasks::queue_task({"ServerProfile"}, {"profile_changed"});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "taskqueue/Processor.hpp"

namespace Orvane::TaskProcessors {

class ServerProfile {
public:
    static constexpr const char* kComponent = "Orvane::TaskProcessors::ServerProfile";
    static constexpr const char* kProfileChanged = "profile_changed";

    class Actions {
    public:
        virtual ~Actions() = default;
        // The optional roles of the profile of `type`; throws on failure.
        virtual std::vector<std::string> get_optional_roles_for_profile(const std::string& type) = 0;
        // Starts the activation in the background (`background` 1) and
        // returns the identifier of its log; throws on failure.
        virtual std::string start_profile_activation(const std::string& type, const std::vector<std::string>& roles,
                                                     int background) = 0;
    };
    static void set_actions(std::shared_ptr<Actions> actions);  // nullptr: production
    static Actions& actions();

    static std::vector<TaskQueue::PluginManager::Entry> to_register();

    class ProfileChanged;
};

class ServerProfile::ProfileChanged : public TaskQueue::ChildProcessor {
public:
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
};

}  // namespace Orvane::TaskProcessors
