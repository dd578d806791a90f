/*
 * Reads streams in chunks that end at line ends, and writes whole buffers to descriptors that may
 * be non-blocking. The reader tops up one fread with a getline; the writer goes back and forth
 * between write and a poll whenever the descriptor reports EAGAIN. The two paths share no state.
 */
#include "files/IO.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "files/UniqueFd.hpp"

namespace Orvane::IO {

std::optional<std::string> read_bytes_to_end_of_line(std::FILE* stream, size_t count) {
    std::string out(count, '\0');
    size_t got = std::fread(out.data(), 1, count, stream);
    out.resize(got);
    if (std::ferror(stream)) throw_exception("IO::FileReadError", Json{{"error", errno}});
    if (got == 0) return std::nullopt;
    // With count 4 and the input "ab\ncdef\n", fread gives "ab\nc" and getline adds "def\n". A
    // chunk already ending in a line feed must skip this, or a whole further line would be added.
    if (out.back() != '\n' && !std::feof(stream)) {
        char* line = nullptr;
        size_t capacity = 0;
        ssize_t n = ::getline(&line, &capacity, stream);
        int error = errno;
        if (n > 0) out.append(line, static_cast<size_t>(n));
        std::free(line);
        // getline also gives -1 at a plain end of file, when the chunk stopped exactly at the last
        // byte; ferror tells the two apart.
        if (n < 0 && std::ferror(stream)) throw_exception("IO::FileReadError", Json{{"error", error}});
    }
    return out;
}

namespace {

// Waits until `fd` is writable; false when `timeout` seconds passed first
// (nullopt: no limit). A time-out of 0 or less only looks once.
bool wait_writable(int fd, std::optional<double> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout.value_or(0)));
    for (;;) {
        int wait_ms = -1;
        if (timeout) {
            // Rounded up: 0.4 ms left waits 1 ms, where rounding down would give 0 and spin until
            // the deadline.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait_ms = left > 0 ? static_cast<int>(std::min<long long>(left, 2147483647)) : 0;
        }
        struct pollfd p {fd, POLLOUT, 0};
        int r = ::poll(&p, 1, wait_ms);
        // Also true for POLLERR or POLLHUP; the caller's next write then reports the actual error.
        if (r > 0) return true;
        if (r == 0) {
            if (Clock::now() >= deadline) return false;
            continue;  // woke early: poll rounds its time-out
        }
        // After a signal the loop measures again against the same deadline, so interruptions do
        // not lengthen the wait.
        if (errno != EINTR) throw_exception("SystemCall", Json{{"name", "poll"}, {"error", errno}});
    }
}

}  // namespace

void Flush::write_all(int fd, std::optional<double> timeout, std::string_view data) {
    ErrnoGuard keep;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = retry_eintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // False comes only with a time-out set, since poll given -1 does not return 0; so
            // *timeout holds a value below.
            if (!wait_writable(fd, timeout))
                throw_raw("Timeout",
                          fmt::format("The system could not write to descriptor {} within {} seconds.", fd, *timeout),
                          Json{{"timeout", *timeout}});
            continue;
        }
        throw_exception("IO::WriteError", Json{{"error", n < 0 ? errno : EIO}, {"length", data.size() - done}});
    }
}

}  // namespace Orvane::IO
