#include "process/ChildEnv.hpp"

#include "core/Text.hpp"

extern char** environ;

namespace Orvane::ChildEnv {

const std::vector<std::string>& safe_env_vars() {
    static const std::vector<std::string> names = Text::split(
        "LANG LANGUAGE LC_ALL LC_CTYPE LC_MESSAGES LC_COLLATE LC_NUMERIC LC_TIME PATH TERM TZ SHELL "
        "ORVANE_BASE_INSTALL ORVANE_RPM_LOCKED_IN_PARENT",
        ' ');
    return names;
}

std::string_view safe_path() { return "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"; }

EnvMap current() {
    EnvMap env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

EnvMap cleaned(const EnvMap& env) {
    EnvMap out;
    for (const auto& name : safe_env_vars()) {
        auto it = env.find(name);
        if (it != env.end()) out.insert(*it);
    }
    return out;
}

std::vector<std::string> to_entries(const EnvMap& env) {
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

}  // namespace Orvane::ChildEnv
