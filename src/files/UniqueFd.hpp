// Ownership of a file descriptor, and the one helper that retries system
// calls interrupted by a signal.
//
//   Orvane::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) ...;                                   // errno from open
//   ssize_t n = Orvane::retry_eintr([&] { return ::read(fd.get(), buf, len); });
//
// A raw descriptor lives only on the line of the system call; everything
// else holds a UniqueFd. Closing is never retried: after EINTR the
// descriptor may already be gone and its number reused by another open.
#pragma once

#include <cerrno>
#include <unistd.h>

#include <utility>

namespace Orvane {

// Runs `call` again while it fails with EINTR (returns -1 and errno EINTR).
// Every interruptible call goes through here; close() never does.
template <class Call>
auto retry_eintr(Call&& call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    // Takes ownership of `fd` (-1 for none).
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { close_quietly(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    // Two owners of one descriptor would close it twice.
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives up ownership: the caller must close what it gets.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the current descriptor (if any, errno kept) and owns `fd`.
    void reset(int fd = -1) noexcept {
        close_quietly();
        fd_ = fd;
    }

    // Closes now and reports: 0 on success, else -1 with errno set. The
    // descriptor is gone either way.
    int close() noexcept {
        if (fd_ < 0) return 0;
        return ::close(std::exchange(fd_, -1));
    }

private:
    void close_quietly() noexcept {
        if (fd_ < 0) return;
        int saved = errno;
        ::close(std::exchange(fd_, -1));
        errno = saved;
    }

    int fd_ = -1;
};

}  // namespace Orvane
