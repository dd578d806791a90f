// Runs a FastCGI peer for a test on a Unix socket in a temporary directory:
// the scripted server (fake_fcgi_server) or the responder built on the
// FastCGI development kit (fcgi_responder), and gives back what the scripted
// one received.
//
//   OrvaneTest::FakeFcgi fake(Json{{"connections", {{{{"reply", ...}}}}}});
//   Overdesk::Quillbox::Fcgi api({.user = "bob", .quillbox_swengine_socket = fake.socket_path()});
//   auto got = fake.finish();        // one record per request (and connection) served
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Child.hpp"

namespace OrvaneTest {

class FakeFcgi {
public:
    using Json = nlohmann::json;

    // The scripted server, serving `script` (see fake_fcgi_server.cpp).
    explicit FakeFcgi(const Json& script) {
        script_ = dir_ / "script.json";
        record_ = dir_ / "record.jsonl";
        write(script_, script.dump());
        start({std::string(ORVANE_SUPPORT_DIR) + "/fake_fcgi_server", socket_, script_, record_});
    }
    // Another peer program, run as PROGRAM SOCKET.
    struct Program {};
    FakeFcgi(Program, const std::string& program) { start({program, socket_}); }

    ~FakeFcgi() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    FakeFcgi(const FakeFcgi&) = delete;
    FakeFcgi& operator=(const FakeFcgi&) = delete;

    const std::string& socket_path() const { return socket_; }
    const std::string& dir() const { return dir_.path(); }

    // Waits (at most 20 s) for the scripted server to end, or with `stop`
    // ends it at once; the records of what it received, in order.
    std::vector<Json> finish(bool stop = false) {
        if (pid_ > 0) {
            if (stop) ::kill(pid_, SIGTERM);
            int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
            struct pollfd p = {pidfd, POLLIN, 0};
            bool ended = pidfd >= 0 && ::poll(&p, 1, 20000) == 1;
            if (pidfd >= 0) ::close(pidfd);
            if (!ended) throw std::runtime_error("the FastCGI peer did not end");
            reap();
        }
        std::vector<Json> records;
        std::string text = slurp(record_);
        for (size_t at = 0; at < text.size();) {
            size_t nl = text.find('\n', at);
            records.push_back(Json::parse(text.substr(at, nl - at)));
            at = nl == std::string::npos ? text.size() : nl + 1;
        }
        return records;
    }

    // The request records only (connection events left out).
    std::vector<Json> requests(bool stop = false) {
        std::vector<Json> out;
        for (auto& r : finish(stop))
            if (!r.contains("event")) out.push_back(r);
        return out;
    }

private:
    static void write(const std::string& path, const std::string& text) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot write " + path);
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }

    void start(std::vector<std::string> args) {
        // Unprivileged clients must reach the socket too.
        ::chmod(dir_.path().c_str(), 0755);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string said;
        char buf[64];
        struct pollfd p = {out[0], POLLIN, 0};
        while (said.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, static_cast<size_t>(n));
        }
        ::close(out[0]);
        if (said != "ready\n") throw std::runtime_error(args[0] + " did not start: " + said);
    }

    void reap() {
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    TempDir dir_;
    std::string socket_ = dir_ / "swengine.sock";
    std::string script_, record_;
    pid_t pid_ = -1;
};

}  // namespace OrvaneTest
