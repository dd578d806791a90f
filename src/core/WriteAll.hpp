// Writes a whole text to a descriptor, resuming after short writes and
// interruptions. For the reporting paths (logs, standard error), which must
// not throw: failure is only the return value.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace Orvane {

inline bool write_all_fd(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace Orvane
