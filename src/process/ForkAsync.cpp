#include "process/ForkAsync.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/WriteAll.hpp"

namespace Orvane::ForkAsync {

bool& quiet() {
    static bool value = false;
    return value;
}

bool& no_warn() {
    static bool value = false;
    return value;
}

namespace {

void flush_standard_streams() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

// Writes straight to descriptor 2: the child's stdio state is a copy of the
// parent's and may be in any state.
void write_stderr(std::string text) {
    if (text.empty() || text.back() != '\n') text += '\n';
    write_all_fd(STDERR_FILENO, text);
}

// The body of every child: runs `code`, reports a failure, and ends the
// process without unwinding into the frames of the parent it was copied
// from. Nothing here may throw.
[[noreturn]] void run_child(const std::function<int()>& code, bool be_quiet) noexcept {
    int status = 0;
    try {
        status = code() & 0xff;
    } catch (...) {
        int err = errno;
        status = (err & 0xff) ? (err & 0xff) : DEFAULT_ERROR_CODE;
        if (!be_quiet) {
            try {
                std::string text = get_string(std::current_exception());
                if (!no_warn()) Debug::log_warn(text);
                write_stderr(text);
            } catch (...) {
                write_stderr("The child process failed, and its error could not be shown.");
            }
        }
    }
    try {
        flush_standard_streams();
    } catch (...) {
    }
    ::_exit(status);
}

pid_t fork_and_run(const std::function<int()>& code, bool be_quiet) {
    ErrnoGuard keep;
    // Output still buffered in this process would otherwise be flushed by
    // both the parent and the child.
    flush_standard_streams();
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        throw_exception("IO::ForkError", Json{{"error", err}});
    }
    if (pid == 0) run_child(code, be_quiet);
    return pid;
}

}  // namespace

pid_t do_in_child(const std::function<void()>& code) {
    return fork_and_run([&] { code(); return 0; }, quiet());
}

pid_t do_in_child_quiet(const std::function<void()>& code) {
    return fork_and_run([&] { code(); return 0; }, true);
}

pid_t do_in_child_with_status(const std::function<int()>& code) { return fork_and_run(code, quiet()); }

}  // namespace Orvane::ForkAsync
