// The fixed texts of the vanterd command.
#pragma once

namespace Orvane::Vanterd {

inline constexpr const char* kTitle = "vanterd";
inline constexpr const char* kNotRootMessage = "This command must be run as root: ";
inline constexpr const char* kPlugin = "OvServicesTasks";
inline constexpr const char* kCommand = "hupvanterd";
inline constexpr const char* kDelaySeconds = "5";

// The program body; returns the exit status. Errors of the scheduling step
// propagate to the caller.
int run();

}  // namespace Orvane::Vanterd
