// The task queue's and the scheduler's state files on any contents, read
// the way the panel reads them: a queue or scheduler opens its file in a
// private directory. A damaged or foreign file is moved aside and the
// object starts empty; a file that loads gives tasks that are whole.
#include <filesystem>
#include <string>

#include "FuzzSupport.hpp"
#include "core/Paths.hpp"
#include "taskqueue/Scheduler.hpp"
#include "taskqueue/Task.hpp"
#include "taskqueue/TaskQueue.hpp"

namespace {

void check(const Orvane::TaskQueue::Task& t) {
    OrvaneFuzz::require(!t.uuid().empty(), "a loaded task has an identifier");
    (void)t.full_command();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    using Orvane::TaskQueue;
    const std::string_view text = text_of(data, size);
    static Orvane::Paths::ScopedTestRoot root(work_dir() + "/root");
    const std::string state = work_dir() + "/state";
    std::filesystem::remove_all(state);
    std::filesystem::create_directories(state);

    write_file(state + "/q.json", text);
    accepted([&] {
        TaskQueue queue({.name = "q", .state_dir = state, .state_timeout = 5});
        const auto lists = queue.snapshot_task_lists();
        for (const auto* list : {&lists.waiting, &lists.processing, &lists.deferred})
            for (const auto& t : *list) check(t);
    });

    write_file(state + "/s_sched.json", text);
    accepted([&] {
        TaskQueue::Scheduler sched({.name = "s", .state_dir = state, .state_timeout = 5});
        for (const auto& item : sched.snapshot_task_schedule()) check(item.task);
        (void)sched.seconds_until_next_task();
    });
    return 0;
}
