// A stand-in for the panel's privileged wrapper daemon, for the client tests.
//
//   fake_privd SOCKET SCRIPT RECORD
//
// Listens on the Unix stream socket SOCKET (made anew), prints "ready" on
// standard output, then serves one connection for each element of the JSON
// array in the file SCRIPT and exits. Each connection's request is read to
// its end (the client shuts down its writing side) and appended to RECORD as
// one JSON line {"request": text, "uid": client uid, "fd": text read from a
// descriptor passed with the request, or null}. Then, by the element:
//   {"reply": "text"}   sends the text and closes
//   {"close": true}     closes without a word
//   {"silent": true}    keeps the connection open, silent, until the client goes
//   {"flood": true}     sends without end until the client goes
//   {"hangup": true}    closes at once, reading nothing (the record's request is "")
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

int fail(const char* what) {
    std::fprintf(stderr, "fake_privd: %s: %s\n", what, std::strerror(errno));
    return 2;
}

// Reads to end of file, keeping the first descriptor passed along.
std::string read_request(int fd, int& passed) {
    std::string out;
    char buf[65536];
    for (;;) {
        struct iovec iov = {buf, sizeof buf};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            int got;
            std::memcpy(&got, CMSG_DATA(c), sizeof got);
            if (passed < 0) passed = got;
            else ::close(got);
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string contents_of(int fd) {
    std::string out;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

void send_all(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// Waits (at most a minute) until the client has closed its end.
void wait_for_hangup(int fd) {
    // Only a hang-up or an error wakes a poll for no events.
    struct pollfd p = {fd, 0, 0};
    while (::poll(&p, 1, 60000) < 0 && errno == EINTR) {
    }
}

void flood(int fd) {
    std::string chunk(65536, ' ');
    chunk[0] = '[';
    for (long sent = 0; sent < (64L << 20);) {
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += n;
        chunk[0] = ' ';
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fake_privd SOCKET SCRIPT RECORD\n");
        return 2;
    }
    Json script;
    try {
        std::ifstream in(argv[2]);
        script = Json::parse(in);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake_privd: bad script: %s\n", e.what());
        return 2;
    }
    ::unlink(argv[1]);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return fail("socket");
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
    // Every user may connect, as to the real daemon.
    ::chmod(argv[1], 0666);
    if (::listen(listener, 16) != 0) return fail("listen");
    std::cout << "ready" << std::endl;

    for (const Json& step : script) {
        int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return fail("accept");
        struct ucred cred {};
        socklen_t len = sizeof cred;
        ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len);
        int passed = -1;
        const bool hangup = step.value("hangup", false);
        Json record = {{"request", hangup ? std::string() : read_request(conn, passed)}, {"uid", cred.uid}, {"fd", nullptr}};
        if (passed >= 0) {
            record["fd"] = contents_of(passed);
            ::close(passed);
        }
        {
            std::ofstream out(argv[3], std::ios::app);
            out << record.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
        }
        if (step.contains("reply")) send_all(conn, step["reply"].get<std::string>());
        else if (step.value("silent", false)) wait_for_hangup(conn);
        else if (step.value("flood", false)) flood(conn);
        ::close(conn);
    }
    ::close(listener);
    ::unlink(argv[1]);
    return 0;
}
