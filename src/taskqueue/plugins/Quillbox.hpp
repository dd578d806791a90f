// The WordPress management-tool plug-in: install the tool's instance on an
// account's domain, remove it by domain or by instance id, and clear an
// instance's cache. Every argument is checked at queue time (account name,
// domain, instance id, and a log file only inside the installer's log
// directory) and again before the work uses it. The installer and the
// tool's client go through Actions, whose production forms run the
// installer program and the tool's client; tests put a recording fake in
// their place.
//
//   Orvane::ServerTasks::queue_task({"Quillbox"}, {"quillbox_install_on_domain bob bob.example"});
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "taskqueue/Processor.hpp"

namespace Orvane::TaskProcessors {

class Quillbox {
public:
    static constexpr const char* kComponent = "Orvane::TaskProcessors::Quillbox";

    // Command names.
    static constexpr const char* kInstallOnDomain = "quillbox_install_on_domain";
    static constexpr const char* kRemoveFromDomain = "quillbox_remove_from_domain";
    static constexpr const char* kRemoveInstance = "quillbox_remove_instance";
    static constexpr const char* kClearCache = "quillbox_clear_cache";

    // One installation of the tool for one account, by domain or by instance.
    class Installer {
    public:
        virtual ~Installer() = default;
        // The installer writes its event stream to `fd`, a regular file
        // opened by the caller (`path` names it in messages); the
        // descriptor stays the caller's.
        virtual void sse_log_file(const std::string& path, int fd) = 0;
        virtual bool install_quillbox_instance() = 0;
        // Throws on failure.
        virtual void remove() = 0;
    };

    class Actions {
    public:
        virtual ~Actions() = default;
        // The logger may be absent.
        virtual std::unique_ptr<Installer> installer_for_domain(const std::string& user, const std::string& domain,
                                                                LoggerAdapter::Lazy* logger) = 0;
        virtual std::unique_ptr<Installer> installer_for_instance(const std::string& user, long long instance_id,
                                                                  LoggerAdapter::Lazy* logger) = 0;
        // Clears the cache `type` (empty: the tool's default) of the user's
        // instance; throws on failure.
        virtual void clear_cache(const std::string& user, long long instance_id, const std::string& type) = 0;
    };
    static void set_actions(std::shared_ptr<Actions> actions);  // nullptr: production
    static Actions& actions();

    // Whether a log-file argument names a file directly inside
    // ConfigFiles::quillbox_install_log_dir() (nothing else is written to).
    static bool is_install_log_path(const std::string& path);
    // An instance id as the panel's API accepts one (a positive whole number
    // in decimal digits); nullopt for anything else.
    static std::optional<long long> instance_id(const std::string& text);

    static std::vector<TaskQueue::PluginManager::Entry> to_register();

    class InstallOnDomain;
    class RemoveFromDomain;
    class RemoveInstance;
    class ClearCache;
};

// Arguments: user, domain, and optionally the event-stream log file.
class Quillbox::InstallOnDomain : public TaskQueue::ChildProcessor {
public:
    bool is_valid_args(const TaskQueue::Task& t) const override;
    std::vector<std::string> deferral_tags(const TaskQueue::Task&) const override { return {"quillbox"}; }
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
};

// Arguments: user, domain.
class Quillbox::RemoveFromDomain : public TaskQueue::ChildProcessor {
public:
    bool is_valid_args(const TaskQueue::Task& t) const override;
    std::vector<std::string> deferral_tags(const TaskQueue::Task&) const override { return {"quillbox"}; }
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
};

// Arguments: user, instance id.
class Quillbox::RemoveInstance : public TaskQueue::ChildProcessor {
public:
    bool is_valid_args(const TaskQueue::Task& t) const override;
    std::vector<std::string> deferral_tags(const TaskQueue::Task&) const override { return {"quillbox"}; }
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
};

// Arguments: user, instance id, and optionally the cache type.
class Quillbox::ClearCache : public TaskQueue::ChildProcessor {
public:
    bool is_valid_args(const TaskQueue::Task& t) const override;
    std::vector<std::string> deferral_tags(const TaskQueue::Task&) const override { return {"quillbox"}; }
    void _do_child_task(const TaskQueue::Task& task, LoggerAdapter::Lazy* logger) override;
};

}  // namespace Orvane::TaskProcessors
