/*
 * Guards loaders during an installation: an environment variable marks that phase, and while it is
 * set a program whose process name is not the installer's gets a PlainError naming what it tried
 * to load.
 */
#include "config/InstallPhase.hpp"

#include <cstdlib>
#include <string>

#include "core/Exception.hpp"
#include "core/Logger.hpp"

namespace Orvane::Config::InstallPhase {

bool installing() {
    const char* v = std::getenv("ORVANE_BASE_INSTALL");
    return v && *v;
}

void refuse_unless_installer(std::string_view what) {
    if (!installing() || Logger::find_progname() == INSTALLER) return;
    std::string text(what);
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    throw PlainError(text + " cannot be loaded while the panel is being installed, except by " +
                     std::string(INSTALLER) + ".");
}

}  // namespace Orvane::Config::InstallPhase
