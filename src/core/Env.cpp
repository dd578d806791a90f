/*
 * Cuts the process's own environment down to a set of names built afresh for each call. Names to
 * keep go in first, names to remove come out next and the HTTP names last, so a later step
 * overrules an earlier one. Only the presence of variables changes, not their values: an allowed
 * PATH stays as it was until set_safe_path replaces it.
 */
#include "core/Env.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/Text.hpp"

extern char** environ;

namespace Orvane::Env {
namespace {

constexpr const char* kSafeEnvVars =
    "HOME LANG LANGUAGE LC_ALL LC_CTYPE LC_MESSAGES LOGNAME PATH PWD SHELL TERM TMPDIR TZ USER ORVANE "
    "ORVANE_BASE_INSTALL ORVANE_RPM_LOCKED_IN_PARENT REMOTE_USER TEAM_USER";
constexpr const char* kSafePath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kHttpPurge[] = {"REMOTE_USER", "HTTP_COOKIE"};

}  // namespace

void clean_env(const std::vector<std::string>& keep, const std::vector<std::string>& remove, bool http_purge) {
    std::set<std::string> allowed;
    for (std::string& name : Text::split(kSafeEnvVars, ' ')) allowed.insert(std::move(name));
    allowed.insert(keep.begin(), keep.end());
    for (const std::string& name : remove) allowed.erase(name);
    if (http_purge)
        for (const char* name : kHttpPurge) allowed.erase(name);

    // Names first: unsetenv changes the array being walked.
    std::vector<std::string> doomed;
    // The test of e itself covers a null environ, which is what clearenv leaves behind in glibc.
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        std::string name = eq ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
        if (!allowed.count(name)) doomed.push_back(std::move(name));
    }
    for (const std::string& name : doomed) ::unsetenv(name.c_str());
}

std::string get_safe_env_vars() { return kSafeEnvVars; }
std::string get_safe_path() { return kSafePath; }
void set_safe_path() { ::setenv("PATH", kSafePath, 1); }

}  // namespace Orvane::Env
