#include "taskqueue/plugins/OvDBTasks.hpp"

#include <algorithm>

#include "core/Logger.hpp"
#include "core/Text.hpp"
#include "taskqueue/plugins/Scripts.hpp"
#include "util/ValidateUsername.hpp"

namespace Orvane::TaskProcessors {
namespace {

using Task = TaskQueue::Task;

void harvest_lines(const std::string& program, const OvDBTasks::Callback& each) {
    for (const auto& line : Scripts::lines(Scripts::run_or_die(program, {"--harvest"}))) each(line);
}

// What the processors call in production: the panel's maintenance programs.
// Values taken from queues go after "--", so that none is read as an option.
class ProductionActions : public OvDBTasks::Actions {
public:
    void harvest_ftp_queue(const OvDBTasks::Callback& each) override { harvest_lines(Scripts::kFtpUpdateQueue, each); }
    void ftp_passwd_remove(const std::string& user, const std::string& domain_ip) override {
        Scripts::run_or_die(Scripts::kFtpPasswd, {"--remove", "--", user, domain_ip});
    }
    void ftp_passwd_create(const std::string& user) override {
        Scripts::run_or_die(Scripts::kFtpPasswd, {"--create", "--", user});
    }
    void harvest_userdata_cache_queue(const OvDBTasks::Callback& each) override {
        harvest_lines(Scripts::kUserdataCacheQueue, each);
    }
    void update_userdata_cache(const std::vector<std::string>& users) override {
        std::vector<std::string> args{"--"};
        args.insert(args.end(), users.begin(), users.end());
        Scripts::run_or_die(Scripts::kUpdateUserdataCache, std::move(args));
    }
    void update_dedicated_ips_and_dependencies_or_warn() override {
        try {
            Scripts::run_or_die(Scripts::kUpdateDedicatedIps, {});
        } catch (const std::exception& e) {
            Debug::log_warn("The dedicated IP addresses could not be updated: " + get_string(e));
        }
    }
    void updateuserdomains(const std::vector<std::string>& args) override {
        Scripts::run_or_die(Scripts::kUpdateUserDomains, args);
    }
    void rebuild_ip_pool() override { Scripts::run_or_die(Scripts::kRebuildIpPool, {}); }
    int checked_system(const TaskQueue::Processor::SystemArgs& args) override { return runner_.checked_system(args); }

private:
    TaskQueue::Processor runner_;
};

}  // namespace

void OvDBTasks::set_actions(std::shared_ptr<Actions> actions) { actions_slot<Actions>() = std::move(actions); }
OvDBTasks::Actions& OvDBTasks::actions() { return actions_or_production<Actions, ProductionActions>(); }

std::vector<TaskQueue::PluginManager::Entry> OvDBTasks::to_register() {
    return {
        {kFtpUpdate, std::make_shared<FtpUpdate>()},
        {kUpdateUserDataCache, std::make_shared<UpdateUserDataCache>()},
        {kBuildGlobalCache, std::make_shared<BuildGlobalCache>()},
        {kUpdateDomainIps, std::make_shared<UpdateDomainIps>()},
        {kUpdateUserDomains, std::make_shared<UpdateUserDomains>()},
        {kRebuildIpPool, std::make_shared<RebuildIpPool>()},
    };
}

// ---- FtpUpdate ----

// An entry is "user<TAB>domain<TAB>domain IP": all three name an account's
// domain entries to remove; a user alone asks for that user's entries to be
// written again.
void OvDBTasks::FtpUpdate::_do_child_task(const Task&, LoggerAdapter::Lazy* logger) {
    try {
        std::vector<std::string> entries;
        actions().harvest_ftp_queue([&](const std::string& entry) { entries.push_back(entry); });
        for (const auto& entry : entries) {
            auto fields = Text::split(entry, '\t', Text::KeepEmpty::Yes);
            fields.resize(std::max<size_t>(fields.size(), 3));
            const std::string &user = fields[0], &domain = fields[1], &domain_ip = fields[2];
            if (!user.empty() && !domain.empty() && !domain_ip.empty())
                actions().ftp_passwd_remove(user, domain_ip);
            else if (!user.empty() && Validate::Username::user_exists(user))
                actions().ftp_passwd_create(user);
        }
    } catch (const std::exception& e) {
        Debug::log_warn("The FTP account updates failed: " + get_string(e));
    }
    const std::string program = Scripts::path(Scripts::kFtpUpdate);
    actions().checked_system({.logger = logger, .cmd = program, .name = Scripts::kFtpUpdate});
}

// ---- UpdateUserDataCache ----

// The queue may fill again while the caches are rebuilt: collect and update
// until a round yields nobody.
void OvDBTasks::UpdateUserDataCache::_do_child_task(const Task&, LoggerAdapter::Lazy*) {
    for (;;) {
        std::vector<std::string> users;
        actions().harvest_userdata_cache_queue([&](const std::string& user) { users.push_back(user); });
        if (users.empty()) return;
        try {
            actions().update_userdata_cache(users);
        } catch (const std::exception& e) {
            Debug::log_warn("The user-data caches of " + Text::join(users, ", ") + " could not be updated: " +
                            get_string(e));
        }
    }
}

// ---- BuildGlobalCache ----

void OvDBTasks::BuildGlobalCache::_do_child_task(const Task&, LoggerAdapter::Lazy*) {
    SafeRun::Object run = SafeRun::Object::run(Scripts::options(Scripts::kBuildGlobalCache, {}));
    if (!run.exec_failed() && run.signal_code().value_or(0) == 0 &&
        run.error_code().value_or(0) == kBuildGlobalCacheBrokenPipe)
        return;
    run.die_if_error();
}

// ---- UpdateDomainIps, UpdateUserDomains, RebuildIpPool ----

void OvDBTasks::UpdateDomainIps::_do_child_task(const Task&, LoggerAdapter::Lazy*) {
    actions().update_dedicated_ips_and_dependencies_or_warn();
}

bool OvDBTasks::UpdateUserDomains::is_valid_args(const Task& t) const {
    return t.args().empty() || (t.args().size() == 1 && t.args()[0] == kForceOption);
}

void OvDBTasks::UpdateUserDomains::_do_child_task(const Task& task, LoggerAdapter::Lazy*) {
    actions().updateuserdomains(task.args());
}

void OvDBTasks::RebuildIpPool::_do_child_task(const Task&, LoggerAdapter::Lazy*) { actions().rebuild_ip_pool(); }

}  // namespace Orvane::TaskProcessors
