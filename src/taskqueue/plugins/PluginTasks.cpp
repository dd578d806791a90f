/*
 * Runs the plug-in installer's tasks by turning them into questions and commands for an Actions
 * object, which in production starts the manage_plugins and server_roles programs. An install or
 * removal takes its name from the task, and is_valid_args admits it only from the known list; the
 * automatic install uses a fixed name and asks is_install_allowed first. Failures of the install
 * or removal itself end as warnings in the log, while an error from the questions before an
 * automatic install leaves the task as an exception.
 */
#include "taskqueue/plugins/PluginTasks.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "config/ConfigFiles.hpp"
#include "config/ServerType.hpp"
#include "core/Logger.hpp"
#include "taskqueue/plugins/Scripts.hpp"
#include "util/FilesystemNodeName.hpp"

namespace Orvane::TaskProcessors {
namespace {

using Task = TaskQueue::Task;

constexpr const char* kWebServerRole = "WebServer";

class ProductionActions : public PluginTasks::Actions {
public:
    void install_plugins(const std::string& name) override { manage("--install", name); }
    void uninstall_plugins(const std::string& name) override { manage("--uninstall", name); }
    bool is_plugin_installed(const std::string& name) override {
        // Exit code 0 gives true and 1 gives false; another outcome throws, so a failing program
        // is not taken for a missing plug-in.
        return Scripts::answers_yes(Scripts::kManagePlugins, {"--is-installed", "--", name});
    }
    // A flag is on while a file of its name exists in the flags directory.
    bool is_feature_enabled(const std::string& flag) override {
        Validate::FilesystemNodeName::validate_or_die(flag);
        const std::string path = ConfigFiles::feature_flags_dir() + "/" + flag;
        struct stat st;
        // lstat does not follow links, so a dangling symbolic link of that name also turns the
        // flag on.
        if (::lstat(path.c_str(), &st) == 0) return true;
        // Only a missing file or directory means off. Another error, such as EACCES, throws, so an
        // unreadable no_auto_install_ flag is not taken as leave to install.
        if (errno == ENOENT || errno == ENOTDIR) return false;
        int e = errno;
        throw PlainError("Could not test the feature flag “" + path + "”: " + std::strerror(e));
    }
    bool web_server_role_enabled() override {
        return Scripts::answers_yes(Scripts::kServerRoles, {"--is-enabled", "--", kWebServerRole});
    }

private:
    static void manage(const char* action, const std::string& name) {
        Scripts::run_or_die(Scripts::kManagePlugins, {action, "--", name});
    }
};

// The plug-in name of an install or removal: one known name, nothing more.
bool one_known_plugin(const Task& t) { return t.args().size() == 1 && PluginTasks::is_known_plugin(t.args()[0]); }

}  // namespace

// A null pointer empties the slot, and the next actions() call then makes a ProductionActions. The
// old object may be destroyed here, so a reference from an earlier actions() call must not be used
// afterwards.
void PluginTasks::set_actions(std::shared_ptr<Actions> actions) { actions_slot<Actions>() = std::move(actions); }
PluginTasks::Actions& PluginTasks::actions() { return actions_or_production<Actions, ProductionActions>(); }

bool PluginTasks::is_known_plugin(const std::string& name) {
    for (const char* known : kKnownPlugins)
        if (name == known) return true;
    return false;
}

std::vector<TaskQueue::PluginManager::Entry> PluginTasks::to_register() {
    return {
        {kInstall, std::make_shared<Install>()},
        {kInstallVeyra, std::make_shared<InstallVeyra>()},
        {kUninstall, std::make_shared<Uninstall>()},
    };
}

// ---- Install ----

bool PluginTasks::Install::is_valid_args(const Task& t) const { return one_known_plugin(t); }

bool PluginTasks::Install::install(const std::string& name) {
    try {
        actions().install_plugins(name);
    } catch (const std::exception& e) {
        Debug::log_warn("The plug-in “" + name + "” could not be installed: " + get_string(e));
    }
    return true;
}

void PluginTasks::Install::_do_child_task(const Task& task, LoggerAdapter::Lazy*) { install(task.args().at(0)); }

// ---- InstallVeyra ----

// Cheapest and most decisive questions first: the flag and the server type
// are files, the role and the installed state ask outside programs.
bool PluginTasks::InstallVeyra::is_install_allowed(const std::string& plugin) {
    auto& a = actions();
    // Evaluation stops at the first false answer: for “veyra” the flag is “no_auto_install_veyra”,
    // and while it is on, neither outside program is started.
    return !a.is_feature_enabled(kNoAutoInstallFlagPrefix + plugin) &&
           Server::Type::get_producttype() == Server::Type::STANDARD && !Server::Type::is_pressduo() &&
           a.web_server_role_enabled() && !a.is_plugin_installed(plugin);
}

void PluginTasks::InstallVeyra::_do_child_task(const Task&, LoggerAdapter::Lazy*) {
    if (!is_install_allowed(VEYRA_PLUGIN)) return;
    Debug::log_info(std::string("Installing the “") + VEYRA_PLUGIN + "” plug-in.");
    install(VEYRA_PLUGIN);
}

// ---- Uninstall ----

bool PluginTasks::Uninstall::is_valid_args(const Task& t) const { return one_known_plugin(t); }

void PluginTasks::Uninstall::_do_child_task(const Task& task, LoggerAdapter::Lazy*) {
    // Read outside the try, so a task without arguments throws std::out_of_range rather than
    // ending as a warning.
    const std::string& name = task.args().at(0);
    try {
        actions().uninstall_plugins(name);
    } catch (const std::exception& e) {
        Debug::log_warn("The plug-in “" + name + "” could not be removed: " + get_string(e));
    }
}

}  // namespace Orvane::TaskProcessors
