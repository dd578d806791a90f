#include "taskqueue/OvServicesTasks.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "core/Paths.hpp"
#include "core/Regex.hpp"
#include "files/UniqueFd.hpp"
#include "process/SafeRun.hpp"
#include "util/FilesystemNodeName.hpp"

namespace Orvane::TaskProcessors {
namespace {

using Task = TaskQueue::Task;

// What the processors call in production.
class ProductionActions : public OvServicesTasks::Actions {
public:
    // A pid file outlives its daemon, and the pid in it can be reused by
    // any process, which SIGHUP would end. The signal goes through a pidfd
    // opened before the program is checked, so it reaches the process that
    // was checked or, when that one has ended meanwhile, nobody.
    void send_hup_vanterd() override {
        const std::string pid_file = Paths::under(Paths::Root::Run, "vanterd.pid");
        int fd = ::open(pid_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            int e = errno;
            throw PlainError("Could not read the web daemon's pid file “" + pid_file + "”: " + std::strerror(e));
        }
        UniqueFd file(fd);
        char buf[32] = {};
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        static const Regex kPid(R"(\A[1-9][0-9]{0,9}\z)");
        if (!kPid.matches(text)) throw PlainError("The pid file “" + pid_file + "” holds no process id.");
        long pid = std::stol(text);
        if (pid <= 1 || pid > std::numeric_limits<pid_t>::max())
            throw PlainError("The pid file “" + pid_file + "” names no daemon.");
        const std::string stale = "The pid file “" + pid_file + "” is stale: process " + text +
                                  " is not the web daemon " + OvServicesTasks::daemon_program();
        UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
        if (!process) throw PlainError(stale + " (" + std::strerror(errno) + ").");
        if (!is_daemon(static_cast<pid_t>(pid))) throw PlainError(stale + "; nothing was signalled.");
        if (::syscall(SYS_pidfd_send_signal, process.get(), SIGHUP, nullptr, 0) != 0) {
            int e = errno;
            throw PlainError("Could not send SIGHUP to the web daemon (" + text + "): " + std::strerror(e));
        }
    }
    void fpm_checked_reload() override {
        const std::string cmd = Paths::under(Paths::Root::Product, "scripts/php_fpm_manager");
        auto run = SafeRun::Object::run({.program = cmd, .args = {"--checked-reload"}, .keep_env = true});
        if (run.CHILD_ERROR() != 0)
            throw PlainError("The FastCGI process manager could not be reloaded (" + cmd +
                             "): " + run.autopsy().value_or("") + " " + run.stderr());
    }
    void change_directory(const std::string& dir) override {
        if (::chdir(dir.c_str()) != 0) {
            int e = errno;
            throw PlainError("Could not change to “" + dir + "”: " + std::strerror(e));
        }
    }
    int checked_system(const TaskQueue::Processor::SystemArgs& args) override { return runner_.checked_system(args); }

private:
    // Whether the process runs the daemon's program (an upgrade that
    // replaced the program file leaves " (deleted)" behind the name).
    static bool is_daemon(pid_t pid) {
        const std::string exe = Paths::under(Paths::Root::Proc, std::to_string(pid) + "/exe");
        char buf[PATH_MAX];
        ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
        const std::string target(buf, static_cast<size_t>(n));
        const std::string program = OvServicesTasks::daemon_program();
        return target == program || target == program + " (deleted)";
    }
    TaskQueue::Processor runner_;
};

std::shared_ptr<OvServicesTasks::Actions>& actions_slot() {
    static std::shared_ptr<OvServicesTasks::Actions> a;
    return a;
}

const std::string& service_of(const Task& t) {
    static const std::string none;
    return t.args().empty() ? none : t.args()[0];
}

}  // namespace

void OvServicesTasks::set_actions(std::shared_ptr<Actions> actions) { actions_slot() = std::move(actions); }

OvServicesTasks::Actions& OvServicesTasks::actions() {
    auto& a = actions_slot();
    if (!a) a = std::make_shared<ProductionActions>();
    return *a;
}

std::string OvServicesTasks::restart_script(const std::string& service) {
    return Paths::under(Paths::Root::Product, "scripts/restartsrv_" + service);
}
std::string OvServicesTasks::setup_script(const std::string& service) {
    return Paths::under(Paths::Root::Product, "scripts/setup" + service);
}
std::string OvServicesTasks::start_vanterd_command() { return restart_script(kVanterdService); }
std::string OvServicesTasks::daemon_program() { return Paths::under(Paths::Root::Product, "libexec/vanterd"); }
std::string OvServicesTasks::work_directory() { return "/"; }

std::vector<TaskQueue::PluginManager::Entry> OvServicesTasks::to_register() {
    return {
        {kStartVanterd, std::make_shared<StartVanterd>()},
        {kRestartSrv, std::make_shared<RestartSrv>()},
        {kSetupService, std::make_shared<SetupService>()},
        {kHupVanterd, std::make_shared<HupVanterd>()},
    };
}

namespace {
// Full command lines compared without building them: the command name holds
// no white space and the argument text starts after it, so the pair is the
// line. These run once per scheduled entry.
bool same_line(const Task& a, const Task& b) { return a.command() == b.command() && a.argstring() == b.argstring(); }
bool is_restart_of_vanterd(const Task& t) {
    return t.command() == OvServicesTasks::kRestartSrv && t.argstring() == OvServicesTasks::kVanterdService;
}
}  // namespace

// ---- StartVanterd: a start makes a pending HUP or restart pointless ----

bool OvServicesTasks::StartVanterd::overrides(const Task& n, const Task& o) const {
    return is_dupe(n, o) || is_restart_of_vanterd(o) || o.command() == kHupVanterd;
}

void OvServicesTasks::StartVanterd::_do_child_task(const Task&, LoggerAdapter::Lazy* logger) {
    actions().checked_system({.logger = logger, .cmd = start_vanterd_command(), .name = "vanterd start"});
}

// ---- HupVanterd ----

bool OvServicesTasks::HupVanterd::is_dupe(const Task& n, const Task& o) const {
    return same_line(n, o) || is_restart_of_vanterd(o) ||
           o.command() == kStartVanterd;
}

bool OvServicesTasks::HupVanterd::overrides(const Task& n, const Task& o) const { return n.command() == o.command(); }

void OvServicesTasks::HupVanterd::_do_child_task(const Task&, LoggerAdapter::Lazy*) { actions().send_hup_vanterd(); }

// ---- RestartSrv ----

// The service name is outside input that becomes a path: it must be one
// node name, so it can never lead out of the scripts directory.
bool OvServicesTasks::RestartSrv::is_valid_args(const Task& t) const {
    if (t.args().empty()) return false;
    const std::string& service = t.args()[0];
    if (!Validate::FilesystemNodeName::is_valid(service)) return false;
    struct stat st;
    return ::stat(restart_script(service).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> OvServicesTasks::RestartSrv::deferral_tags(const Task& t) const {
    if (service_of(t).find("apache") != std::string::npos) return {"restartsrv", "apache"};
    return {"restartsrv"};
}

bool OvServicesTasks::RestartSrv::overrides(const Task& n, const Task& o) const {
    if (is_dupe(n, o)) return true;
    if (service_of(n) == kVanterdService) return o.command() == kHupVanterd || o.command() == kStartVanterd;
    return false;
}

void OvServicesTasks::RestartSrv::_do_child_task(const Task& task, LoggerAdapter::Lazy* logger) {
    const std::string service = service_of(task);
    std::vector<std::string> args(task.args().size() > 1 ? task.args().begin() + 1 : task.args().end(),
                                  task.args().end());
    if (service == kFpmService) {
        try {
            actions().fpm_checked_reload();
            return;
        } catch (const std::exception& e) {
            if (logger) logger->warn("Reloading failed, restarting instead: " + get_string(e));
        }
    } else if (service == kGracefulService) {
        args.push_back(kGracefulArgument);
    }
    Validate::FilesystemNodeName::validate_or_die(service);
    actions().change_directory(work_directory());
    const std::string script = restart_script(service);
    actions().checked_system({.logger = logger, .cmd = script, .name = script, .args = args});
}

// ---- SetupService ----

bool OvServicesTasks::SetupService::is_valid_args(const Task& t) const {
    if (t.args().size() < 2) return false;
    for (const char* s : kSetupServices)
        if (t.args()[0] == s) return true;
    return false;
}

void OvServicesTasks::SetupService::_do_child_task(const Task& task, LoggerAdapter::Lazy* logger) {
    const std::string& service = task.args().at(0);
    const std::string& setting = task.args().at(1);
    actions().change_directory(work_directory());
    const std::string script = setup_script(service);
    actions().checked_system({.logger = logger, .cmd = script, .name = script, .args = {setting}});
    if (task.args().size() > 2 && task.args()[2] == kDisableFlag)
        actions().checked_system({.logger = logger, .cmd = script, .name = script, .args = {kDisableArgument}});
}

}  // namespace Orvane::TaskProcessors
