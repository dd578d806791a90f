// Whether a privileged process may trust a directory it is about to write
// into: another user who can change the directory, or any directory or link
// on the way to it, can aim the process's writes wherever he likes.
//
// A path is trusted when every directory from "/" down to it, and every
// symbolic link met on the way (followed as the kernel would), belongs to
// root or to `owner` (the user whose files go there), and no such directory
// is writable by group or others, except a root-owned sticky one (as /tmp),
// where nobody can replace what he does not own.
//
//   if (::geteuid() == 0) Orvane::TrustedPath::check_trusted_directory("/var/orvane/taskqueue", 0);
//
// The walk only lstat()s and readlink()s: once a directory is trusted,
// nobody but root and `owner` can change what lies below it, so the answer
// still holds when the caller opens the path afterwards.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace Orvane::TrustedPath {

// Nothing when `path` is a trusted directory for `owner`; otherwise the
// reason, a sentence naming the first component that fails (and its owner
// or mode). A relative path is taken from the current directory. Throws
// nothing and keeps errno, so that the logger can ask before it opens a
// file.
std::optional<std::string> distrust_reason(const std::string& path, uid_t owner) noexcept;

// The same as a check: Permission {path, reason} when the path is not a
// trusted directory for `owner`.
void check_trusted_directory(const std::string& path, uid_t owner);

}  // namespace Orvane::TrustedPath
