// Test helpers: run a function in a forked child with its standard streams
// captured, and make temporary directories that clean up after themselves.
//
//   auto r = OrvaneTest::run_child([] { std::puts("hi"); return 0; });
//   EXPECT_EQ(r.exit_code(), 0); EXPECT_EQ(r.out, "hi\n");
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace OrvaneTest {

struct ChildResult {
    int status = 0;  // as waitpid gives it
    std::string out;
    std::string err;
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
};

// Reads both pipes to their end without letting either fill up.
inline void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

// Runs `body` in a forked child whose standard input is /dev/null and whose
// standard output and error are captured. The child ends with _exit(body()),
// or 99 when body throws; it never returns into the test.
inline ChildResult run_child(const std::function<int()>& body) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(in, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        int rc = 99;
        try {
            rc = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child threw: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "child threw\n");
        }
        std::fflush(nullptr);
        ::_exit(rc);
    }
    ::close(out[1]);
    ::close(err[1]);
    ChildResult r;
    drain(out[0], err[0], r.out, r.err);
    while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    return r;
}

// A temporary directory, removed with everything in it at scope exit.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// A copy of a program (a build output) in a fresh 0755 directory of the
// system's temporary directory, for a child that runs it after dropping to
// an unprivileged user: the checkout may lie below a directory that user
// cannot search. Removed at scope exit.
class TraversableCopy {
public:
    explicit TraversableCopy(const std::string& program) {
        namespace fs = std::filesystem;
        ::chmod(dir_.path().c_str(), 0755);
        path_ = dir_ / fs::path(program).filename().string();
        fs::copy_file(program, path_);
        fs::permissions(path_, fs::perms(0755));
    }
    const std::string& path() const { return path_; }

private:
    TempDir dir_;
    std::string path_;
};

// run_child, with the child dropped to uid and gid 65534 (no supplementary
// groups) before `body` runs; exit code 93 when the drop fails.
inline ChildResult run_child_as_nobody(const std::function<int()>& body) {
    return run_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            return 93;
        return body();
    });
}

// The whole content of a file, "" when it cannot be read.
inline std::string slurp(const std::string& path) {
    std::string data;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return data;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return data;
}

}  // namespace OrvaneTest
