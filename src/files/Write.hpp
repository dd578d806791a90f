// Replacing files atomically. A reader of the target sees the old content
// or the new one, never a mix, and a crash at any moment leaves one of the
// two in place (plus, at worst, a stray temporary file beside it).
//
//   Orvane::FileUtils::Write::overwrite(path, text);                 // mode 0600
//   Orvane::FileUtils::Write::overwrite(path, text, {.mode = 0644});
//   Orvane::FileUtils::Write::write(path, text);   // fails when path exists
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/Json.hpp"
#include "files/UniqueFd.hpp"

namespace Orvane::FileUtils::Write {

struct Options {
    // The exact mode of the new file, whatever the umask.
    mode_t mode = 0600;
    // Called with the written, synced temporary file just before it is
    // installed; throwing abandons the write (the target stays as it was).
    std::function<void(int fd)> before_installation = nullptr;
};

// Writes `content` into a new temporary file in the target's directory,
// syncs it, renames it over `path` and syncs the directory (once the rename
// is done the call succeeds: a directory that cannot be opened or synced
// only logs a warning). A symbolic link
// at `path` is followed to its final target, which is what gets replaced;
// when running as root only links that root owns are followed (Permission
// otherwise). Returns the still-open handle of the written file.
//
// Failures: empty path MissingParameter; IO::FileCreateError {path,
// permissions, error}; IO::WriteError {path, error}; SystemCall {name
// "fsync"}; IO::RenameError; whatever before_installation throws. Every
// failure removes the temporary file.
UniqueFd overwrite(const std::string& path, std::string_view content, const Options& options = {});

// As overwrite, but installs with a hard link, so it fails with
// IO::LinkError {error EEXIST} when `path` exists.
UniqueFd write(const std::string& path, std::string_view content, const Options& options = {});

// overwrite, logging any failure as a warning; true when it worked.
bool overwrite_no_exceptions(const std::string& path, std::string_view content, const Options& options = {});

// Puts `content` into the file at `path` the way a program writing that
// file expects it. A regular file is replaced as by overwrite, keeping its
// permission bits and, when root replaces it, its owner and group; a new
// file gets 0666 less the umask. A FIFO, device or socket is never replaced:
// it is opened for writing (a FIFO waits for its reader) and the text is
// written into it. When no temporary file can be created beside an existing
// regular file (a directory the caller may not write) but the file itself
// may be written, the text is written into it in place, cut to its length
// and synced: readers can then see part of it. Links are followed as by
// overwrite.
//
// Failures: as overwrite (a file that cannot be written in place either
// gives the IO::FileCreateError of the temporary file); IO::FileOpenError
// {mode, path, error} for a special file that cannot be opened (ENXIO for a
// socket); IO::StatError; IO::WriteError.
//
//   Orvane::FileUtils::Write::dump_file(path, Orvane::JSON::Dump(data));
void dump_file(const std::string& path, std::string_view content);

// Rewrites an open file in place: seek to 0, write, truncate at the end of
// what was written (throwing as the Autodie calls do).
void write_fh(int fd, std::string_view content);

}  // namespace Orvane::FileUtils::Write
