#include "process/Child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"

namespace Orvane::Process {

namespace {

using Clock = std::chrono::steady_clock;

// The grace a destructor gives a child it has to clean up after.
constexpr Seconds kCleanupGrace{1.0};

int poll_ms(Seconds left) {
    if (left <= Seconds::zero()) return 0;
    double ms = std::ceil(left.count() * 1000.0);
    return ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

// Waits until `fd` is readable or `deadline` passes; true when readable.
bool readable_before(int fd, Clock::time_point deadline) {
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int n = ::poll(&p, 1, poll_ms(deadline - Clock::now()));
        if (n > 0) return true;
        if (n == 0) {
            if (Clock::now() >= deadline) return false;
            continue;  // woke early: poll rounds its time-out
        }
        if (errno != EINTR) return false;
    }
}

}  // namespace

Pipe Pipe::create() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_exception("IO::PipeError", Json{{"error", errno}});
    Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
    p.read = above_standard(std::move(p.read));
    p.write = above_standard(std::move(p.write));
    return p;
}

UniqueFd above_standard(UniqueFd fd) {
    if (!fd.valid() || fd.get() > 2) return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw_exception("SystemCall", Json{{"name", "fcntl"}, {"error", errno}});
    return UniqueFd(moved);
}

Child::Child(pid_t pid) : pid_(pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        int err = errno;
        ::kill(pid, SIGKILL);
        reap_blocking();
        throw_exception("SystemCall", Json{{"name", "pidfd_open"}, {"error", err}});
    }
    // pidfd_open gives a close-on-exec descriptor; keep it off 0-2 like the rest.
    pidfd_ = above_standard(UniqueFd(fd));
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), status_(other.status_) {
    other.status_ = 0;  // the moved-from handle owns nothing
}

Child::~Child() {
    if (pid_ > 0 && !status_) terminate(kCleanupGrace);
}

std::optional<int> Child::try_reap() {
    if (status_) return status_;
    int st = 0;
    pid_t r;
    do r = ::waitpid(pid_, &st, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid_) {
        status_ = st;
        pidfd_.reset();
    } else if (r < 0) {
        // ECHILD: someone else collected the status. Whatever it was, it is
        // lost, and a lost status must never read as a success.
        status_ = LOST_STATUS;
        pidfd_.reset();
    }
    return status_;
}

int Child::reap_blocking() noexcept {
    int st = 0;
    pid_t r;
    do r = ::waitpid(pid_, &st, 0);
    while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? st : LOST_STATUS;
    pidfd_.reset();
    return *status_;
}

int Child::wait() {
    if (status_) return *status_;
    return reap_blocking();
}

std::optional<int> Child::wait_for(Seconds limit) {
    if (status_) return status_;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    if (!readable_before(pidfd_.get(), deadline)) return std::nullopt;
    return try_reap();
}

void Child::signal(int sig) noexcept {
    // Through the pidfd, so that the signal can never reach a process that
    // reused the number.
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0);
}

int Child::terminate(Seconds grace) noexcept {
    if (status_) return *status_;
    ErrnoGuard keep;
    if (auto st = try_reap()) return *st;
    signal(SIGTERM);
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(grace);
    if (readable_before(pidfd_.get(), deadline)) {
        if (auto st = try_reap()) return *st;
    }
    signal(SIGKILL);
    return reap_blocking();
}

}  // namespace Orvane::Process
