// Writing data as JSON only when the JSON component is already loaded: for
// caches that are worth writing when the codec is at hand and not worth
// loading it for.
//
//   Orvane::FileUtils::Write::JSON::Lazy::write_file(cache_path, entries, 0600);  // false: not
//   loaded, nothing written
#pragma once

#include <sys/types.h>

#include <string>

#include "core/Json.hpp"

namespace Orvane::FileUtils::Write::JSON::Lazy {

// False, writing nothing, unless the JSON component is loaded. Otherwise
// writes `data` (compact, or indented for the _pretty forms) and returns
// true: to a path through the atomic writer with exactly `permissions`; to
// an open handle by setting its mode to `permissions` and rewriting it in
// place (write_fh). Failures throw as the writers do; a refused mode
// change IO::ChmodError {permissions, error}.
bool write_file(const std::string& path, const Json& data, mode_t permissions = 0600);
bool write_file(int fd, const Json& data, mode_t permissions = 0600);
bool write_file_pretty(const std::string& path, const Json& data, mode_t permissions = 0600);
bool write_file_pretty(int fd, const Json& data, mode_t permissions = 0600);

}  // namespace Orvane::FileUtils::Write::JSON::Lazy
