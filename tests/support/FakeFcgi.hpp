// Runs a FastCGI peer for a test on a Unix socket in a temporary directory:
// the scripted server (fake_fcgi_server) or the responder built on the
// FastCGI development kit (fcgi_responder), and gives back what the scripted
// one received.
//
//   OrvaneTest::FakeFcgi fake(Json{{"connections", {{{{"reply", ...}}}}}});
//   Overdesk::Quillbox::Fcgi api({.user = "bob", .quillbox_swengine_socket = fake.socket_path()});
//   auto got = fake.finish();        // one record per request (and connection) served
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Child.hpp"
#include "FakePeer.hpp"

namespace OrvaneTest {

class FakeFcgi {
public:
    using Json = nlohmann::json;

    // The scripted server, serving `script` (see fake_fcgi_server.cpp).
    explicit FakeFcgi(const Json& script) {
        script_ = dir_ / "script.json";
        record_ = dir_ / "record.jsonl";
        write_file(script_, script.dump());
        start({std::string(ORVANE_SUPPORT_DIR) + "/fake_fcgi_server", socket_, script_, record_});
    }
    // Another peer program, run as PROGRAM SOCKET.
    struct Program {};
    FakeFcgi(Program, const std::string& program) { start({program, socket_}); }

    const std::string& socket_path() const { return socket_; }
    const std::string& dir() const { return dir_.path(); }

    // Waits (at most 20 s) for the scripted server to end, or with `stop`
    // ends it at once; the records of what it received, in order.
    std::vector<Json> finish(bool stop = false) {
        if (stop) peer_->stop();
        peer_->wait_end("the FastCGI peer");
        return read_json_lines(record_);
    }

    // The request records only (connection events left out).
    std::vector<Json> requests(bool stop = false) {
        std::vector<Json> out;
        for (auto& r : finish(stop))
            if (!r.contains("event")) out.push_back(r);
        return out;
    }

private:
    void start(const std::vector<std::string>& args) {
        // Unprivileged clients must reach the socket too.
        ::chmod(dir_.path().c_str(), 0755);
        peer_.emplace(args, FakePeer::Options{.name = args[0], .deadline_ms = 20000});
    }

    TempDir dir_;
    std::string socket_ = dir_ / "swengine.sock";
    std::string script_, record_;
    std::optional<FakePeer> peer_;  // last: ends before its directory goes
};

}  // namespace OrvaneTest
