// Fixtures shared by the lock tests: a private temporary directory, a JSON
// counter as state-file data object, and forked competitors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/Json.hpp"
#include "core/Paths.hpp"
#include "files/StateFile.hpp"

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

// The names in a directory (without . and ..).
inline std::set<std::string> list_dir(const std::string& dir) {
    std::set<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// The open descriptors of this process.
inline std::set<std::string> open_fds() { return list_dir("/proc/self/fd"); }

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
            } catch (...) {
                rc = 2;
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
