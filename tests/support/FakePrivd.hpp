// Runs the fake privileged wrapper daemon (fake_privd) for a test: on the
// socket path the client uses, with a script of replies, as root or as the
// unprivileged user 65534, and gives back what it received.
//
//   OrvaneTest::FakePrivd fake({{{"reply", R"({"status":1})"}}});
//   auto r = Orvane::Wrap::send_ovwrapd_request(req);
//   auto got = fake.finish();        // one record per connection served
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Child.hpp"
#include "config/Wrap.hpp"

namespace OrvaneTest {

class FakePrivd {
public:
    using Json = nlohmann::json;

    // Serves one connection per element of `script` on
    // Orvane::Wrap::OVWRAPD_SOCKET_PATH(), which must lie below a test root.
    explicit FakePrivd(const Json& script, bool as_nobody = false) {
        namespace fs = std::filesystem;
        socket_ = Orvane::Wrap::OVWRAPD_SOCKET_PATH();
        fs::create_directories(fs::path(socket_).parent_path());
        std::string program = std::string(ORVANE_SUPPORT_DIR) + "/fake_privd";
        if (as_nobody) {
            copy_ = std::make_unique<TraversableCopy>(program);
            program = copy_->path();
            // The user must reach the socket's directory and make the socket.
            for (fs::path p = fs::path(socket_).parent_path(); p != p.root_path(); p = p.parent_path()) {
                struct stat st {};
                if (::stat(p.c_str(), &st) == 0 && st.st_uid == 0) ::chmod(p.c_str(), st.st_mode | 0111);
            }
            ::chmod(fs::path(socket_).parent_path().c_str(), 01777);
        }
        script_ = files_.path() + "/script.json";
        record_ = files_.path() + "/record.jsonl";
        ::chmod(files_.path().c_str(), 0777);
        write(script_, script.dump());
        std::vector<std::string> args = {program, socket_, script_, record_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                              ::setresuid(65534, 65534, 65534) != 0))
                ::_exit(93);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // Ready once it says so; anything else (an early exit) is a failure.
        std::string said;
        char buf[64];
        struct pollfd p = {out[0], POLLIN, 0};
        while (said.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, static_cast<size_t>(n));
        }
        ::close(out[0]);
        if (said != "ready\n") throw std::runtime_error("fake_privd did not start: " + said);
    }
    ~FakePrivd() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    FakePrivd(const FakePrivd&) = delete;
    FakePrivd& operator=(const FakePrivd&) = delete;

    // Waits (at most 30 s) for the fake to serve its whole script and end;
    // the records of what it received.
    std::vector<Json> finish() {
        if (pid_ > 0) {
            int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
            struct pollfd p = {pidfd, POLLIN, 0};
            bool ended = pidfd >= 0 && ::poll(&p, 1, 30000) == 1;
            if (pidfd >= 0) ::close(pidfd);
            if (!ended) throw std::runtime_error("fake_privd did not end");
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

    const std::string& socket_path() const { return socket_; }

private:
    static void write(const std::string& path, const std::string& text) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot write " + path);
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
    void reap() {
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    TempDir files_;
    std::unique_ptr<TraversableCopy> copy_;
    std::string socket_, script_, record_;
    pid_t pid_ = -1;
};

}  // namespace OrvaneTest
