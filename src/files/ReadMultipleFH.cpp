// The reading loop waits with poll, whose set has no ceiling on descriptor
// numbers, against deadlines of the monotonic clock, so that a change of
// the wall clock neither ends nor stretches a reading.
#include "files/ReadMultipleFH.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>

#include "core/Exception.hpp"
#include "files/FHUtils.hpp"
#include "files/UniqueFd.hpp"

namespace Orvane {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

int to_poll_ms(double seconds) { return static_cast<int>(std::ceil(seconds * 1000.0)); }

}  // namespace

ReadMultipleFH::ReadMultipleFH(Options options) {
    sources_.reserve(options.filehandles.size());
    for (const Handle& h : options.filehandles) {
        int targets = (h.buffer ? 1 : 0) + (h.out_fd >= 0 ? 1 : 0) + (h.out ? 1 : 0);
        if (h.fd < 0 || targets > 1) throw_exception("InvalidParameter", Json{{"name", "filehandles"}, {"value", h.fd}});
        std::string* data = h.buffer ? h.buffer : &own_[h.fd];
        sources_.push_back({h, data});
    }
    for (Source& s : sources_) FHUtils::Blocking::set_non_blocking(s.handle.fd);
    run(options.timeout, options.read_timeout);
}

std::string& ReadMultipleFH::get_buffer(int fd) {
    for (Source& s : sources_)
        if (s.handle.fd == fd) return *s.data;
    throw_exception("InvalidParameter", Json{{"name", "fd"}, {"value", fd}});
}

void ReadMultipleFH::run(double timeout, double read_timeout) {
    const bool overall = timeout > 0;
    const bool silence = read_timeout > 0;
    const Clock::time_point start = Clock::now();
    size_t open_count = sources_.size();
    finished_ = open_count == 0;

    std::vector<struct pollfd> set;
    std::vector<Source*> polled;
    double left = timeout;
    while (!finished_ && (!overall || left > 0)) {
        set.clear();
        polled.clear();
        for (Source& s : sources_) {
            if (!s.open) continue;
            set.push_back({s.handle.fd, POLLIN, 0});
            polled.push_back(&s);
        }
        const bool by_silence = silence && (!overall || read_timeout <= left);
        const int wait_ms = by_silence ? to_poll_ms(read_timeout) : (overall ? to_poll_ms(left) : -1);

        int ready = ::poll(set.data(), set.size(), wait_ms);
        if (ready < 0 && errno != EINTR) throw_exception("SystemCall", Json{{"name", "poll"}, {"error", errno}});
        if (ready == 0) {
            timed_out_ = by_silence ? read_timeout : timeout;
            break;
        }
        for (size_t i = 0; ready > 0 && i < set.size(); ++i) {
            if (set[i].revents == 0) continue;
            Source& s = *polled[i];
            if (set[i].revents & POLLNVAL)
                throw_exception("IO::FileReadError", Json{{"handle", s.handle.fd}, {"error", EBADF}});
            read_ready(s);
            if (!s.open && --open_count == 0) finished_ = true;
            if (s.handle.out_fd >= 0 || s.handle.out) forward(s, read_timeout);
        }
        left = timeout - seconds_between(start, Clock::now());
    }
    for (Source& s : sources_)
        if (s.handle.out_fd >= 0 || s.handle.out) std::string().swap(*s.data);
    if (!finished_ && overall && left <= 0) timed_out_ = timeout;
}

// Reads once; a descriptor at end of file leaves the set.
void ReadMultipleFH::read_ready(Source& source) {
    std::string& data = *source.data;
    const size_t before = data.size();
    data.resize(before + READ_SIZE);
    ssize_t n = retry_eintr([&] { return ::read(source.handle.fd, data.data() + before, READ_SIZE); });
    int error = errno;
    data.resize(before + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n == 0) source.open = false;
    if (n < 0 && error != EAGAIN && error != EWOULDBLOCK)
        throw_exception("IO::FileReadError", Json{{"handle", source.handle.fd}, {"error", error}});
}

void ReadMultipleFH::forward(Source& source, double read_timeout) {
    std::string& data = *source.data;
    if (data.empty()) return;
    int fd = source.handle.out_fd >= 0 ? source.handle.out_fd : source.handle.out->fileno();
    if (fd >= 0)
        IO::Flush::write_all(fd, read_timeout > 0 ? std::optional<double>(read_timeout) : std::nullopt, data);
    else
        source.handle.out->print(data);
    data.clear();
}

}  // namespace Orvane
