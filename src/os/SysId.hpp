// The user and group id calls. They go through the C library, which applies
// a change to every thread of the process (the raw system calls would change
// only the calling thread). Every id is typed and every argument required:
// nothing missing can quietly become 0.
//
//   Orvane::Sys::Id::setgroups({1000});
//   Orvane::Sys::Id::setresgid(1000, 1000, 1000);
//   Orvane::Sys::Id::setresuid(1000, 1000, 1000);
//
// Each returns the call's result (0) and throws SystemCall, carrying the name,
// the errno and the arguments, when the call fails.
#pragma once

#include <sys/types.h>

#include <vector>

namespace Orvane::Sys::Id {

int setresuid(uid_t ruid, uid_t euid, uid_t suid);
int setresgid(gid_t rgid, gid_t egid, gid_t sgid);
// Sets the supplementary groups to exactly `gids` (an empty list clears them).
int setgroups(const std::vector<gid_t>& gids);

// The process's supplementary groups.
std::vector<gid_t> getgroups();

}  // namespace Orvane::Sys::Id
