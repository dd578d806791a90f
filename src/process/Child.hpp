// Owners for the two resources every child process comes with: its
// descriptors and the process itself.
//
// `Child` owns a started child through a pidfd: it waits with a deadline by
// polling the pidfd (no SIGCHLD handler is ever installed, so the rest of
// the program is unaffected), and its destructor terminates and reaps a child
// that nobody waited for, so an error between fork and wait never leaves a
// running child or a zombie behind.
//
//   Orvane::Process::Child child(pid);
//   if (auto status = child.wait_for(5s)) use(*status);
//   else int status = child.terminate(1s);   // SIGTERM, grace, SIGKILL, reap
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "files/UniqueFd.hpp"

namespace Orvane::Process {

using Seconds = std::chrono::duration<double>;

using ::Orvane::UniqueFd;

// A pipe whose both ends are close-on-exec. Throws IO::PipeError.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
    static Pipe create();
};

// Moves a descriptor that landed on 0, 1 or 2 (because the caller had closed
// its own standard descriptors) to a number above 2, so that placing the
// child's standard descriptors cannot clobber it. Close-on-exec is kept.
UniqueFd above_standard(UniqueFd fd);

// The status reported for a child whose status someone else collected (a
// SIGCHLD set to be ignored, or another waiter in the process): exit code
// ECHILD, a failure, as a start failure puts its errno in the exit code.
inline constexpr int LOST_STATUS = ECHILD << 8;

class Child {
public:
    // Takes ownership of the (unreaped) child `pid`. Throws SystemCall when
    // no pidfd can be opened; the child is then killed and reaped first.
    explicit Child(pid_t pid);
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // The pidfd: readable once the child has ended. -1 after reaping.
    int pidfd() const noexcept { return pidfd_.get(); }
    bool reaped() const noexcept { return status_.has_value(); }
    // The wait status once reaped (LOST_STATUS when it could not be collected).
    std::optional<int> status() const noexcept { return status_; }

    // Reaps the child if it has ended; never blocks.
    std::optional<int> try_reap();
    // Waits without limit.
    int wait();
    // Waits at least `limit` (on the monotonic clock) for the child to end;
    // nullopt when it is still running then.
    std::optional<int> wait_for(Seconds limit);
    // Sends SIGTERM, waits up to `grace`, then SIGKILL, and always reaps.
    // Returns the wait status. A child that has ended already is only reaped.
    int terminate(Seconds grace) noexcept;

private:
    void signal(int sig) noexcept;
    int reap_blocking() noexcept;

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    std::optional<int> status_;
};

}  // namespace Orvane::Process
