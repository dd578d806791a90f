/*
 * Installs or removes the management tool for an account, or clears the cache of one instance. The
 * tasks repeat their is_valid_args before reading an argument, then get the work from actions(): a
 * fresh Installer for a domain or an instance, or a direct clear_cache call. In production the
 * installer runs the quillbox_install program through Scripts, and the cache is cleared through
 * Binaries::Quillbox. For an install with a log file, the task opens the file, hands the
 * descriptor to the installer before starting it and keeps it open until the run ends. Failures
 * leave the tasks as exceptions.
 */
#include "taskqueue/plugins/Quillbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/ConfigFiles.hpp"
#include "core/Logger.hpp"
#include "files/Open.hpp"
#include "files/TrustedPath.hpp"
#include "files/UniqueFd.hpp"
#include "taskqueue/plugins/Scripts.hpp"
#include "util/FilesystemNodeName.hpp"
#include "util/ValidateDomain.hpp"
#include "util/ValidateUsername.hpp"
#include "wptool/Quillbox.hpp"
#include "wptool/QuillboxValidation.hpp"

namespace Orvane::TaskProcessors {
namespace {

using Task = TaskQueue::Task;

// The installer program for one account's domain or instance; its event
// stream goes to the log file when one is set, else it is captured for the
// error message.
class ProductionInstaller : public Quillbox::Installer {
public:
    ProductionInstaller(std::vector<std::string> target, LoggerAdapter::Lazy* logger)
        : target_(std::move(target)), logger_(logger) {}
    // Only stores the descriptor. It must be set before the install or removal starts, because
    // options() reads it then, and the caller must keep it open until the run is over.
    void sse_log_file(const std::string&, int fd) override { log_fd_ = fd; }
    bool install_quillbox_instance() override {
        try {
            Scripts::check(SafeRun::Object::run(options("--install")), log_fd_ < 0);
            return true;
        } catch (const std::exception& e) {
            // The reason is logged here because the caller only gets false; InstallOnDomain then
            // throws a shorter error without it.
            const std::string why = "The installation of the management tool failed: " + get_string(e);
            if (logger_)
                logger_->warn(why);
            else
                Debug::log_warn(why);
            return false;
        }
    }
    void remove() override { Scripts::check(SafeRun::Object::run(options("--remove")), log_fd_ < 0); }

private:
    // Puts the action ahead of the target, for example “--install --user bob --domain
    // bob.example”. With a log descriptor set, standard output goes there and standard error joins
    // it, so check() is told that there is no captured error text to quote.
    SafeRun::Options options(const char* action) const {
        std::vector<std::string> args{action};
        args.insert(args.end(), target_.begin(), target_.end());
        SafeRun::Options o = Scripts::options(Scripts::kQuillboxInstall, std::move(args));
        if (log_fd_ >= 0) {
            o.stdout = SafeRun::Output::fd(log_fd_);
            o.stderr = SafeRun::Output::merge();
        }
        return o;
    }
    std::vector<std::string> target_;
    // May be null, and is not owned: it has to outlive the installer.
    LoggerAdapter::Lazy* logger_;
    // Not owned either; -1 stands for no log file, as real descriptors start at 0.
    int log_fd_ = -1;
};

class ProductionActions : public Quillbox::Actions {
public:
    std::unique_ptr<Quillbox::Installer> installer_for_domain(const std::string& user, const std::string& domain,
                                                              LoggerAdapter::Lazy* logger) override {
        return std::make_unique<ProductionInstaller>(std::vector<std::string>{"--user", user, "--domain", domain},
                                                     logger);
    }
    std::unique_ptr<Quillbox::Installer> installer_for_instance(const std::string& user, long long instance_id,
                                                                LoggerAdapter::Lazy* logger) override {
        return std::make_unique<ProductionInstaller>(
            std::vector<std::string>{"--user", user, "--instance-id", std::to_string(instance_id)}, logger);
    }
    // The tool runs as the account that owns the instance, never as root.
    void clear_cache(const std::string& user, long long instance_id, const std::string& type) override {
        Binaries::Quillbox tool({.user = user});
        auto reply = tool.clear_cache(static_cast<std::int64_t>(instance_id), type);
        // A failed clear comes back as a reply, so it is turned into an exception here; otherwise
        // the task would end as if it had worked.
        if (!reply.is_success())
            throw PlainError("The cache of the management tool's instance " + std::to_string(instance_id) + " of “" +
                             user + "” could not be cleared: " + reply.cli_msg());
    }
};

bool valid_user(const std::string& user) { return Validate::Username::is_valid(user); }
bool valid_domain(const std::string& domain) { return Validate::Domain::Tiny::validdomainname(domain, true).ok; }

// The checks of is_valid_args once more where the work starts: a task that
// reached the queue by another road never hands an action a bad value.
void check(bool ok, const Task& task) {
    if (!ok) throw PlainError("Invalid arguments for the task “" + task.full_command() + "”.");
}

// Opens the installer's log file for appending, only directly inside its
// directory and never through a link, nor a FIFO or device planted there.
UniqueFd open_install_log(const std::string& path) {
    const std::string dir = ConfigFiles::quillbox_install_log_dir();
    // An existing name is accepted, but EEXIST does not say that it is a directory; as root,
    // check_trusted_directory examines it before a file is opened in it.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        int e = errno;
        throw PlainError("Could not create the installer's log directory “" + dir + "”: " + std::strerror(e));
    }
    if (::geteuid() == 0) TrustedPath::check_trusted_directory(dir, 0);
    // O_APPEND keeps what earlier runs wrote, and 0600 applies only when the file is created.
    // O_NOFOLLOW refuses a link in the last path component only, so the directory needs its own
    // check above.
    UniqueFd fd = FileUtils::Open::open_regular(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    if (!fd) {
        int e = errno;
        throw PlainError("Could not open the installer's log file “" + path + "”: " + std::strerror(e));
    }
    return fd;
}

}  // namespace

void Quillbox::set_actions(std::shared_ptr<Actions> actions) { actions_slot<Actions>() = std::move(actions); }
Quillbox::Actions& Quillbox::actions() { return actions_or_production<Actions, ProductionActions>(); }

bool Quillbox::is_install_log_path(const std::string& path) {
    // The slash matters: without it a sibling file “/d/logs-old” would match the directory
    // “/d/logs” and leave “-old” as the name. The size test rejects the bare “/d/logs/”, and what
    // remains, “a.log” in “/d/logs/a.log”, must be a valid node name.
    const std::string dir = ConfigFiles::quillbox_install_log_dir() + "/";
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           Validate::FilesystemNodeName::is_valid(std::string_view(path).substr(dir.size()));
}

std::optional<long long> Quillbox::instance_id(const std::string& text) {
    try {
        return APICommon::Pressduo::validate_instance_id(std::string_view(text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<TaskQueue::PluginManager::Entry> Quillbox::to_register() {
    return {
        {kInstallOnDomain, std::make_shared<InstallOnDomain>()},
        {kRemoveFromDomain, std::make_shared<RemoveFromDomain>()},
        {kRemoveInstance, std::make_shared<RemoveInstance>()},
        {kClearCache, std::make_shared<ClearCache>()},
    };
}

// ---- InstallOnDomain ----

bool Quillbox::InstallOnDomain::is_valid_args(const Task& t) const {
    const auto& a = t.args();
    if (a.size() < 2 || a.size() > 3 || !valid_user(a[0]) || !valid_domain(a[1])) return false;
    // An empty third argument counts as no log file, just as in _do_child_task.
    return a.size() == 2 || a[2].empty() || is_install_log_path(a[2]);
}

void Quillbox::InstallOnDomain::_do_child_task(const Task& task, LoggerAdapter::Lazy* logger) {
    check(is_valid_args(task), task);
    const auto& a = task.args();
    auto installer = actions().installer_for_domain(a[0], a[1], logger);
    // Owns the descriptor for the rest of this method, so it is still open while the installer
    // writes; without a log file it stays empty.
    UniqueFd log;
    if (a.size() > 2 && !a[2].empty()) {
        log = open_install_log(a[2]);
        installer->sse_log_file(a[2], log.get());
    }
    if (!installer->install_quillbox_instance())
        throw PlainError("The management tool could not be installed on “" + a[1] + "” for “" + a[0] + "”.");
}

// ---- RemoveFromDomain, RemoveInstance ----

bool Quillbox::RemoveFromDomain::is_valid_args(const Task& t) const {
    const auto& a = t.args();
    return a.size() == 2 && valid_user(a[0]) && valid_domain(a[1]);
}

void Quillbox::RemoveFromDomain::_do_child_task(const Task& task, LoggerAdapter::Lazy* logger) {
    check(is_valid_args(task), task);
    actions().installer_for_domain(task.args()[0], task.args()[1], logger)->remove();
}

bool Quillbox::RemoveInstance::is_valid_args(const Task& t) const {
    const auto& a = t.args();
    return a.size() == 2 && valid_user(a[0]) && instance_id(a[1]);
}

void Quillbox::RemoveInstance::_do_child_task(const Task& task, LoggerAdapter::Lazy* logger) {
    check(is_valid_args(task), task);
    // The check above has proved that instance_id gives a value here; dereferencing an empty
    // optional would be undefined behaviour.
    actions().installer_for_instance(task.args()[0], *instance_id(task.args()[1]), logger)->remove();
}

// ---- ClearCache ----

bool Quillbox::ClearCache::is_valid_args(const Task& t) const {
    const auto& a = t.args();
    return (a.size() == 2 || a.size() == 3) && valid_user(a[0]) && instance_id(a[1]);
}

void Quillbox::ClearCache::_do_child_task(const Task& task, LoggerAdapter::Lazy*) {
    check(is_valid_args(task), task);
    const auto& a = task.args();
    // Without a third argument the type goes on as an empty string, so leaving it out and passing
    // it empty do the same.
    actions().clear_cache(a[0], *instance_id(a[1]), a.size() > 2 ? a[2] : std::string());
}

}  // namespace Orvane::TaskProcessors
