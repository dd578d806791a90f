// The base of every system-tool wrapper: it finds the tool, runs it through
// the command runner with a fixed environment (a plain locale, so that the
// output can be parsed), and serialises package-manager runs with lock
// files.
//
//   class Tar : public Orvane::Binaries::Role::Cmd {
//       std::optional<std::string> bin_path() const override { return Orvane::Binaries::path("tar"); }
//   };
//   auto r = Tar().cmd({"-tf", archive});          // {output, status}
//   if (r.status != 0) ...
//
// Locking: a wrapper whose needs_lock(args) is true takes an exclusive
// flock on its lock_to_hold file (in a root-only directory), then waits
// until no process holds any of its locks_to_wait_for open (the package
// tools' own lock files), and keeps the lock for the duration of the run.
// The process id of the holder is put in ORVANE_RPM_LOCKED_IN_PARENT for its
// children, which then only wait for the foreign locks instead of waiting
// for their own parent; the variable is believed only when it names this
// process or one of its ancestors and that process has the lock file open.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"
#include "files/UniqueFd.hpp"
#include "process/SafeRun.hpp"

namespace Orvane {
class Logger;
}

namespace Orvane::Binaries::Role {

// What cmd and its relatives return.
struct Result {
    std::string output;  // standard output and standard error, as they came
    int status = 0;      // the child's wait status
};

// The options of run. The runner settings are passed on only when given.
struct RunOptions {
    std::vector<std::string> args;
    bool die_on_error = false;  // throw the runner's error for a failed run
    Logger* logger = nullptr;   // lock messages
    // Every output line is handed to this (the runner's logger hook).
    std::function<void(std::string_view line)> line_logger;
    std::string* buffer = nullptr;
    std::string* stdout_buffer = nullptr;
    std::string* stderr_buffer = nullptr;
    std::optional<SafeRun::Seconds> timeout;
    std::optional<SafeRun::Seconds> read_timeout;
    std::optional<SafeRun::Input> stdin;
};

// The lock a run holds: the locked descriptor, and the variable that tells
// children about it, removed again when the lock goes.
class HeldLock {
public:
    HeldLock(UniqueFd fd, bool set_variable) : fd_(std::move(fd)), set_variable_(set_variable) {}
    ~HeldLock();
    HeldLock(HeldLock&& other) noexcept : fd_(std::move(other.fd_)), set_variable_(other.set_variable_) {
        other.set_variable_ = false;
    }
    HeldLock& operator=(HeldLock&&) = delete;
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
    bool set_variable_;
};

// The variable that passes a held lock on to children.
inline constexpr const char* LOCKED_IN_PARENT = "ORVANE_RPM_LOCKED_IN_PARENT";
// Set during a fresh installation: locks are waited for longer.
inline constexpr const char* BASE_INSTALL = "ORVANE_BASE_INSTALL";

class Cmd {
public:
    // `options` are the wrapper's construction options, kept as given.
    explicit Cmd(Json options = Json::object()) : options_(std::move(options)) {}
    virtual ~Cmd() = default;
    Cmd(const Cmd&) = default;
    Cmd& operator=(const Cmd&) = default;

    const Json& options() const { return options_; }

    // ---- What a wrapper overrides ----

    // How long a lock is waited for: 5400 s, 10800 s during an installation.
    virtual std::chrono::milliseconds lock_timeout() const;
    // The tool's path. Abstract: the base throws.
    virtual std::optional<std::string> bin_path() const;
    // Files of other programs that must be free before a run (none).
    virtual std::vector<std::string> locks_to_wait_for() const { return {}; }
    // The name of the lock file held during a run, in lock_dir (none).
    virtual std::optional<std::string> lock_to_hold() const { return std::nullopt; }
    // Whether a run with these arguments (the action first) locks (no).
    virtual bool needs_lock(const std::vector<std::string>& args) const;

    // ---- Running ----

    // The tool's path, found once. Throws when bin_path gives nothing or
    // the path is not executable.
    const std::string& bin();

    Result cmd(const std::vector<std::string>& args);
    // cmd, with a warning naming the binary, arguments, status and output
    // when the status is not 0.
    Result cmd_but_warn_on_fail(const std::vector<std::string>& args);
    // cmd; a failure is also logged as a warning to `logger` (when given).
    Result cmd_with_logger(Logger* logger, const std::vector<std::string>& args);
    // The same without any time-out.
    Result cmd_with_logger_no_timeout(Logger* logger, const std::vector<std::string>& args);
    // run, throwing the runner's error for a failed run.
    SafeRun::Object run_or_die(const std::vector<std::string>& args);
    // Locates the tool, takes the lock it needs and runs it.
    SafeRun::Object run(RunOptions options);

    // The locale variables set for every run, and their value.
    static std::vector<std::string> special_lang_env_vars();
    static std::string lang();

    // ---- Locks ----

    // The directory of the held lock files (0700, made when missing).
    static std::string lock_dir();
    // Takes the exclusive lock on lock_to_hold, trying until lock_timeout;
    // throws naming the binary when it passes.
    UniqueFd hold_lock(Logger* logger, const std::vector<std::string>& args);
    // Waits until no process holds any of locks_to_wait_for open; throws on
    // time-out. Returns true.
    bool wait_for_locks(Logger* logger);
    // The lock a run with these arguments holds: nothing when it needs none,
    // or when a parent holds it already (then only the foreign locks are
    // waited for).
    std::optional<HeldLock> get_lock_for_cmd(Logger* logger, const std::vector<std::string>& args);
    // For each of locks_to_wait_for held by some process: the age in
    // seconds of its oldest holder.
    std::map<std::string, long> get_active_locks();

protected:
    // The variables every run of this tool gets.
    virtual std::map<std::string, std::string> env() const;

private:
    Result cmd_with_logger_impl(bool enable_timeout, Logger* logger, const std::vector<std::string>& args);

    Json options_;
    std::optional<std::string> bin_;
};

// The Debian package tools: their front-end variables, the five dpkg and
// apt lock files waited for, and one lock of the panel's held.
class Debian : public Cmd {
public:
    using Cmd::Cmd;
    std::vector<std::string> locks_to_wait_for() const override;
    std::optional<std::string> lock_to_hold() const override { return "dpkg.lock"; }

protected:
    std::map<std::string, std::string> env() const override;
};

}  // namespace Orvane::Binaries::Role
