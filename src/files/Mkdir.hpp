// Making sure a directory exists with the mode it should have, without
// ever following a symbolic link at the path.
//
//   Orvane::Mkdir::ensure_directory_existence_and_mode("/var/orvane/cache/x", 0700);
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace Orvane::Mkdir {

// When `path` is a directory: sets its mode bits (the low 12) to `mode` if
// they differ and returns -1, else 0. Otherwise creates it (and every
// missing level above it, from the top) with exactly `mode` whatever the
// umask (0777 less the umask without a mode) and returns the number of
// directories created.
//
// A symbolic link (or any other non-directory) at the path, or at a level
// this call creates, is never followed: IO::DirectoryCreateError {path,
// mode, error EEXIST}. Other failures: IO::DirectoryCreateError {path, mode,
// error}; IO::ChmodError {path, permissions, error}.
int ensure_directory_existence_and_mode(const std::string& path, std::optional<mode_t> mode = std::nullopt);

}  // namespace Orvane::Mkdir
