#include "taskqueue/plugins/MorrowTasks.hpp"

#include "taskqueue/plugins/Scripts.hpp"

namespace Orvane::TaskProcessors {
namespace {

class ProductionActions : public MorrowTasks::Actions {
public:
    void promote_staged_config() override { Scripts::run_or_die(Scripts::kMorrowPromote, {}); }
};

}  // namespace

void MorrowTasks::set_actions(std::shared_ptr<Actions> actions) { actions_slot<Actions>() = std::move(actions); }
MorrowTasks::Actions& MorrowTasks::actions() { return actions_or_production<Actions, ProductionActions>(); }

std::vector<TaskQueue::PluginManager::Entry> MorrowTasks::to_register() {
    return {{kUpdateMorrowData, std::make_shared<UpdateMorrowData>()}};
}

void UpdateMorrowData::_do_child_task(const TaskQueue::Task&, LoggerAdapter::Lazy*) {
    MorrowTasks::actions().promote_staged_config();
}

}  // namespace Orvane::TaskProcessors
