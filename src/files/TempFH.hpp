// Temporary files that need no name: gone as soon as the last descriptor
// closes.
//
//   Orvane::UniqueFd tmp = Orvane::TempFH::create();   // memfd, else an unlinked file in the temp dir
#pragma once

#include "files/UniqueFd.hpp"

namespace Orvane {

namespace TempFH {

// Memfd::create, or when that fails an unnamed temporary file of the
// temporary directory (O_TMPFILE, else a created and unlinked name).
// Close-on-exec; errno is kept. Failure of both: IO::FileCreateError
// {path, error}.
UniqueFd create();

}  // namespace TempFH

}  // namespace Orvane
