// The fixed texts of the vanterd command.
#pragma once

namespace Orvane::Vanterd {

inline constexpr const char* kTitle = "vanterd";
inline constexpr const char* kNotRootMessage = "This command must be run as root: ";
// The same message as a phrase of the catalogues, the program name its argument.
inline constexpr const char* kNotRootPhrase = "This command must be run as root: [_1]";
inline constexpr const char* kPlugin = "OvServicesTasks";
inline constexpr const char* kCommand = "hupvanterd";
inline constexpr const char* kDelaySeconds = "5";

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the program opens later gets one of their numbers (and with it the
// log lines meant for standard error). Runs first in main, before anything
// is opened. False when /dev/null cannot be opened.
bool open_standard_descriptors() noexcept;

// The program body; returns the exit status. Errors of the scheduling step
// propagate to the caller.
int run();

}  // namespace Orvane::Vanterd
