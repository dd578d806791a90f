// Fixtures shared by the lock tests: a private temporary directory, a JSON
// counter as state-file data object, and forked competitors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/Json.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "files/lock/StateFile.hpp"

namespace LockTest {

class TempDir {
public:
    explicit TempDir(const char* base = "/tmp") {
        std::string tmpl = std::string(base) + "/orvane-lock-XXXXXX";
        char* p = ::mkdtemp(tmpl.data());
        if (!p) std::abort();
        path_ = p;
        ::chmod(path_.c_str(), 0755);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A base directory on tmpfs when there is one: the contention tests make
// thousands of lock cycles whose fsyncs would measure the disk, not the
// locks (flock, link, rename and inotify behave the same on tmpfs).
inline const char* memory_fs_base() { return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"; }

// The state a counter keeps: {"counter": N}.
struct Counter : Orvane::StateFile::DataObject {
    long long value = 0;
    int loads = 0;
    void load_from_cache(Orvane::SafeFile::Handle& fh) override {
        ++loads;
        value = Orvane::Json::parse(fh.read_all()).at("counter").get<long long>();
    }
    void save_to_cache(Orvane::SafeFile::Handle& fh) override {
        fh.write_all(Orvane::Json{{"counter", value}}.dump());
    }
};

// A state-file locker with every wait shortened.
inline std::shared_ptr<Orvane::StateFile::FileLocker> fast_locker(double max_wait = 2) {
    using Orvane::StateFile;
    return std::make_shared<StateFile::FileLocker>(StateFile::FileLocker::Options{
        .logger = std::make_shared<StateFile::DefaultLogger>(), .max_wait = max_wait, .max_age = 1, .flock_timeout = 1});
}

// A test root over `dir` whose /proc is the real one: liveness checks of
// holders read the process file system through the root table.
class Root {
public:
    explicit Root(const std::string& dir) : guard_(dir) {
        ::symlink("/proc", Orvane::Paths::root(Orvane::Paths::Root::Proc).c_str());
    }

private:
    Orvane::Paths::ScopedTestRoot guard_;
};

// Seconds on the monotonic clock.
inline double now() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) std::abort();
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
    ::close(fd);
}

inline std::string read_file(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// A pid that named a process a moment ago and names none now.
inline pid_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int st;
    ::waitpid(pid, &st, 0);
    return pid;
}

// A forked process that runs `body`, tells the parent it is ready (body
// returned) and then waits to be killed or released. Killed and reaped at
// scope exit.
class Holder {
public:
    explicit Holder(const std::function<void()>& body) {
        int ready[2], go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            int rc = 0;
            try {
                body();
            } catch (...) {
                rc = 2;
            }
            char c = rc == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(go[0], &c, 1);  // until released or killed
            ::_exit(rc);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char c = 0;
        ok_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~Holder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        if (go_ >= 0) ::close(go_);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool ready() const { return ok_; }
    pid_t pid() const { return pid_; }
    void kill() {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    // Lets the body's process end normally (_exit: its locks go with it).
    int release() {
        ::close(go_);
        go_ = -1;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool ok_ = false;
};

// Starts `argv` (absolute path) in a process group of its own and returns
// its pid; kill_group ends it with everything it started.
inline pid_t spawn(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

inline void kill_group(pid_t pid) { ::kill(-pid, SIGKILL); }

inline int wait_exit(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Waits up to `seconds` for `path` to exist.
inline bool wait_for_file(const std::string& path, double seconds = 5) {
    double end = now() + seconds;
    while (true) {
        if (::access(path.c_str(), F_OK) == 0) return true;
        if (now() >= end) return false;
        ::usleep(2000);
    }
}

// The names in a directory (without . and ..).
inline std::set<std::string> list_dir(const std::string& dir) {
    std::set<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// The open descriptors of this process.
inline std::set<std::string> open_fds() { return list_dir("/proc/self/fd"); }

// CPU seconds this process used so far (user and system).
inline double cpu_seconds() {
    struct timespec ts;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Waits up to `seconds` until process `pid` has a file-change watch set (a
// waiter for a lock has reached its wait). False when it never does.
inline bool wait_until_watching(pid_t pid, double seconds = 10) {
    const std::string base = "/proc/" + std::to_string(pid);
    double end = now() + seconds;
    while (now() < end) {
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(base + "/fd", ec)) {
            if (std::filesystem::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
            if (read_file(base + "/fdinfo/" + e.path().filename().string()).find("inotify wd:") != std::string::npos)
                return true;
        }
        ::usleep(2000);
    }
    return false;
}

// The warnings this process logs while it lives, in an error log of its own.
class CapturedLog {
public:
    CapturedLog() : saved_file_(Orvane::Logger::STD_LOG_FILE()), saved_logger_(Orvane::Debug::logger()) {
        Orvane::Logger::STD_LOG_FILE() = dir_ / "error_log";
        Orvane::Debug::logger(Orvane::Logger::create({.no_load_from_cache = true}));
    }
    ~CapturedLog() {
        Orvane::Logger::STD_LOG_FILE() = saved_file_;
        Orvane::Debug::logger(saved_logger_);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string text() const {
        std::string t = read_file(dir_ / "error_log");
        return t == "<missing>" ? std::string() : t;
    }
    bool has(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
    TempDir dir_;
    std::string saved_file_;
    std::shared_ptr<Orvane::Logger> saved_logger_;
};

// Forks `n` children running `body(i)`; each exits 0 when body returns true,
// 1 when it returns false, 2 on an exception. Returns the exit statuses.
inline std::vector<int> run_children(int n, const std::function<bool(int)>& body) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int rc = 2;
            try {
                rc = body(i) ? 0 : 1;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child %d threw: %s\n", i, e.what());
            } catch (...) {
            }
            ::_exit(rc);
        }
        pids.push_back(pid);
    }
    std::vector<int> statuses;
    for (pid_t pid : pids) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        statuses.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
    return statuses;
}

}  // namespace LockTest
