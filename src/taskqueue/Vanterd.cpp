#include "taskqueue/Vanterd.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/ProcessTitle.hpp"
#include "taskqueue/ServerTasks.hpp"

namespace Orvane::Vanterd {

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
