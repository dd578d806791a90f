// Opening a file with exactly the permissions asked for, whatever the umask.
//
//   Orvane::UniqueFd fd = Orvane::FileUtils::Open::sysopen_with_real_perms(
//       path, O_WRONLY | O_CREAT | O_EXCL, 0640);        // mode is 0640 even under umask 077
#pragma once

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

}  // namespace Orvane::FileUtils::Open
