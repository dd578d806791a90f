// The environment that child processes may see: a fixed allow-list of
// variable names and a fixed safe search path.
//
//   Orvane::Env::clean_env();                            // only allowed names remain
//   Orvane::Env::clean_env({"MY_TOOL_HOME"}, {"TZ"});    // keep one more, drop one allowed
//   Orvane::Env::set_safe_path();
#pragma once

#include <string>
#include <vector>

namespace Orvane::Env {

// Deletes every variable whose name is not in the allow-list; `keep` adds
// names to the list for this call, `remove` takes names out of it. With
// `http_purge`, REMOTE_USER and HTTP_COOKIE are deleted whatever the lists say.
void clean_env(const std::vector<std::string>& keep = {}, const std::vector<std::string>& remove = {},
               bool http_purge = false);

// The allow-list: names separated by single blanks.
std::string get_safe_env_vars();
std::string get_safe_path();
// Sets PATH to the safe search path.
void set_safe_path();

}  // namespace Orvane::Env
