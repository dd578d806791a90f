#include "core/Finally.hpp"

#include <unistd.h>

#include "core/Destruct.hpp"
#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/StackTrace.hpp"

namespace Orvane {

// Only the return addresses are kept: most guards never need their origin,
// and symbolising is the costly part.
Finally::Finally() : pid_(::getpid()), from_(std::make_shared<std::vector<void*>>(StackTrace::capture(32))) {}

Finally& Finally::add(Action action) {
    if (action) todo_.push_back(std::move(action));
    return *this;
}

std::vector<Finally::Action> Finally::skip() {
    std::vector<Action> out(std::make_move_iterator(todo_.begin()), std::make_move_iterator(todo_.end()));
    todo_.clear();
    return out;
}

std::string Finally::from() const {
    return StackTrace::sanitize_longmess(StackTrace::symbolize(*from_, 1));
}

Finally::~Finally() {
    if (todo_.empty() || ::getpid() != pid_) return;
    ErrnoGuard keep;
    if (Destruct::in_dangerous_global_destruction()) {
        // The state these actions rely on may already be gone: report loudly
        // instead of running them, but never throw out of a destructor.
        try {
            Debug::log_die("Orvane::Finally: " + Logger::find_progname() +
                           " still had clean-up pending at final teardown; the guard was made at:\n" + from());
        } catch (...) {
        }
        todo_.clear();
        return;
    }
    while (!todo_.empty()) {
        Action action = std::move(todo_.front());
        todo_.pop_front();
        try {
            action();
        } catch (const std::exception& e) {
            try {
                Debug::log_warn("Orvane::Finally: a clean-up action failed: " + get_string(e));
            } catch (...) {
            }
        } catch (...) {
            try {
                Debug::log_warn("Orvane::Finally: a clean-up action failed with an unknown error.");
            } catch (...) {
            }
        }
    }
}

}  // namespace Orvane
