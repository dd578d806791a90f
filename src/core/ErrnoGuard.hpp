// Saves errno on construction and puts it back on destruction, so that
// logging or loading between a failing call and its report cannot change
// the errno the caller is about to report.
//
//   if (open(...) < 0) { Orvane::ErrnoGuard keep; log_warn("..."); }  // errno intact
#pragma once

#include <cerrno>

namespace Orvane {

class ErrnoGuard {
public:
    ErrnoGuard() noexcept : saved_(errno) {}
    ~ErrnoGuard() { errno = saved_; }
    ErrnoGuard(const ErrnoGuard&) = delete;
    ErrnoGuard& operator=(const ErrnoGuard&) = delete;

    int saved() const noexcept { return saved_; }

private:
    int saved_;
};

}  // namespace Orvane
