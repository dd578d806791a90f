// Environments for child processes, built as maps so that no name appears
// twice and later choices replace earlier ones.
//
//   auto env = Orvane::ChildEnv::cleaned(Orvane::ChildEnv::current());
//   env["HOME"] = home;
//   std::vector<std::string> entries = Orvane::ChildEnv::to_entries(env);  // "NAME=value"
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane::ChildEnv {

using EnvMap = std::map<std::string, std::string>;

// The process's environment (the first of repeated names, as getenv sees it).
EnvMap current();
// Only the allow-listed variables of `env`.
EnvMap cleaned(const EnvMap& env);
// The allow-list of variables a cleaned environment keeps.
const std::vector<std::string>& safe_env_vars();
// The search path children fall back on.
std::string_view safe_path();
// "NAME=value" entries in name order.
std::vector<std::string> to_entries(const EnvMap& env);

}  // namespace Orvane::ChildEnv
