// Running a function in a forked child without waiting for it.
//
// The child runs the function under a catch-all and always ends with _exit:
// it never returns into the caller's frames, never runs the parent's
// destructors or exit handlers, and never lets an exception escape. Its exit
// status is 0 when the function returned, else the errno seen when the
// failure was caught, or DEFAULT_ERROR_CODE when errno was 0.
//
//   pid_t pid = Orvane::ForkAsync::do_in_child([&] { write_report(path); });
//   ... waitpid(pid, &status, 0);
#pragma once

#include <sys/types.h>

#include <functional>

namespace Orvane::ForkAsync {

// The child's exit status when its function fails without an errno.
inline constexpr int DEFAULT_ERROR_CODE = 127;

// Process-wide switches for failing children: `quiet` prints nothing;
// `no_warn` prints the failure's text on standard error without also
// logging a warning.
bool& quiet();
bool& no_warn();

// Forks and runs `code` in the child; returns the child's pid at once. The
// caller owns the child and must reap it. Pending standard I/O output is
// flushed before the fork so that it is not written twice. errno is kept
// across the call. Throws IO::ForkError {error} when fork fails.
[[nodiscard]] pid_t do_in_child(const std::function<void()>& code);

// do_in_child with `quiet` set for this call.
[[nodiscard]] pid_t do_in_child_quiet(const std::function<void()>& code);

// do_in_child for a function that chooses the child's exit status: the
// child ends with what `code` returns (its low 8 bits); a failure ends it as
// in do_in_child.
[[nodiscard]] pid_t do_in_child_with_status(const std::function<int()>& code);

}  // namespace Orvane::ForkAsync
