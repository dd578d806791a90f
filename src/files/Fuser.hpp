// Which processes hold given files open, read from the process file system.
//
//   auto holders = Orvane::Fuser::check({"/var/orvane/queue.lock"});
//   for (pid_t pid : holders["/var/orvane/queue.lock"]) ...
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace Orvane::Fuser {

// For each path, the ascending process ids that hold it open (an empty list
// for none). Processes we may not inspect are skipped.
std::map<std::string, std::vector<pid_t>> check(const std::vector<std::string>& paths);

// The process ids listed in the process file system, ascending.
std::vector<pid_t> running_processes();

// The paths among `paths` that process `pid` holds open, sorted.
std::vector<std::string> proc_has_open_files(pid_t pid, const std::vector<std::string>& paths);

}  // namespace Orvane::Fuser
