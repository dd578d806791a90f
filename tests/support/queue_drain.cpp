// queue_drain: what the panel's queue-processing service does with the
// server-task queue, driven through the library: wait until the first
// scheduled entry is due, move the due entries into the queue, run what is
// waiting and wait for the children. The outside calls of every plug-in are
// replaced by recorders that append one line per call to a file.
//
//   queue_drain --record FILE [--wait SECONDS] [--root DIR]
//
// Prints "moved N started M" (M: the children started) and exits 0; exits 2 on bad usage and 1 on an
// error (its text on standard error).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "PluginFakes.hpp"
#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "taskqueue/OvServicesTasks.hpp"
#include "taskqueue/ServerTasks.hpp"

namespace {

using Services = Orvane::TaskProcessors::OvServicesTasks;

// One write per line with O_APPEND: lines of several children never mix.
void append_record(const std::string& path, const std::string& what) {
    std::string line = what + " " + std::to_string(::getpid()) + "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw Orvane::PlainError("cannot open the record file " + path);
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!ok) throw Orvane::PlainError("cannot write the record file " + path);
}

class Recorder : public Services::Actions {
public:
    explicit Recorder(std::string path) : path_(std::move(path)) {}
    void send_hup_vanterd() override { record("hup"); }
    void fpm_checked_reload() override { record("fpm-reload"); }
    void change_directory(const std::string& dir) override { record("cd " + dir); }
    int checked_system(const Orvane::TaskQueue::Processor::SystemArgs& a) override {
        std::string line = "run " + a.cmd;
        for (const auto& x : a.args) line += " " + x;
        record(line);
        return 0;
    }

private:
    void record(const std::string& what) { append_record(path_, what); }
    std::string path_;
};

int usage() {
    std::fputs("usage: queue_drain --record FILE [--wait SECONDS] [--root DIR]\n", stderr);
    return 2;
}

int drain(const std::string& record, int wait_seconds) {
    namespace ST = Orvane::ServerTasks;
    Services::set_actions(std::make_shared<Recorder>(record));
    PluginFakes::All([&](const std::string& line) { append_record(record, line); }).install();
    ST::load_taskqueue_modules();
    std::vector<std::string> components = PluginFakes::components();
    components.insert(components.begin(), Services::kComponent);
    for (const auto& c : components)
        if (!Orvane::TaskQueue::PluginManager::load_plugin_by_name(c).value_or(false))
            throw Orvane::PlainError("the plug-in " + c + " did not load");
    Orvane::TaskQueue::Scheduler::DupeSupport scheduler({.name = ST::kQueueName, .state_dir = ST::queue_dir()});
    Orvane::TaskQueue queue({.name = ST::kQueueName, .state_dir = ST::queue_dir()});

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    for (;;) {
        auto left = scheduler.seconds_until_next_task();
        if (!left || *left <= 0 || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    size_t moved = scheduler.process_ready_tasks(queue);
    size_t started = 0;
    // The queue runs a few children at a time: start what may start, wait
    // for those running, and go on until nothing runs and nothing can start.
    for (;;) {
        // A task held back by its deferral tags starts nothing.
        while (queue.has_work_to_do())
            if (queue.process_next_task() == false) ++started;
        if (queue.how_many_in_process() == 0) break;
        queue.finish_all_processing();
    }
    std::printf("moved %zu started %zu\n", moved, started);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string record, root;
    int wait_seconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--record")
            record = argv[++i];
        else if (a == "--wait")
            wait_seconds = std::atoi(argv[++i]);
        else if (a == "--root")
            root = argv[++i];
        else
            return usage();
    }
    if (record.empty()) return usage();
    try {
        std::optional<Orvane::Paths::ScopedTestRoot> rerooted;
        if (!root.empty()) rerooted.emplace(root);
        return drain(record, wait_seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "queue_drain: %s\n", Orvane::get_string(e).c_str());
        return 1;
    }
}
