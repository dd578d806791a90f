// A scoped umask: set for a block, put back when the block ends.
//
//   { Orvane::Umask guard(0); ::mkdir(path, 0755); }   // exactly 0755
#pragma once

#include <sys/types.h>

namespace Orvane {

class Umask {
public:
    // Sets the umask to `mask` and remembers the previous one. Explicit: a
    // bare number must not silently become a process-wide setting.
    explicit Umask(mode_t mask);
    // Restores the previous umask; warns (old, new, current in octal) when
    // someone changed it in between, since that change is now undone.
    ~Umask();
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

    mode_t previous() const { return previous_; }

private:
    mode_t previous_;
    mode_t mask_;
};

}  // namespace Orvane
