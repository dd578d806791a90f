// Environments for child processes, built as maps so that no name appears
// twice and later choices replace earlier ones.
//
//   auto env = Orvane::ChildEnv::cleaned(Orvane::ChildEnv::current());
//   env["HOME"] = home;
//   std::vector<std::string> entries = Orvane::ChildEnv::to_entries(env);  // "NAME=value"
//   auto prog = Orvane::ChildEnv::find_program("echo", env["PATH"]);       // "/usr/bin/echo"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane::ChildEnv {

using EnvMap = std::map<std::string, std::string>;

// The process's environment (the first of repeated names, as getenv sees it).
EnvMap current();
// Only the variables of `env` that the system's allow-list names
// (Env::get_safe_env_vars()).
EnvMap cleaned(const EnvMap& env);
// Where an exec of `name` that searches `search_path` (a PATH value) finds
// it: the first "dir/name" that is an executable regular file. A name that
// holds a "/" is no search and is returned as it is. Empty and relative
// entries of the path are skipped: a root process must never run a program
// from whatever its current directory is. Nothing when no entry has it.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path);
// The file an exec of `name` runs: `name` itself when it holds a "/", else
// what find_program finds in `search_path` (the system's default PATH when
// that is empty). "" when no entry has it: an exec of "" fails with ENOENT,
// where one of the bare name would run a file of the current directory.
std::string program_file(std::string_view name, std::string_view search_path);
// "NAME=value" entries in name order.
std::vector<std::string> to_entries(const EnvMap& env);

}  // namespace Orvane::ChildEnv
