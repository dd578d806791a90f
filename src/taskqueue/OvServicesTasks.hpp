// The services plug-in: task processors that start, restart, set up and
// signal the panel's services. Their outside calls (the panel daemon's HUP,
// the FastCGI process manager, service scripts) go through Actions, whose
// production form uses fixed paths and the command runner; tests put a
// recording fake in its place.
//
//   TaskQueue::PluginManager::load_plugin_by_name(OvServicesTasks::kComponent);
//   scheduler.schedule_task(std::string("hupvanterd"), {{"delay_seconds", 5}});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "taskqueue/Processor.hpp"

namespace Orvane::TaskProcessors {

class OvServicesTasks {
public:
    static constexpr const char* kComponent = "Orvane::TaskProcessors::OvServicesTasks";

    // Command names.
    static constexpr const char* kStartVanterd = "startvanterd";
    static constexpr const char* kRestartSrv = "restartsrv";
    static constexpr const char* kSetupService = "setupservice";
    static constexpr const char* kHupVanterd = "hupvanterd";
    // The daemon's own service name, and the one service reloaded through
    // the FastCGI process manager before any restart.
    static constexpr const char* kVanterdService = "vanterd";
    static constexpr const char* kFpmService = "apache_php_fpm";
    // The service restarted gracefully, and its added argument.
    static constexpr const char* kGracefulService = "httpd";
    static constexpr const char* kGracefulArgument = "--graceful";
    // SetupService: the services it sets up, and its disable flag.
    static constexpr const char* kSetupServices[] = {"ftpserver", "mailserver", "nameserver"};
    static constexpr const char* kDisableFlag = "disable";
    static constexpr const char* kDisableArgument = "--disable-others";

    // The outside calls of the processors' work.
    class Actions {
    public:
        virtual ~Actions() = default;
        // Sends the hang-up signal to the panel's web daemon; throws on failure.
        virtual void send_hup_vanterd() = 0;
        // Reloads the FastCGI process manager; throws on failure.
        virtual void fpm_checked_reload() = 0;
        virtual void change_directory(const std::string& dir) = 0;
        // Runs a command as checked_system does; returns the raw status.
        virtual int checked_system(const TaskQueue::Processor::SystemArgs& args) = 0;
    };
    static void set_actions(std::shared_ptr<Actions> actions);  // nullptr: production
    static Actions& actions();

    // Fixed paths (under the product root).
    static std::string restart_script(const std::string& service);
    static std::string setup_script(const std::string& service);
    static std::string start_vanterd_command();
    // The web daemon's program: only a process running it gets the HUP.
    static std::string daemon_program();
    static std::string work_directory();

    static std::vector<TaskQueue::PluginManager::Entry> to_register();

    class StartVanterd;
    class RestartSrv;
    class SetupService;
    class HupVanterd;
};

class OvServicesTasks::StartVanterd : public TaskQueue::ChildProcessor {
public:
    bool overrides(const TaskQueue::Task& n, const TaskQueue::Task& o) const override;
    bool is_valid_args(const TaskQueue::Task& t) const override { return t.args().empty(); }
    std::vector<std::string> deferral_tags(const TaskQueue::Task&) const override { return {"vanterd"}; }
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
};

class OvServicesTasks::RestartSrv : public TaskQueue::ChildProcessor {
public:
    bool overrides(const TaskQueue::Task& n, const TaskQueue::Task& o) const override;
    bool is_valid_args(const TaskQueue::Task& t) const override;
    std::vector<std::string> deferral_tags(const TaskQueue::Task& t) const override;
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
};

class OvServicesTasks::SetupService : public TaskQueue::ChildProcessor {
public:
    bool is_valid_args(const TaskQueue::Task& t) const override;
    std::vector<std::string> deferral_tags(const TaskQueue::Task&) const override { return {"setupservice"}; }
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
};

class OvServicesTasks::HupVanterd : public TaskQueue::ChildProcessor {
public:
    bool is_dupe(const TaskQueue::Task& n, const TaskQueue::Task& o) const override;
    bool overrides(const TaskQueue::Task& n, const TaskQueue::Task& o) const override;
    bool is_valid_args(const TaskQueue::Task& t) const override { return t.args().empty(); }
    std::vector<std::string> deferral_tags(const TaskQueue::Task&) const override { return {"vanterd"}; }
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
};

}  // namespace Orvane::TaskProcessors
