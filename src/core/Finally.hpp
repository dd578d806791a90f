// A guard that runs clean-up actions when it goes out of scope, in the order
// they were added, only in the process that made it (a forked child never
// runs its parent's clean-up). An action that throws is logged as a warning
// and the others still run; the destructor never throws and leaves errno as
// it was.
//
//   Orvane::Finally cleanup([&] { ::unlink(tmp.c_str()); });
//   cleanup.add([&] { ::close(fd); });
//   ... on success: auto pending = cleanup.skip();   // nothing runs
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Orvane {

class Finally {
public:
    using Action = std::function<void()>;

    Finally();
    template <class... Actions>
    explicit Finally(Action first, Actions&&... rest) : Finally() {
        add(std::move(first));
        (add(Action(std::forward<Actions>(rest))), ...);
    }
    ~Finally();
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

    Finally& add(Action action);
    // Removes and returns the pending actions: none of them will run.
    std::vector<Action> skip();
    size_t pending() const { return todo_.size(); }

    // The safe stack trace of where the guard was made.
    std::string from() const;

private:
    pid_t pid_;
    std::deque<Action> todo_;
    std::shared_ptr<std::vector<void*>> from_;
};

}  // namespace Orvane
