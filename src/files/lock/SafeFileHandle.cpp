/*
 * Keeps one descriptor through moves, release and close, and reads or writes whole files on it,
 * going on after interrupted or partial calls. A negative fd_ means nothing is owned, and moving
 * out, release() and close() all leave it at -1, so the same number is not closed twice. Reading
 * keeps its own offset, while writing and truncating use the descriptor's file position.
 */
#include "files/lock/SafeFileHandle.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"

namespace Orvane::SafeFile {

Handle::~Handle() { close(); }

Handle::Handle(Handle&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), writable_(other.writable_) {
    other.fd_ = -1;
}

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        writable_ = other.writable_;
        other.fd_ = -1;
    }
    return *this;
}

int Handle::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Handle::reset(int fd, std::string path) noexcept {
    close();
    fd_ = fd;
    path_ = std::move(path);
    // The mark does not carry over to the new descriptor, so an opener that wants it calls
    // set_writable after reset.
    writable_ = false;
}

int Handle::close() noexcept {
    if (fd_ < 0) return 0;
    int fd = fd_;
    fd_ = -1;
    // Never retried: after EINTR the number may already be reused.
    if (::close(fd) == 0) return 0;
    // Saved first, because building and logging the message can change errno.
    int e = errno;
    try {
        ErrnoGuard keep;
        Debug::log_warn("The system failed to close the file “" + path_ + "”: " + std::strerror(e));
    } catch (...) {
    }
    errno = e;
    return e;
}

std::string Handle::read_all() const {
    std::string out;
    char buf[65536];
    // pread leaves the file position alone, so a read between two writes does not move the second
    // one.
    off_t pos = 0;
    while (true) {
        ssize_t n = ::pread(fd_, buf, sizeof buf, pos);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_exception("IO::FileReadError", Json{{"path", path_}, {"error", errno}});
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    return out;
}

void Handle::write_all(std::string_view data) const {
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_exception("IO::WriteError", Json{{"path", path_}, {"error", errno}});
        }
        // Zero bytes taken sets no errno and would loop forever, so it is reported as EIO.
        if (n == 0) throw_exception("IO::WriteError", Json{{"path", path_}, {"error", EIO}});
        data.remove_prefix(static_cast<size_t>(n));
    }
}

void Handle::truncate_all() const {
    // ftruncate does not move the position; without the seek a later write could start past the
    // end and leave a gap of zero bytes.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0)
        throw_exception("IO::FileTruncateError", Json{{"path", path_}, {"error", errno}});
}

}  // namespace Orvane::SafeFile
