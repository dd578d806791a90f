// The command role of the system-tool wrappers.
//
// Contents:
//   1. Logging and waiting helpers
//   2. The tool and its environment
//   3. Running
//   4. Locks
//   5. The Debian role
#include "os/RoleCmd.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "config/ConfigFiles.hpp"
#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "core/Text.hpp"
#include "files/Fuser.hpp"
#include "files/LoadFile.hpp"
#include "files/Mkdir.hpp"
#include "files/Open.hpp"
#include "files/TrustedPath.hpp"
#include "os/Binaries.hpp"
#include "os/OS.hpp"

namespace Orvane::Binaries::Role {

// ---------------------------------------------------------------------------
// 1. Logging and waiting helpers
// ---------------------------------------------------------------------------
namespace {

using Clock = std::chrono::steady_clock;

enum class Level { Info, Warn, Error };

// A null logger sends the text to the process-wide Debug log, so callers need not check first.
// Logging may itself change errno, so the guard covers both branches, including the early return.
void say(Logger* logger, Level level, const std::string& text) {
    ErrnoGuard keep;
    if (logger) {
        switch (level) {
            case Level::Info: logger->info(text); break;
            case Level::Warn: logger->warn(text); break;
            case Level::Error: logger->error(text); break;
        }
        return;
    }
    switch (level) {
        case Level::Info: Debug::log_info(text); break;
        case Level::Warn: Debug::log_warn(text); break;
        case Level::Error: Debug::log_error(text); break;
    }
}

// 100 to 150 ms, never past the deadline: waiters that started together
// drift apart instead of retrying in step.
void pause_before(Clock::time_point deadline) {
    // Seeded once, on the first call. Mixing the process id with the clock gives processes started
    // at the same moment different pauses.
    static std::minstd_rand jitter(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    auto pause = std::chrono::milliseconds(100 + std::uniform_int_distribution<int>(0, 50)(jitter));
    auto left = deadline - Clock::now();
    // With the deadline already past this returns at once, and with 30 ms left the sleep below is
    // cut to 30 ms. The waiting loops therefore get one more try at about the deadline before they
    // give up.
    if (left <= Clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
}

// Keeps the fraction, so 1500 ms reads as 1.5.
std::string seconds_text(std::chrono::milliseconds d) { return fmt::format("{}", static_cast<double>(d.count()) / 1000); }

// For messages only: arguments are joined with blanks and not quoted, so the text must not be run
// as a command.
std::string command_text(const std::string& bin, const std::vector<std::string>& args) {
    std::string out = bin;
    for (const std::string& a : args) out += " " + a;
    return out;
}

// The parent process id of `pid`, from its stat file; nullopt when gone.
std::optional<pid_t> parent_of(pid_t pid) {
    std::optional<std::string> stat;
    try {
        stat = LoadFile::load_if_exists(Paths::under(Paths::Root::Proc, std::to_string(pid) + "/stat"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!stat) return std::nullopt;
    // "pid (comm) state ppid ...": comm may hold blanks and brackets.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // The text after the bracket starts with a blank, so the first field is empty: "812 (my app) S
    // 1 ..." splits into "", "S", "1", and the parent id is at index 2.
    std::vector<std::string> fields = Text::split(std::string_view(*stat).substr(close + 1), ' ');
    if (fields.size() < 3) return std::nullopt;
    try {
        return static_cast<pid_t>(std::stol(fields[2]));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Climbs from this process through its parents, so its own id matches at depth 0. The climb ends
// at process 1, which the last line still compares, or when a parent can't be read, which counts
// as no match. The depth limit ends the loop even if the process table changes while it is being
// read.
bool is_self_or_ancestor(pid_t pid) {
    pid_t at = ::getpid();
    for (int depth = 0; at > 1 && depth < 4096; ++depth) {
        if (at == pid) return true;
        auto up = parent_of(at);
        if (!up) return false;
        at = *up;
    }
    return at == pid;
}

std::optional<pid_t> pid_of(std::string_view text) {
    // Nine digits at most keeps the number below 1000000000, which fits a 32-bit pid_t, so the
    // conversion can't overflow. Signs, blanks and trailing text are refused, where std::stol
    // alone would accept them; "0" passes here and is turned down below.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    pid_t pid = static_cast<pid_t>(std::stol(std::string(text)));
    return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

}  // namespace

HeldLock::~HeldLock() {
    // A moved-from HeldLock has its flag cleared, so only the last owner removes the variable.
    // This body runs before the descriptor member is destroyed, so the variable is gone before the
    // lock is released.
    if (set_variable_) ::unsetenv(LOCKED_IN_PARENT);
}

// ---------------------------------------------------------------------------
// 2. The tool and its environment
// ---------------------------------------------------------------------------

std::chrono::milliseconds Cmd::lock_timeout() const {
    // Only the presence of the variable counts; an empty value also selects the longer wait.
    return std::getenv(BASE_INSTALL) ? std::chrono::seconds(10800) : std::chrono::seconds(5400);
}

std::optional<std::string> Cmd::bin_path() const {
    throw_raw("Orvane::Exception", "Orvane::Binaries::Role::Cmd::bin_path is abstract: the wrapper must supply it.");
}

bool Cmd::needs_lock(const std::vector<std::string>&) const { return false; }

const std::string& Cmd::bin() {
    // Only a path that passed the checks below is kept, so after a failure the next call asks
    // bin_path again. The reference points into this object and must not outlive it.
    if (bin_) return *bin_;
    std::optional<std::string> path = bin_path();
    if (!path || path->empty()) throw_raw("Orvane::Exception", "The wrapper does not name its binary.");
    // stat follows symbolic links, so a link to a real tool is accepted. The regular-file test is
    // needed because a directory can pass the X_OK test as well.
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path->c_str(), X_OK) != 0)
        throw_raw("Orvane::Exception", "The binary “" + *path + "” is not an executable file.");
    bin_ = std::move(path);
    return *bin_;
}

std::vector<std::string> Cmd::special_lang_env_vars() { return {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"}; }

std::string Cmd::lang() { return "C.UTF-8"; }

std::map<std::string, std::string> Cmd::env() const {
    std::map<std::string, std::string> env;
    // LANGUAGE has to be set along with the others because GNU gettext can prefer it over LC_ALL
    // when it picks a translation.
    for (const std::string& name : special_lang_env_vars()) env[name] = lang();
    // A non-empty value from the caller's environment is kept; unset and empty both become utf-8.
    const char* io = std::getenv("PYTHONIOENCODING");
    env["PYTHONIOENCODING"] = io && *io ? io : "utf-8";
    env["DEBIAN_FRONTEND"] = "noninteractive";
    return env;
}

// ---------------------------------------------------------------------------
// 3. Running
// ---------------------------------------------------------------------------
namespace {

// A new pseudo-terminal, kept open for the run: rpm's scriptlets may ask
// for a terminal and fail without one. Both ends empty when none can be made.
struct Pty {
    UniqueFd master, slave;
};

Pty open_pty() {
    Pty p;
    // O_NOCTTY stops the terminal from becoming this process's controlling terminal, and O_CLOEXEC
    // keeps the descriptor from leaking into programs it starts.
    p.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // Each failure returns an empty pair, and UniqueFd closes whatever was already open. Callers
    // thus see both ends or neither and need to test only one.
    if (!p.master) return {};
    char name[128];
    if (::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0 ||
        ::ptsname_r(p.master.get(), name, sizeof name) != 0)
        return {};
    p.slave = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!p.slave) return {};
    return p;
}

bool wants_tty(const std::string& bin) {
    // The suffix matches /bin/rpm and /usr/bin/rpm but not /usr/bin/rpmbuild. An exception from
    // the query below counts as no, so it can't stop the run.
    if (::geteuid() != 0 || !bin.ends_with("bin/rpm")) return false;
    try {
        return OS::retry_rpm_cmd_no_tty_hack();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

SafeRun::Object Cmd::run(RunOptions o) {
    // Resolved first, so a missing or unusable tool throws before any lock is waited for.
    const std::string& program = bin();
    SafeRun::Extra::Options x;
    x.base.program = program;
    x.base.args = o.args;
    // Lives at function scope because the runner is given only the slave's descriptor number; in a
    // narrower scope both ends would be closed before the tool starts.
    Pty pty;
    // Input supplied by the caller takes precedence over the terminal. If no terminal can be made,
    // the runner's default input stays in place.
    if (o.stdin) {
        x.base.stdin = std::move(*o.stdin);
    } else if (wants_tty(program)) {
        pty = open_pty();
        if (pty.slave) x.base.stdin = SafeRun::Input::fd(pty.slave.get());
    }
    if (o.timeout) x.base.timeout = *o.timeout;
    if (o.read_timeout) x.base.read_timeout = *o.read_timeout;
    if (o.line_logger) x.logger = o.line_logger;
    x.buffer = o.buffer;
    x.stdout_buffer = o.stdout_buffer;
    x.stderr_buffer = o.stderr_buffer;

    // Held until the run is over.
    std::optional<HeldLock> lock = get_lock_for_cmd(o.logger, o.args);
    std::map<std::string, std::string> vars = env();
    // Must come after get_lock_for_cmd, which sets the variable when it takes the lock. Read
    // earlier, it would be missing from the tool's variables, and a nested run would wait for the
    // lock its own ancestor holds.
    if (const char* holder = std::getenv(LOCKED_IN_PARENT)) vars[LOCKED_IN_PARENT] = holder;
    x.envs = std::move(vars);

    SafeRun::Object r = SafeRun::Extra::run(std::move(x));
    // A throw here unwinds through the held lock, so a failed run releases it just as a normal
    // return does.
    if (o.die_on_error) r.die_if_error();
    return r;
}

Result Cmd::cmd_with_logger_impl(bool enable_timeout, Logger* logger, const std::vector<std::string>& args) {
    std::string output;
    RunOptions o{.args = args, .logger = logger, .buffer = &output};
    // Zero is passed explicitly, since an empty option would leave the runner's own time-outs in
    // force.
    if (!enable_timeout) {
        o.timeout = SafeRun::Seconds(0);
        o.read_timeout = SafeRun::Seconds(0);
    }
    SafeRun::Object r = run(std::move(o));
    // Only a command that ran and failed is logged here. Exceptions from finding the tool or
    // waiting for locks pass straight through to the caller.
    if (logger && r.CHILD_ERROR() != 0) say(logger, Level::Warn, r.autopsy().value_or("The command failed.") + "\n" + output);
    return Result{std::move(output), r.CHILD_ERROR()};
}

Result Cmd::cmd(const std::vector<std::string>& args) { return cmd_with_logger_impl(true, nullptr, args); }

Result Cmd::cmd_with_logger(Logger* logger, const std::vector<std::string>& args) {
    return cmd_with_logger_impl(true, logger, args);
}

Result Cmd::cmd_with_logger_no_timeout(Logger* logger, const std::vector<std::string>& args) {
    return cmd_with_logger_impl(false, logger, args);
}

Result Cmd::cmd_but_warn_on_fail(const std::vector<std::string>& args) {
    // Goes through cmd, which has no logger, so both lock messages and the warning below end up in
    // the Debug log.
    Result r = cmd(args);
    if (r.status != 0)
        say(nullptr, Level::Warn,
            "“" + command_text(bin(), args) + "” failed with status " + std::to_string(r.status) + ": " + r.output);
    return r;
}

SafeRun::Object Cmd::run_or_die(const std::vector<std::string>& args) {
    return run(RunOptions{.args = args, .die_on_error = true});
}

// ---------------------------------------------------------------------------
// 4. Locks
// ---------------------------------------------------------------------------

std::string Cmd::lock_dir() { return ConfigFiles::package_lock_dir(); }

// Who could race: any number of panel processes running package tools.
// Each opens the same lock file and tries flock(LOCK_EX|LOCK_NB) until its
// deadline; the kernel grants the lock to one of them at a time, and drops
// it when the holder's descriptor closes, also when the holder is killed,
// so no stale lock survives a crash. The file itself is never removed (a
// removal would let two holders lock two different files).
UniqueFd Cmd::hold_lock(Logger* logger, const std::vector<std::string>& args) {
    // The slash test keeps the lock file directly inside lock_dir, the only directory checked
    // below.
    std::optional<std::string> name = lock_to_hold();
    if (!name || name->empty() || name->find('/') != std::string::npos)
        throw_raw("Orvane::Exception", "The lock file name “" + name.value_or("") + "” of “" + bin() +
                                           "” must be a plain file name.");
    const std::string dir = lock_dir();
    try {
        Mkdir::ensure_directory_existence_and_mode(dir, 0700);
    } catch (const std::exception&) {
        // Reported below when the directory is still not there.
    }
    // lstat does not follow links, so a symbolic link in place of the directory is refused, even
    // one that points to a directory.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw_raw("Orvane::Exception", "The lock directory “" + dir + "” is not a directory.");
    if (::geteuid() == 0) TrustedPath::check_trusted_directory(dir, 0);

    const std::string path = dir + "/" + *name;
    // flock needs no write access, so read-only is enough. O_CREAT makes the file on first use,
    // and O_NOFOLLOW refuses a symbolic link under that name.
    UniqueFd fd = FileUtils::Open::open_regular(path, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
    if (!fd) throw_exception("IO::FileOpenError", Json{{"path", path}, {"mode", "<"}, {"error", errno}});

    const auto limit = lock_timeout();
    const auto deadline = Clock::now() + limit;
    for (long tries = 0;; ++tries) {
        // Tried before the deadline is looked at, so a free lock is obtained even with a time-out
        // of zero. Any error other than EWOULDBLOCK means waiting can't help and ends the loop.
        if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) return fd;
        if (errno != EWOULDBLOCK) throw_exception("IO::FlockError", Json{{"path", path}, {"error", errno}});
        // Logged on the first failed try and then every 40th: at 100 to 150 ms a pause, roughly
        // every 4 to 6 seconds.
        if (tries % 40 == 0)
            say(logger, Level::Info, "“" + command_text(bin(), args) + "” is waiting for the lock “" + path + "”.");
        if (Clock::now() >= deadline) {
            std::string text = "“" + bin() + "” could not take the lock “" + path + "” within " + seconds_text(limit) +
                               " seconds.";
            say(logger, Level::Error, text);
            throw_raw("Orvane::Exception", text);
        }
        pause_before(deadline);
    }
}

bool Cmd::wait_for_locks(Logger* logger) {
    const std::vector<std::string> files = locks_to_wait_for();
    if (files.empty()) return true;
    const auto limit = lock_timeout();
    // This deadline is separate from the one in hold_lock, so a run that needs both can wait for
    // nearly twice lock_timeout: up to about 10800 s with the normal 5400 s.
    const auto deadline = Clock::now() + limit;
    for (long round = 0;; ++round) {
        // Rebuilt in each round, so the messages name the files held now and not those that have
        // since come free.
        std::vector<std::string> held;
        for (const auto& [file, pids] : Fuser::check(files))
            if (!pids.empty()) held.push_back(file);
        if (held.empty()) return true;
        if (round % 40 == 0)
            say(logger, Level::Info, "“" + bin() + "” is waiting for " + std::to_string(held.size()) +
                                         " lock file(s) held by other processes: " + Text::join(held, ", ") + ".");
        if (Clock::now() >= deadline) {
            std::string text = "“" + bin() + "” waited " + seconds_text(limit) +
                               " seconds for the lock files held by other processes: " + Text::join(held, ", ") + ".";
            say(logger, Level::Error, text);
            throw_raw("Orvane::Exception", text);
        }
        pause_before(deadline);
    }
}

namespace {

// True when some process holds the exclusive flock of `path` now. Having the
// file open is not enough: a process may have it open while it still waits
// for the lock.
bool someone_holds_flock(const std::string& path) {
    // A fresh open has its own flock ownership, so a lock taken by this very process through
    // another descriptor still conflicts and is seen. O_NONBLOCK keeps the open from hanging if
    // the path is a FIFO.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    // Getting the lock proves that nobody held it; closing the descriptor on return gives it back.
    // Errors other than EWOULDBLOCK count as not held.
    if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) return false;
    return errno == EWOULDBLOCK;
}

}  // namespace

std::optional<HeldLock> Cmd::get_lock_for_cmd(Logger* logger, const std::vector<std::string>& args) {
    if (!needs_lock(args)) return std::nullopt;
    if (const char* value = std::getenv(LOCKED_IN_PARENT)) {
        // Believed only from a process of our own ancestry that really has
        // the lock file open: a variable left in an environment, or set by
        // someone else, must not let two runs in at once.
        std::optional<pid_t> holder = pid_of(value);
        std::optional<std::string> name = lock_to_hold();
        // The order matters: the id and name are tested before they are dereferenced, and the
        // flock probe comes last because it briefly takes a lock that is free. A nested run in the
        // same process passes as well, since its own id counts.
        bool holds = holder && name && is_self_or_ancestor(*holder) &&
                     !Fuser::proc_has_open_files(*holder, {lock_dir() + "/" + *name}).empty() &&
                     someone_holds_flock(lock_dir() + "/" + *name);
        if (holds) {
            say(logger, Level::Info, "The lock of “" + bin() + "” is held by the parent process " + value +
                                         "; waiting only for the other package tools.");
            wait_for_locks(logger);
            // With no HeldLock returned, nothing unsets the variable, so it goes on naming the
            // real holder for further children.
            return std::nullopt;
        }
        say(logger, Level::Warn, std::string(LOCKED_IN_PARENT) + " names process " + value +
                                     ", which does not hold the lock of “" + bin() + "”: taking the lock.");
    }
    // The panel's own lock comes first, so just one of its runs at a time goes on to wait for the
    // foreign locks. The variable is set only after both waits succeed; if the second throws, the
    // descriptor closes and no claim is left behind. Setting it also overwrites a value rejected
    // above.
    UniqueFd fd = hold_lock(logger, args);
    wait_for_locks(logger);
    ::setenv(LOCKED_IN_PARENT, std::to_string(::getpid()).c_str(), 1);
    return HeldLock(std::move(fd), true);
}

std::map<std::string, long> Cmd::get_active_locks() {
    std::map<std::string, long> ages;
    std::optional<std::string> ps = Binaries::path("ps");
    for (const auto& [file, pids] : Fuser::check(locks_to_wait_for())) {
        if (pids.empty()) continue;
        long oldest = 0;
        for (pid_t pid : pids) {
            // "etimes=" prints the elapsed seconds without a header, and std::stol skips the
            // leading blanks, so "   375" gives 375.
            SafeRun::Object r = SafeRun::Object::run(
                {.program = *ps, .args = {"-o", "etimes=", "-p", std::to_string(pid)}, .stderr = SafeRun::Output::null()});
            long age = 0;
            try {
                age = std::stol(r.stdout());
            } catch (const std::exception&) {
                age = 0;  // gone, or nothing printed
            }
            // Holders aged 40 and 375 seconds give 375. A file whose holders have all exited
            // meanwhile is still listed, with age 0.
            oldest = std::max(oldest, age);
        }
        ages[file] = oldest;
    }
    return ages;
}

// ---------------------------------------------------------------------------
// 5. The Debian role
// ---------------------------------------------------------------------------

std::vector<std::string> Debian::locks_to_wait_for() const {
    std::vector<std::string> out;
    for (const char* rel : {"lib/dpkg/lock", "lib/dpkg/lock-frontend", "lib/dpkg/triggers/Lock", "lib/apt/lists/lock",
                            "cache/apt/archives/lock"})
        out.push_back(Paths::under(Paths::Root::Var_System, rel));
    return out;
}

std::map<std::string, std::string> Debian::env() const {
    // Starts from the base set, so the locale variables stay; returning only the Debian ones would
    // let the tools' output vary with the caller's language.
    std::map<std::string, std::string> env = Cmd::env();
    env["DEBIAN_FRONTEND"] = "noninteractive";
    env["DEBIAN_PRIORITY"] = "critical";
    return env;
}

}  // namespace Orvane::Binaries::Role
