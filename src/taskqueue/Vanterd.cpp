#include "taskqueue/Vanterd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <string>
#include <vector>

#include "core/Exception.hpp"
#include "core/LocaleHandle.hpp"
#include "core/ProcessTitle.hpp"
#include "taskqueue/ServerTasks.hpp"

namespace Orvane::Vanterd {

bool open_standard_descriptors() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Without O_CLOEXEC: these are the standard descriptors that every
        // child is meant to inherit. The lowest free number is `fd` itself,
        // as the lower ones are open by now.
        int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got < 0) return false;
        if (got != fd) {
            int moved = ::dup2(got, fd);
            ::close(got);
            if (moved != fd) return false;
        }
    }
    return true;
}

namespace {
// The refusal in the user's language. It must leave the panel untouched (a
// user without root cannot make the command write anything), so a locale
// that cannot be had gives the English text without a log line.
std::string refusal_text() {
    std::vector<std::string> args{ProcessTitle::get()};
    try {
        if (auto handle = LocaleHandle::get_handle()) return handle->makevar(kNotRootPhrase, args);
    } catch (...) {
    }
    return ExceptionMessage::Raw::convert_localized_to_raw(kNotRootPhrase, args);
}
}  // namespace

int run() {
    ProcessTitle::set(kTitle);
    if (::geteuid() != 0) {
        std::string line = refusal_text() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return 1;
    }
    ServerTasks::schedule_task({kPlugin}, kDelaySeconds, {kCommand});
    return 0;
}

}  // namespace Orvane::Vanterd
