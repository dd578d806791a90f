// Opening a file with exactly the permissions asked for, whatever the umask.
//
//   Orvane::UniqueFd fd = Orvane::FileUtils::Open::sysopen_with_real_perms(
//       path, O_WRONLY | O_CREAT | O_EXCL, 0640);        // mode is 0640 even under umask 077
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "files/UniqueFd.hpp"

namespace Orvane::FileUtils::Open {

// Flags as a number, or as a text of flag names joined by "|" (it must
// start with "O", the names' common first letter; see Fcntl::or_flags).
using Flags = std::variant<int, std::string>;

// open(2) with O_CLOEXEC added. With `permissions` (masked to 0777) a
// created file gets exactly those bits: the umask is set to their
// complement for the call. Without them a created file gets 0666 less the
// umask. Returns the descriptor, or an empty one with errno set.
UniqueFd sysopen_with_real_perms(const std::string& path, const Flags& flags,
                                 std::optional<mode_t> permissions = std::nullopt);

// Opens a file that must be a regular one, for paths in directories others
// may write to. The open itself never waits (O_NONBLOCK): a FIFO or a
// device planted at the path would otherwise hold the caller, and whatever
// lock it has, until someone opened the other end. Anything but a regular
// file is refused with EINVAL; the descriptor returned blocks again like an
// ordinary one. O_CLOEXEC and O_NOCTTY are added to `flags`; `mode` is for
// O_CREAT. When `st` is given it receives the file's status as soon as the
// file is open, also when it is refused. Returns the descriptor, or an empty
// one with errno set.
UniqueFd open_regular(const std::string& path, int flags, mode_t mode = 0, struct stat* st = nullptr);

}  // namespace Orvane::FileUtils::Open
