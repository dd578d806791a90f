// The panel-database plug-in: task processors that bring the panel's derived
// data up to date (FTP password entries, user-data caches, the global cache,
// dedicated addresses, the user-domain maps and the free-address pool). Their
// outside calls go through Actions, whose production form runs the panel's
// maintenance programs (taskqueue/plugins/Scripts.hpp); tests put a recording
// fake in its place.
//
//   Orvane::ServerTasks::queue_task({"OvDBTasks"}, {"updateuserdomains --force"});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "taskqueue/Processor.hpp"

namespace Orvane::TaskProcessors {

class OvDBTasks {
public:
    static constexpr const char* kComponent = "Orvane::TaskProcessors::OvDBTasks";

    // Command names.
    static constexpr const char* kFtpUpdate = "ftpupdate";
    static constexpr const char* kUpdateUserDataCache = "update_userdata_cache";
    static constexpr const char* kBuildGlobalCache = "build_global_cache";
    static constexpr const char* kUpdateDomainIps = "update_domain_ips";
    static constexpr const char* kUpdateUserDomains = "updateuserdomains";
    static constexpr const char* kRebuildIpPool = "rebuildippool";
    // The one argument UpdateUserDomains accepts: rebuild even when the maps
    // look current.
    static constexpr const char* kForceOption = "--force";
    // The exit code of the global-cache builder when its reader went away
    // (SIGPIPE's number over 128): the cache was still written.
    static constexpr int kBuildGlobalCacheBrokenPipe = 141;

    using Callback = std::function<void(const std::string&)>;

    // The outside calls of the processors' work.
    class Actions {
    public:
        virtual ~Actions() = default;
        // Drains the FTP account update queue: one entry a call.
        virtual void harvest_ftp_queue(const Callback& each) = 0;
        virtual void ftp_passwd_remove(const std::string& user, const std::string& domain_ip) = 0;
        virtual void ftp_passwd_create(const std::string& user) = 0;
        // Drains the user-data cache queue: one user name a call.
        virtual void harvest_userdata_cache_queue(const Callback& each) = 0;
        // Rebuilds those users' data caches; throws on failure.
        virtual void update_userdata_cache(const std::vector<std::string>& users) = 0;
        // Updates the dedicated addresses; warns itself and never throws.
        virtual void update_dedicated_ips_and_dependencies_or_warn() = 0;
        virtual void updateuserdomains(const std::vector<std::string>& args) = 0;
        virtual void rebuild_ip_pool() = 0;
        // Runs a command as checked_system does; returns the raw status.
        virtual int checked_system(const TaskQueue::Processor::SystemArgs& args) = 0;
    };
    static void set_actions(std::shared_ptr<Actions> actions);  // nullptr: production
    static Actions& actions();

    static std::vector<TaskQueue::PluginManager::Entry> to_register();

    class FtpUpdate;
    class UpdateUserDataCache;
    class BuildGlobalCache;
    class UpdateDomainIps;
    class UpdateUserDomains;
    class RebuildIpPool;
};

class OvDBTasks::FtpUpdate : public TaskQueue::ChildProcessor {
public:
    bool is_valid_args(const TaskQueue::Task& t) const override { return t.args().empty(); }
    std::vector<std::string> deferral_tags(const TaskQueue::Task&) const override { return {"ftpupdate"}; }
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
};

class OvDBTasks::UpdateUserDataCache : public TaskQueue::ChildProcessor {
public:
    bool overrides(const TaskQueue::Task&, const TaskQueue::Task&) const override { return false; }
    bool is_valid_args(const TaskQueue::Task& t) const override { return t.args().empty(); }
    std::vector<std::string> deferral_tags(const TaskQueue::Task&) const override { return {"userdata_cache"}; }
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
};

class OvDBTasks::BuildGlobalCache : public TaskQueue::ChildProcessor {
public:
    bool is_valid_args(const TaskQueue::Task& t) const override { return t.args().empty(); }
    std::vector<std::string> deferral_tags(const TaskQueue::Task&) const override { return {"global_cache"}; }
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
};

// Its second tag is UpdateUserDomains' own: the addresses feed the maps, so
// deferring the maps defers this too.
class OvDBTasks::UpdateDomainIps : public TaskQueue::ChildProcessor {
public:
    bool is_valid_args(const TaskQueue::Task& t) const override { return t.args().empty(); }
    std::vector<std::string> deferral_tags(const TaskQueue::Task&) const override {
        return {"domain_ips", "userdomains"};
    }
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
};

class OvDBTasks::UpdateUserDomains : public TaskQueue::ChildProcessor {
public:
    bool is_valid_args(const TaskQueue::Task& t) const override;
    std::vector<std::string> deferral_tags(const TaskQueue::Task&) const override { return {"userdomains"}; }
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
};

class OvDBTasks::RebuildIpPool : public TaskQueue::ChildProcessor {
public:
    bool is_valid_args(const TaskQueue::Task& t) const override { return t.args().empty(); }
    std::vector<std::string> deferral_tags(const TaskQueue::Task&) const override { return {"ippool"}; }
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
};

}  // namespace Orvane::TaskProcessors
