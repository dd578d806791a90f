// The feature-service plug-in: make the staged configuration of the feature
// service the active one. The promotion goes through Actions, whose
// production form runs the panel's promotion program; tests put a recording
// fake in its place.
//
//   Orvane::ServerTasks::queue_task({"MorrowTasks"}, {"update_morrow_data"});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "taskqueue/Processor.hpp"

namespace Orvane::TaskProcessors {

class MorrowTasks {
public:
    static constexpr const char* kComponent = "Orvane::TaskProcessors::MorrowTasks";
    static constexpr const char* kUpdateMorrowData = "update_morrow_data";

    class Actions {
    public:
        virtual ~Actions() = default;
        // Throws on failure.
        virtual void promote_staged_config() = 0;
    };
    static void set_actions(std::shared_ptr<Actions> actions);  // nullptr: production
    static Actions& actions();

    static std::vector<TaskQueue::PluginManager::Entry> to_register();
};

class UpdateMorrowData : public TaskQueue::ChildProcessor {
public:
    bool is_valid_args(const TaskQueue::Task& t) const override { return t.args().empty(); }
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
};

}  // namespace Orvane::TaskProcessors
