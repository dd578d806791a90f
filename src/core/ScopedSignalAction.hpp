// Sets a signal's action for a scope and puts the earlier one back, with its
// mask and flags, when the scope ends.
//
//   Orvane::ScopedSignalAction chld(SIGCHLD, SIG_DFL);   // no SA_NOCLDWAIT either
//   std::optional<Orvane::ScopedSignalAction> xfsz;
//   if (again) xfsz.emplace(SIGXFSZ, SIG_IGN);           // only from some point on
//
// The new action has no flags and an empty mask, so a caller's
// SA_NOCLDWAIT or SA_RESTART never carries over into the scope.
#pragma once

#include <signal.h>

namespace Orvane {

class ScopedSignalAction {
public:
    ScopedSignalAction(int sig, void (*handler)(int)) noexcept : sig_(sig) {
        struct sigaction wanted {};
        wanted.sa_handler = handler;
        sigemptyset(&wanted.sa_mask);
        active_ = ::sigaction(sig, &wanted, &saved_) == 0;
    }
    ~ScopedSignalAction() {
        if (active_) ::sigaction(sig_, &saved_, nullptr);
    }
    ScopedSignalAction(const ScopedSignalAction&) = delete;
    ScopedSignalAction& operator=(const ScopedSignalAction&) = delete;

    // False when the action could not be set (an invalid signal number).
    bool active() const noexcept { return active_; }

private:
    int sig_;
    bool active_ = false;
    struct sigaction saved_ {};
};

}  // namespace Orvane
