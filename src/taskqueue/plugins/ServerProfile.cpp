#include "taskqueue/plugins/ServerProfile.hpp"

#include "config/ServerType.hpp"
#include "core/Logger.hpp"
#include "taskqueue/plugins/Scripts.hpp"

namespace Orvane::TaskProcessors {
namespace {

class ProductionActions : public ServerProfile::Actions {
public:
    std::vector<std::string> get_optional_roles_for_profile(const std::string& type) override {
        return Scripts::lines(Scripts::run_or_die(Scripts::kServerProfile, {"--optional-roles", "--", type}));
    }
    std::string start_profile_activation(const std::string& type, const std::vector<std::string>& roles,
                                         int background) override {
        std::vector<std::string> args{"--activate", type};
        for (const auto& role : roles) args.insert(args.end(), {"--optional-role", role});
        if (background) args.push_back("--background");
        auto out = Scripts::lines(Scripts::run_or_die(Scripts::kServerProfile, std::move(args)));
        if (out.empty()) throw PlainError("The activation of the “" + type + "” profile gave no log identifier.");
        return out.front();
    }
};

}  // namespace

void ServerProfile::set_actions(std::shared_ptr<Actions> actions) { actions_slot<Actions>() = std::move(actions); }
ServerProfile::Actions& ServerProfile::actions() { return actions_or_production<Actions, ProductionActions>(); }

std::vector<TaskQueue::PluginManager::Entry> ServerProfile::to_register() {
    return {{kProfileChanged, std::make_shared<ProfileChanged>()}};
}

void ServerProfile::ProfileChanged::_do_child_task(const TaskQueue::Task&, LoggerAdapter::Lazy*) {
    Debug::log_info("The server profile changed.");
    const std::string type = Server::Type::get_producttype();
    if (type == Server::Type::STANDARD || type == Server::Type::DNSONLY) {
        Debug::log_info("The server profile is “" + type + "”: it has no roles to activate.");
        return;
    }
    std::vector<std::string> roles;
    try {
        roles = actions().get_optional_roles_for_profile(type);
    } catch (const std::exception& e) {
        Debug::log_error("The optional roles of the “" + type + "” profile could not be read: " + get_string(e));
        return;
    }
    const std::string log_id = actions().start_profile_activation(type, roles, 1);
    Debug::log_info("The activation of the “" + type + "” profile started; its log is “" + log_id + "”.");
}

}  // namespace Orvane::TaskProcessors
