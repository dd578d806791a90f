// Small questions and settings of open descriptors: are two the same, is
// one real, does it block, and turning on flushing after every write.
//
//   Orvane::FHUtils::Blocking::set_non_blocking(pipe_fd);
//   if (Orvane::FHUtils::Blocking::is_set_to_block(fd)) ...
#pragma once

#include <poll.h>

#include <cstdio>
#include <initializer_list>
#include <ostream>
#include <vector>

namespace Orvane::FHUtils {

namespace Tiny {

// True when both name the same valid descriptor.
bool are_same(int a, int b);

// The readiness-wait set for these descriptors: one poll entry each,
// waiting for `events`. (A select bit set cannot hold descriptors of 1024
// and above, so every wait here is a poll.) Negative numbers are refused
// with InvalidParameter.
std::vector<struct pollfd> to_bitmask(const std::vector<int>& fds, short events = POLLIN);

}  // namespace Tiny

namespace OS {

// True when `fd` is a real descriptor number (not -1).
bool is_os_filehandle(int fd);

}  // namespace OS

namespace Autoflush {

// Flush after every write to this stream; nothing else changes.
void enable(std::FILE* stream);
void enable(std::ostream& stream);

}  // namespace Autoflush

namespace Blocking {

// Add or remove O_NONBLOCK (Autodie::fcntl: SystemCall on failure). True.
bool set_non_blocking(int fd);
bool set_blocking(int fd);
// True when reads and writes on `fd` block.
bool is_set_to_block(int fd);

}  // namespace Blocking

}  // namespace Orvane::FHUtils
