// The panel plug-in installer's tasks: install or remove one of the panel's
// known plug-ins, and the automatic install of the site-builder plug-in
// where the server fits it. Their outside calls go through Actions, whose
// production form runs the panel's maintenance programs; tests put a
// recording fake in its place.
//
//   Orvane::ServerTasks::queue_task({"PluginTasks"}, {"install_plugin veyra"});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "taskqueue/Processor.hpp"

namespace Orvane::TaskProcessors {

class PluginTasks {
public:
    static constexpr const char* kComponent = "Orvane::TaskProcessors::PluginTasks";

    // Command names.
    static constexpr const char* kInstall = "install_plugin";
    static constexpr const char* kInstallVeyra = "install_veyra_plugin";
    static constexpr const char* kUninstall = "uninstall_plugin";

    // The plug-in that InstallVeyra installs.
    static constexpr const char* VEYRA_PLUGIN = "veyra";
    // With the plug-in name, the feature flag that keeps the automatic
    // install away.
    static constexpr const char* kNoAutoInstallFlagPrefix = "no_auto_install_";
    // The plug-ins the installer knows: only these names reach it.
    static constexpr const char* kKnownPlugins[] = {"veyra", "quillbox", "morrow", "monitoring_agent"};
    static bool is_known_plugin(const std::string& name);

    // The outside calls of the processors' work.
    class Actions {
    public:
        virtual ~Actions() = default;
        // Throw on failure.
        virtual void install_plugins(const std::string& name) = 0;
        virtual void uninstall_plugins(const std::string& name) = 0;
        virtual bool is_plugin_installed(const std::string& name) = 0;
        virtual bool is_feature_enabled(const std::string& flag) = 0;
        // Whether the web-server role of the server is enabled.
        virtual bool web_server_role_enabled() = 0;
    };
    static void set_actions(std::shared_ptr<Actions> actions);  // nullptr: production
    static Actions& actions();

    static std::vector<TaskQueue::PluginManager::Entry> to_register();

    class Install;
    class InstallVeyra;
    class Uninstall;
};

class PluginTasks::Install : public TaskQueue::ChildProcessor {
public:
    bool is_valid_args(const TaskQueue::Task& t) const override;
    std::vector<std::string> deferral_tags(const TaskQueue::Task&) const override { return {"plugins"}; }
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;

protected:
    // Installs `name`; an error becomes a warning. True either way.
    static bool install(const std::string& name);
};

class PluginTasks::InstallVeyra : public PluginTasks::Install {
public:
    bool is_valid_args(const TaskQueue::Task& t) const override { return t.args().empty(); }
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
    // Whether the automatic install fits this server now.
    static bool is_install_allowed(const std::string& plugin);
};

class PluginTasks::Uninstall : public TaskQueue::ChildProcessor {
public:
    bool is_valid_args(const TaskQueue::Task& t) const override;
    std::vector<std::string> deferral_tags(const TaskQueue::Task&) const override { return {"plugins"}; }
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
};

}  // namespace Orvane::TaskProcessors
