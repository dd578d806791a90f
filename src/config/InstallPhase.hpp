// While the panel is being installed (ORVANE_BASE_INSTALL set), the files
// that name update servers and update preferences are still the
// installer's to write: only the installer itself may read them then.
//
//   Orvane::Config::InstallPhase::refuse_unless_installer("the sources file");
#pragma once

#include <string_view>

namespace Orvane::Config::InstallPhase {

// The program (by process name) that may read them during installation.
inline constexpr std::string_view INSTALLER = "ovinstall";

// True while ORVANE_BASE_INSTALL is set to a non-empty value.
bool installing();

// Throws PlainError "<what> cannot be loaded while the panel is being
// installed, except by ovinstall." during installation in any other program.
void refuse_unless_installer(std::string_view what);

}  // namespace Orvane::Config::InstallPhase
