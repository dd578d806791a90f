// Low-level reads and writes on open handles, and the interface of
// writable handles that are not descriptors (they pass what is written to
// a callback).
//
//   Orvane::IO::Flush::write_all(nonblocking_fd, 30, text);   // throws Timeout after 30 s of no progress
//   Orvane::IO::Flush::write_all(nonblocking_fd, std::nullopt, text);   // waits as long as it takes
//   auto chunk = Orvane::IO::read_bytes_to_end_of_line(stream, 65536);
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace Orvane::IO {

// A writable handle. Those with a descriptor of their own say so through
// fileno(); the others return -1 and are written only through print().
class Writer {
public:
    virtual ~Writer() = default;
    virtual int fileno() const { return -1; }
    // Writes `data` whole; false when the write gave nothing.
    virtual bool print(std::string_view data) = 0;
};

// Reads `count` bytes from `stream` and then the rest of the line they end
// in (through its line feed), so that a caller reading in chunks never
// splits a line. nullopt at end of file. A read error throws
// IO::FileReadError {error}.
std::optional<std::string> read_bytes_to_end_of_line(std::FILE* stream, size_t count = 32768);

namespace Flush {

// Writes all of `data` to `fd`, retrying interrupted writes. When the
// descriptor is not ready (EAGAIN) it waits until it is writable, at most
// `timeout` seconds per wait: 0 (or less) does not wait at all, so a
// descriptor that is not ready times out at once; nullopt waits without
// limit. Failures: a wait error
// SystemCall {name "poll", error}; no progress within the time-out a raw
// Timeout {timeout}; a write error IO::WriteError {error, length: the
// bytes not yet written}. errno is kept.
void write_all(int fd, std::optional<double> timeout, std::string_view data);

}  // namespace Flush

}  // namespace Orvane::IO
