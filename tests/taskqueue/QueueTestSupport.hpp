// Fixtures of the task-queue tests: a re-rooted panel in a private temporary
// directory, processors registered for one test only, and small helpers to
// read state files and the error log.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/Child.hpp"
#include "core/Json.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "taskqueue/Processor.hpp"
#include "taskqueue/Scheduler.hpp"
#include "taskqueue/TaskQueue.hpp"

namespace QueueTest {

using Orvane::Json;
using Task = Orvane::TaskQueue::Task;

// A panel rooted in a temporary directory, with its log directory and a
// queue directory of its own.
struct Panel {
    OrvaneTest::TempDir tmp;
    Orvane::Paths::ScopedTestRoot root{tmp.path()};
    Orvane::LoggerAdapter::Lazy logger{Orvane::Logger::Options{}};
    std::string dir;
    Panel() {
        Orvane::Logger::clear_singleton_stash();
        std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Logs));
        dir = tmp / "q";
    }
    ~Panel() { Orvane::Logger::clear_singleton_stash(); }
    std::string error_log() const { return OrvaneTest::slurp(Orvane::Logger::std_log_file()); }
};

// Registers processors for the life of the object.
class Registered {
public:
    Registered() = default;
    Registered(const std::string& command, std::shared_ptr<Orvane::TaskQueue::Processor> p) { add(command, std::move(p)); }
    ~Registered() {
        for (const auto& c : commands_) {
            try {
                Orvane::TaskQueue::unregister_task_processor(c);
            } catch (...) {
            }
        }
    }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;
    void add(const std::string& command, std::shared_ptr<Orvane::TaskQueue::Processor> p) {
        Orvane::TaskQueue::register_task_processor(command, std::move(p));
        commands_.push_back(command);
    }

private:
    std::vector<std::string> commands_;
};

// A processor whose questions are answered by functions (defaults: the base).
class Scripted : public Orvane::TaskQueue::Processor {
public:
    std::function<bool(const Task&, const Task&)> dupe, over;
    std::function<bool(const Task&)> valid;
    std::vector<std::string> tags;
    std::function<void(const Task&)> work;
    bool is_dupe(const Task& n, const Task& o) const override { return dupe ? dupe(n, o) : Processor::is_dupe(n, o); }
    bool overrides(const Task& n, const Task& o) const override { return over ? over(n, o) : false; }
    bool is_valid_args(const Task& t) const override { return valid ? valid(t) : true; }
    std::vector<std::string> deferral_tags(const Task&) const override { return tags; }
    std::optional<int64_t> process_task(const Task& t, Orvane::LoggerAdapter::Lazy*) override {
        if (work) work(t);
        return 0;
    }
};

// Forks `count` processes at once, each running body(index) under a
// catch-all (an error gives 1); returns their exit codes (-1: killed).
inline std::vector<int> run_together(int count, const std::function<int(int)>& body) {
    std::vector<pid_t> kids;
    for (int i = 0; i < count; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int rc = 1;
            try {
                rc = body(i);
            } catch (...) {
            }
            ::_exit(rc);
        }
        kids.push_back(pid);
    }
    std::vector<int> codes;
    for (pid_t k : kids) {
        int st = 0;
        ::waitpid(k, &st, 0);
        codes.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    }
    return codes;
}

inline Json read_json(const std::string& path) { return Json::parse(OrvaneTest::slurp(path), nullptr, false); }

inline mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text of what `fn` throws ("<nothing thrown>" when it returns). Errors
// raised before a state file exists go through the state files' process-wide
// logger, whose class depends on what the process set up: tests look at the
// text.
inline std::string thrown_text(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// What a file looks like on disk: a rewrite changes one of these.
struct Version {
    ino_t ino = 0;
    int64_t mtime_ns = 0;
    off_t size = 0;
    bool operator==(const Version&) const = default;
};
inline Version version_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_size};
}

}  // namespace QueueTest
