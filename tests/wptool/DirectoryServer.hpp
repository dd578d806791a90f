// A stand-in for the public theme and plugin directory: a tiny HTTP/1.1
// server on 127.0.0.1, run as a forked process of its own (so tests may fork
// clients as other users without a server thread in their image), that
// answers each request from a table of canned replies and appends every
// request target it saw, one a line, to a log file the test reads.
//
//   DirectoryServer srv({{"query_plugins", {200, R"({"plugins":[]})"}}});
//   Orvane::WP::Org org({.api_url_base = srv.base_url()});
//   org.plugin_search({});
//   EXPECT_EQ(srv.targets().size(), 1u);
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../support/Child.hpp"

namespace WPOrgTest {

struct Reply {
    int status = 200;
    std::string body;
};

class DirectoryServer {
public:
    // The first reply whose key occurs in the request target answers it;
    // no match gets a 404 with a JSON body.
    explicit DirectoryServer(std::vector<std::pair<std::string, Reply>> replies) : replies_(std::move(replies)) {
        ::chmod(dir_.path().c_str(), 0755);
        log_ = dir_ / "requests.log";
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(a.sin_port);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            serve(fd);
            ::_exit(0);
        }
        ::close(fd);
    }
    ~DirectoryServer() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    DirectoryServer(const DirectoryServer&) = delete;
    DirectoryServer& operator=(const DirectoryServer&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Every request target so far, in order (the server logs a request
    // before it answers, so a finished request is always there).
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        const std::string text = OrvaneTest::slurp(log_);
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        return out;
    }

private:
    void serve(int listen_fd) const {
        int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        for (;;) {
            int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            const size_t sp1 = req.find(' ');
            const size_t sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
            const std::string target = sp2 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
            const std::string line = target + "\n";
            (void)!::write(log, line.data(), line.size());
            Reply r{404, R"({"error":"Not found."})"};
            for (const auto& [key, reply] : replies_)
                if (target.find(key) != std::string::npos) {
                    r = reply;
                    break;
                }
            const std::string head = "HTTP/1.1 " + std::to_string(r.status) + (r.status < 400 ? " OK" : " Error") +
                                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
            const std::string all = head + r.body;
            (void)!::write(c, all.data(), all.size());
            ::close(c);
        }
    }

    std::vector<std::pair<std::string, Reply>> replies_;
    OrvaneTest::TempDir dir_;
    std::string log_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace WPOrgTest
