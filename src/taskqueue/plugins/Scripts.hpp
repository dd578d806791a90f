// The panel's maintenance programs that the server tasks' production
// actions run: each one a fixed file under the product's scripts directory,
// started through the command runner with an argument vector (never a
// shell line), so that a value taken from a task is always one argument and
// can never change which program runs.
//
//   namespace S = Orvane::TaskProcessors::Scripts;
//   S::run_or_die(S::kRebuildIpPool, {});
//   for (const auto& user : S::lines(S::run_or_die(S::kUserdataCacheQueue, {"--harvest"}))) ...
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "process/SafeRun.hpp"

namespace Orvane::TaskProcessors::Scripts {

// The programs, by file name under ConfigFiles::server_task_scripts_dir().
inline constexpr const char* kFtpUpdateQueue = "ftp_update_queue";      // --harvest: one entry a line, removed
inline constexpr const char* kFtpPasswd = "ftp_passwd";                 // --remove|--create -- USER [DOMAIN_IP]
inline constexpr const char* kFtpUpdate = "ftpupdate";                  // rebuilds the FTP server's account files
inline constexpr const char* kUserdataCacheQueue = "userdata_cache_queue";  // --harvest: one user a line, removed
inline constexpr const char* kUpdateUserdataCache = "update_userdata_cache";  // -- USER...
inline constexpr const char* kBuildGlobalCache = "build_global_cache";
inline constexpr const char* kUpdateDedicatedIps = "update_dedicated_ips";
inline constexpr const char* kUpdateUserDomains = "updateuserdomains";  // [--force]
inline constexpr const char* kRebuildIpPool = "rebuildippool";
inline constexpr const char* kManagePlugins = "manage_plugins";  // --install|--uninstall|--is-installed -- NAME
inline constexpr const char* kServerRoles = "server_roles";      // --is-enabled -- ROLE (exit 0 yes, 1 no)
inline constexpr const char* kServerProfile = "server_profile";  // --optional-roles|--activate ...
inline constexpr const char* kMorrowPromote = "morrow_promote_staged_config";
inline constexpr const char* kQuillboxInstall = "quillbox_install";  // --install|--remove ...

// The absolute path of the program `name`.
std::string path(const std::string& name);

// The runner's options for the program `name` with `args`.
SafeRun::Options options(const std::string& name, std::vector<std::string> args);

// The longest part of a program's error output that goes into a message.
inline constexpr size_t kErrorExcerpt = 1000;

// Unless the run succeeded, throws PlainError: the runner's account of how
// it ended (program, status or signal), then the end of what the program
// wrote on standard error when that was captured.
void check(const SafeRun::Object& run, bool stderr_captured = true);

// Runs the program and returns its standard output; throws as check does
// unless it exits with 0.
std::string run_or_die(const std::string& name, std::vector<std::string> args);

// Runs a program that answers a question by its exit code: 0 is yes, 1 is
// no; anything else (another code, a signal, no start) throws as check
// does.
bool answers_yes(const std::string& name, std::vector<std::string> args);

// The lines of a program's output, blank ones (and a trailing carriage
// return) dropped.
std::vector<std::string> lines(std::string_view text);

}  // namespace Orvane::TaskProcessors::Scripts

namespace Orvane::TaskProcessors {

// Where a plug-in keeps its outside calls: a test's fake once one is set,
// else the production form, made on first use.
template <class Actions>
std::shared_ptr<Actions>& actions_slot() {
    static std::shared_ptr<Actions> slot;
    return slot;
}
template <class Actions, class Production>
Actions& actions_or_production() {
    auto& slot = actions_slot<Actions>();
    if (!slot) slot = std::make_shared<Production>();
    return *slot;
}

}  // namespace Orvane::TaskProcessors
