// What the test fakes that run as a separate program have in common: the
// peer process itself (started, awaited and reaped here), the JSON-lines
// record file a fake writes one line per thing it saw into, and the small
// files a test hands a fake.
//
//   OrvaneTest::FakePeer peer({program, socket, script, record}, {.name = "fake_x", .deadline_ms = 20000});
//   ...                              // the code under test talks to it
//   peer.wait_end("fake_x");         // throws when it outlives the deadline
//   auto got = OrvaneTest::read_json_lines(record);
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Child.hpp"

namespace OrvaneTest {

// One document per line of the file, in order; blank lines are skipped and
// a missing file has none.
inline std::vector<nlohmann::json> read_json_lines(const std::string& path) {
    std::vector<nlohmann::json> out;
    const std::string text = slurp(path);
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (nl > at) out.push_back(nlohmann::json::parse(text.substr(at, nl - at)));
        at = nl + 1;
    }
    return out;
}

// Replaces the file's content with `text` (made 0644, less the umask, when new).
inline void write_file(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path);
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// A peer program that prints "ready\n" on its standard output once it
// serves; anything else before the deadline (an early exit, a message) fails
// the start. Killed and reaped at scope exit if it still runs.
class FakePeer {
public:
    struct Options {
        std::string name;         // for the start failure: "<name> did not start: <what it said>"
        int deadline_ms = 20000;  // for the ready line and for wait_end
        bool as_nobody = false;   // run as uid and gid 65534, no supplementary groups (exit 93 when that fails)
    };

    FakePeer(std::vector<std::string> args, Options opt) : deadline_ms_(opt.deadline_ms) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        pid_ = ::fork();
        if (pid_ < 0) {
            ::close(out[0]);
            ::close(out[1]);
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            if (opt.as_nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                  ::setresuid(65534, 65534, 65534) != 0))
                ::_exit(93);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string said;
        char buf[64];
        struct pollfd p = {out[0], POLLIN, 0};
        while (said.find('\n') == std::string::npos && ::poll(&p, 1, deadline_ms_) > 0) {
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, static_cast<size_t>(n));
        }
        ::close(out[0]);
        // The destructor does not run for a constructor that throws.
        if (said != "ready\n") {
            kill_and_reap();
            throw std::runtime_error(opt.name + " did not start: " + said);
        }
    }
    ~FakePeer() { kill_and_reap(); }
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    // Asks the peer to end now (SIGTERM); wait_end still awaits it.
    void stop() const {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }

    // Waits at most the deadline for the peer to end and reaps it; throws
    // "<what> did not end" when it still runs. At once when already reaped.
    void wait_end(const std::string& what) {
        if (pid_ <= 0) return;
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        struct pollfd p = {pidfd, POLLIN, 0};
        bool ended = pidfd >= 0 && ::poll(&p, 1, deadline_ms_) == 1;
        if (pidfd >= 0) ::close(pidfd);
        if (!ended) throw std::runtime_error(what + " did not end");
        reap();
    }

private:
    void kill_and_reap() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        reap();
    }
    void reap() {
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    int deadline_ms_;
    pid_t pid_ = -1;
};

}  // namespace OrvaneTest
