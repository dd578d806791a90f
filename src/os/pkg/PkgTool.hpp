// The base of the package-tool wrappers: the command role (Role::Cmd: the
// tool's path, fixed environment, locks) plus what every package tool run
// shares here: the system root and database named on every run, operands
// kept apart from options, and the output taken whole or stream by stream.
//
//   Orvane::Binaries::Debian::DpkgQuery q;
//   auto r = q.cmd({"--show", "--", "bash"});       // {output, status}
//   if (r.ok()) use(r.output);
//
// Under a re-rooted paths table every run names that root and its package
// database (`base_args`, built from `system_root()`), so that a whole
// wrapper acts on a private database; in production the root is "/" and the
// tools keep their own defaults.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/RoleCmd.hpp"
#include "process/SafeRun.hpp"

namespace Orvane::Binaries {

// The root the package tools act on: "/" in production, the test root
// when the paths table is re-rooted.
std::string system_root();
// `args` (the options that name the root and the database) when the root
// is not "/"; in production the tools keep their own defaults.
std::vector<std::string> root_args(std::vector<std::string> args);

// Refuses operands that a tool would read as options (they begin with
// "-"), and empty ones: InvalidParameter naming `what`.
void check_operands(const std::vector<std::string>& operands, std::string_view what);
// `args`, then "--", then `operands`: nothing after the "--" is read as an option.
std::vector<std::string> with_operands(std::vector<std::string> args,
                                       const std::vector<std::string>& operands);
// The lines of a tool's output (no empty last line).
std::vector<std::string> lines_of(std::string_view text);
// The first executable of `candidates`, or nothing.
std::optional<std::string> first_executable(const std::vector<std::string>& candidates);

// The result of one run: both streams together, and the wait status.
struct CmdResult {
    std::string output;
    int status = 0;
    bool ok() const { return status == 0; }
};

struct PkgToolOptions {
    // Lock waits; default the command role's (5400 s, more while installing).
    std::optional<std::chrono::milliseconds> lock_timeout;
    // Where lock waits and failures are told (the panel log when null).
    Logger* logger = nullptr;
    // Version texts get ".arch" appended.
    bool with_arch_suffix = false;
};

class PkgTool : public Role::Cmd {
  public:
    using Options = PkgToolOptions;

    PkgTool() = default;
    explicit PkgTool(Options options) : options_(std::move(options)) {}

    // Arguments that go before the caller's on every run (the root, the
    // database).
    virtual std::vector<std::string> base_args() const { return {}; }
    // Whether a run with these arguments (without base_args) changes the system.
    virtual bool changes_system(const std::vector<std::string>& /*args*/) const { return false; }

    std::chrono::milliseconds lock_timeout() const override;
    bool needs_lock(const std::vector<std::string>& args) const final;

    // The runs of a package tool: base_args, then `args`. They hide the
    // role's own, which would leave the root out.
    // Both streams into one text, under the lock when the run needs it.
    CmdResult cmd(const std::vector<std::string>& args) const;
    // The same, warning with the tool, arguments, status and output on failure.
    CmdResult cmd_but_warn_on_fail(const std::vector<std::string>& args) const;
    // The same, throwing the runner's error on failure.
    CmdResult run_or_die(const std::vector<std::string>& args) const;
    // Standard output and standard error apart.
    SafeRun::Object run_split(const std::vector<std::string>& args) const;
    // The lock a run with these arguments holds (nothing when it needs none
    // or a parent holds it).
    std::optional<Role::HeldLock> get_lock_for_cmd(const std::vector<std::string>& args) const;
    std::map<std::string, long> get_active_locks() const;

    const Options& pkg_options() const { return options_; }
    // "<tool> <args>" for messages.
    std::string describe(const std::vector<std::string>& args) const;

  private:
    std::vector<std::string> full_args(const std::vector<std::string>& args) const;
    // The role caches the tool's path on first use; that is all a run changes.
    Role::Cmd& role() const { return const_cast<PkgTool&>(*this); }

    Options options_;
};

// The Debian package tools: the Debian role's environment and locks.
class DebianTool : public PkgTool {
  public:
    using PkgTool::PkgTool;
    std::vector<std::string> locks_to_wait_for() const override {
        return debian_role_.locks_to_wait_for();
    }
    std::optional<std::string> lock_to_hold() const override { return debian_role_.lock_to_hold(); }

  protected:
    std::map<std::string, std::string> env() const override;

  private:
    struct Role : Binaries::Role::Debian {
        std::map<std::string, std::string> vars() const { return env(); }
    };
    Role debian_role_;
};

}  // namespace Orvane::Binaries
