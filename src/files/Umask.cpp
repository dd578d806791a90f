/*
 * Swaps the process-wide umask in the constructor and back in the destructor, so nested guards
 * must end in reverse order.
 */
#include "files/Umask.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "core/ErrnoGuard.hpp"
#include "core/Logger.hpp"

namespace Orvane {

namespace {
std::string octal(mode_t m) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m));
    return buf;
}
}  // namespace

// The kernel keeps only the permission bits of a umask.
Umask::Umask(mode_t mask) : previous_(::umask(mask & 0777)), mask_(mask & 0777) {}

Umask::~Umask() {
    ErrnoGuard keep;
    // One call restores and reads, since umask() returns the mask it replaces; the warning
    // follows, and its exceptions must not leave the destructor.
    mode_t current = ::umask(previous_);
    if (current != mask_) {
        try {
            Debug::log_warn("The umask was changed from " + octal(mask_) + " to " + octal(current) +
                            " while a guard held it; restoring " + octal(previous_) + ".");
        } catch (...) {
        }
    }
}

}  // namespace Orvane
