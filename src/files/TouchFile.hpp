// Bringing a file's modification time up to now, creating the file when it
// is missing.
//
//   if (!Orvane::FileUtils::TouchFile::touchfile(marker)) ...   // logged already
#pragma once

#include <string>

namespace Orvane::FileUtils::TouchFile {

// True when the mtime of `path` was set to now or the file was created.
// Tries, in order: setting the times, opening the file for appending
// (which creates it), and the system touch command. Every failure is
// logged as a warning, never thrown. With `fail_ok` a failed open is not
// logged and nothing more is tried; `verbose` logs the use of the command.
bool touchfile(const std::string& path, bool verbose = false, bool fail_ok = false);

}  // namespace Orvane::FileUtils::TouchFile
