// Runs the fake privileged wrapper daemon (fake_privd) for a test: on the
// socket path the client uses, with a script of replies, as root or as the
// unprivileged user 65534, and gives back what it received.
//
//   OrvaneTest::FakePrivd fake({{{"reply", R"({"status":1})"}}});
//   auto r = Orvane::Wrap::send_ovwrapd_request(req);
//   auto got = fake.finish();        // one record per connection served
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Child.hpp"
#include "FakePeer.hpp"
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
        write_file(script_, script.dump());
        peer_.emplace(std::vector<std::string>{program, socket_, script_, record_},
                      FakePeer::Options{.name = "fake_privd", .deadline_ms = 30000, .as_nobody = as_nobody});
    }

    // Waits (at most 30 s) for the fake to serve its whole script and end;
    // the records of what it received.
    std::vector<Json> finish() {
        peer_->wait_end("fake_privd");
        return read_json_lines(record_);
    }

    const std::string& socket_path() const { return socket_; }

private:
    TempDir files_;
    std::unique_ptr<TraversableCopy> copy_;
    std::string socket_, script_, record_;
    std::optional<FakePeer> peer_;  // last: ends before its program and files go
};

}  // namespace OrvaneTest
