/*
 * Runs package tools through the command role, with the arguments of base_args() placed before the
 * caller's. cmd(), run_or_die(), run_split() and get_lock_for_cmd() build that list with
 * full_args() and hand it to role(). needs_lock() takes the base arguments off again, so that
 * changes_system() judges only the action. The free functions supply the wrappers with root
 * options, operand checks and argument lists.
 */
#include "os/pkg/PkgTool.hpp"

#include <unistd.h>

#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "core/Text.hpp"

namespace Orvane::Binaries {

std::string system_root() {
    const std::string& test = Paths::test_root();
    return test.empty() ? std::string("/") : test;
}

std::vector<std::string> root_args(std::vector<std::string> args) {
    if (system_root() == "/") return {};
    return args;
}

// Looks at the first character only: "a-b" passes, while "-x" and a lone "-" throw. The first bad
// operand ends the check.
void check_operands(const std::vector<std::string>& operands, std::string_view what) {
    for (const auto& o : operands)
        if (o.empty() || o[0] == '-')
            throw_exception(
                "InvalidParameter", "The [_1] “[_2]” is not valid: it is empty or begins with “-”.",
                {std::string(what), o}, Json{{"name", std::string(what)}, {"value", o}});
}

// {"-L"} and {"bash"} give -L -- bash; without operands the list still ends in "--".
std::vector<std::string> with_operands(std::vector<std::string> args,
                                       const std::vector<std::string>& operands) {
    args.push_back("--");
    args.insert(args.end(), operands.begin(), operands.end());
    return args;
}

std::vector<std::string> lines_of(std::string_view text) {
    return Text::split(text, '\n');
}

std::optional<std::string> first_executable(const std::vector<std::string>& candidates) {
    // Earlier candidates win. access() tests with the real user id, not the effective one.
    for (const auto& c : candidates)
        if (::access(c.c_str(), X_OK) == 0) return c;
    return std::nullopt;
}

std::chrono::milliseconds PkgTool::lock_timeout() const {
    // The qualified call reaches the role's default; an unqualified one would call this override
    // again without end.
    return options_.lock_timeout.value_or(Role::Cmd::lock_timeout());
}

std::vector<std::string> PkgTool::full_args(const std::vector<std::string>& args) const {
    std::vector<std::string> all = base_args();
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

bool PkgTool::needs_lock(const std::vector<std::string>& args) const {
    // The role asks with the whole argument list; the action follows base_args.
    const std::vector<std::string> base = base_args();
    // The size test must come first, since std::equal reads base.size() elements of args. With
    // base {"--root=/t"}, the list {"--root=/t", "-i", "x"} is judged as {"-i", "x"}.
    if (args.size() >= base.size() && std::equal(base.begin(), base.end(), args.begin()))
        return changes_system(
            std::vector<std::string>(args.begin() + static_cast<long>(base.size()), args.end()));
    return changes_system(args);
}

// Leaves base_args out, so messages show just what the caller passed; a tool without a path
// appears as "?".
std::string PkgTool::describe(const std::vector<std::string>& args) const {
    std::string text = bin_path().value_or("?");
    for (const auto& a : args) text += " " + a;
    return text;
}

CmdResult PkgTool::cmd(const std::vector<std::string>& args) const {
    std::string output;
    // Without die_on_error a failed run comes back as a status, which the caller has to test.
    auto run = role().run({.args = full_args(args), .logger = options_.logger, .buffer = &output});
    return {std::move(output), run.CHILD_ERROR()};
}

CmdResult PkgTool::cmd_but_warn_on_fail(const std::vector<std::string>& args) const {
    CmdResult r = cmd(args);
    if (!r.ok())
        Debug::log_warn("“" + describe(args) + "” failed with status " + std::to_string(r.status) +
                        ": " + r.output);
    return r;
}

CmdResult PkgTool::run_or_die(const std::vector<std::string>& args) const {
    std::string output;
    auto run = role().run({.args = full_args(args),
                           .die_on_error = true,
                           .logger = options_.logger,
                           .buffer = &output});
    return {std::move(output), run.CHILD_ERROR()};
}

SafeRun::Object PkgTool::run_split(const std::vector<std::string>& args) const {
    return role().run({.args = full_args(args), .logger = options_.logger});
}

std::optional<Role::HeldLock> PkgTool::get_lock_for_cmd(
    const std::vector<std::string>& args) const {
    return role().get_lock_for_cmd(options_.logger, full_args(args));
}

std::map<std::string, long> PkgTool::get_active_locks() const {
    return role().get_active_locks();
}

std::map<std::string, std::string> DebianTool::env() const {
    return debian_role_.vars();
}

}  // namespace Orvane::Binaries
