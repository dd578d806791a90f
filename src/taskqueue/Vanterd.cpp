#include "taskqueue/Vanterd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <string>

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

int run() {
    ProcessTitle::set(kTitle);
    if (::geteuid() != 0) {
        std::string line = std::string(kNotRootMessage) + ProcessTitle::get() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return 1;
    }
    ServerTasks::schedule_task({kPlugin}, kDelaySeconds, {kCommand});
    return 0;
}

}  // namespace Orvane::Vanterd
