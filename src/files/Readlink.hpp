// Following a chain of symbolic links to the path it finally names.
//
//   std::string real = Orvane::Readlink::deep("/etc/localtime");
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace Orvane::Readlink {

struct Options {
    // When set, every link in the chain must belong to this uid; a link of
    // anyone else throws Permission {path, uid, error EPERM}. Root uses it
    // so that a link planted by a user cannot aim its writes elsewhere.
    std::optional<uid_t> owner = std::nullopt;
};

// Resolves the last component of `path` while it is a symbolic link
// (relative targets against the link's own directory) and returns the first
// path that is not a link: an existing file or a name that does not exist
// yet. Directories above the last component are not resolved. More than 40
// links: IO::ReadlinkError {path, error ELOOP}; other lstat failures:
// IO::StatError {path, error}.
std::string deep(const std::string& path, const Options& options = {});

}  // namespace Orvane::Readlink
