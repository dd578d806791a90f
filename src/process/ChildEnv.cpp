#include "process/ChildEnv.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/Env.hpp"
#include "core/Text.hpp"

extern char** environ;

namespace Orvane::ChildEnv {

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
    // The system's one allow-list, split once.
    static const std::vector<std::string> names = Text::split(Env::get_safe_env_vars(), ' ');
    EnvMap out;
    for (const auto& name : names) {
        auto it = env.find(name);
        if (it != env.end()) out.insert(*it);
    }
    return out;
}

std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) return std::string(name);
    for (const std::string& dir : Text::split(search_path, ':')) {
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = dir + (dir.back() == '/' ? "" : "/") + std::string(name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::string program_file(std::string_view name, std::string_view search_path) {
    if (name.find('/') != std::string_view::npos) return std::string(name);
    const std::string fallback = search_path.empty() ? Env::get_safe_path() : std::string();
    return find_program(name, search_path.empty() ? fallback : search_path).value_or("");
}

std::vector<std::string> to_entries(const EnvMap& env) {
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

}  // namespace Orvane::ChildEnv
