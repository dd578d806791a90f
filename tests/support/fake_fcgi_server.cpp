// A scripted FastCGI server on a Unix socket, standing in for the WordPress
// management tool's endpoint in tests.
//
//   fake_fcgi_server SOCKET SCRIPT RECORD
//
// SCRIPT is a JSON file: {"connections": [[step, ...], ...]}, one list of
// steps per connection accepted, in order. Each step first reads one whole
// request (begin-request, parameters, standard input up to its empty record),
// appends what it received to RECORD (one JSON line per request) and then
// acts:
//   "reply":    records to send: {"type": n, "content": "text"} (content
//               "hex" for raw bytes), {"type": 3, "app_status": n,
//               "protocol_status": n} for an end-request; "id" gives a
//               record an explicit request id (default: the request's).
//   "chunk":    send the reply in pieces of this many bytes, each only once
//               the client has read the one before (split reads).
//   "truncate": send only the first this-many bytes of the reply.
//   "close":    close the connection after the reply.
//   "silent":   send nothing and wait for the client to close.
//   "hold":     after a truncated reply keep the connection open until the
//               client closes it (a server stalled inside a record).
//   "deaf":     (instead of reading the request) read nothing at all and
//               wait for the client to close, so that its sends fill the
//               socket's buffer.
// After its last step a connection is read to its end and closed. A
// connection is recorded as {"event": "connect"} when accepted. The server
// prints "ready" once it listens and ends after the last connection.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace {

std::string record_file;

void record(const Json& entry) {
    std::ofstream out(record_file, std::ios::app);
    out << entry.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

// False at the end of the stream before the first byte; an end later throws.
bool read_exactly(int fd, std::string& out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        char buf[65536];
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("read: ") + std::strerror(errno));
        if (n == 0) {
            if (done == 0) return false;
            throw std::runtime_error("stream ended inside a record");
        }
        out.append(buf, static_cast<std::size_t>(n));
        done += static_cast<std::size_t>(n);
    }
    return true;
}

struct Record {
    int type = 0;
    int id = 0;
    std::string content;
};

bool read_record(int fd, Record& rec) {
    std::string head;
    if (!read_exactly(fd, head, 8)) return false;
    auto u = [&](int i) { return static_cast<unsigned char>(head[static_cast<std::size_t>(i)]); };
    rec.type = u(1);
    rec.id = (u(2) << 8) | u(3);
    const std::size_t len = static_cast<std::size_t>((u(4) << 8) | u(5));
    std::string body;
    if (len + u(6) > 0 && !read_exactly(fd, body, len + u(6))) throw std::runtime_error("stream ended inside a record");
    rec.content = body.substr(0, len);
    return true;
}

std::size_t pair_length(const std::string& s, std::size_t& at) {
    auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(s.at(i))); };
    if (b(at) < 128) return b(at++);
    std::size_t v = ((b(at) & 0x7f) << 24) | (b(at + 1) << 16) | (b(at + 2) << 8) | b(at + 3);
    at += 4;
    return v;
}

Json decode_params(const std::string& s) {
    Json out = Json::object();
    std::size_t at = 0;
    while (at < s.size()) {
        std::size_t nl = pair_length(s, at);
        std::size_t vl = pair_length(s, at);
        out[s.substr(at, nl)] = s.substr(at + nl, vl);
        at += nl + vl;
    }
    return out;
}

std::string from_hex(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Reads one request; null at the end of the stream before it began.
Json read_request(int fd) {
    Json req = {{"records", Json::array()}, {"stdin_sizes", Json::array()}};
    std::string params, body;
    bool params_done = false;
    Record rec;
    for (;;) {
        if (!read_record(fd, rec)) {
            if (req["records"].empty()) return nullptr;
            req["ended_early"] = true;
            break;
        }
        req["records"].push_back({{"type", rec.type}, {"id", rec.id}, {"length", rec.content.size()}});
        if (rec.type == 1 && rec.content.size() >= 3) {
            req["id"] = rec.id;
            req["role"] = (static_cast<unsigned char>(rec.content[0]) << 8) | static_cast<unsigned char>(rec.content[1]);
            req["flags"] = static_cast<unsigned char>(rec.content[2]);
        } else if (rec.type == 4) {
            if (rec.content.empty()) params_done = true;
            params += rec.content;
        } else if (rec.type == 5) {
            req["stdin_sizes"].push_back(rec.content.size());
            body += rec.content;
            if (rec.content.empty()) break;
        }
    }
    req["params_ended"] = params_done;
    req["params"] = decode_params(params);
    req["stdin"] = body;
    req["stdin_length"] = body.size();
    return req;
}

std::string build(int type, int id, const std::string& content) {
    std::string out;
    const std::size_t pad = (8 - content.size() % 8) % 8;
    out.push_back(1);
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>((id >> 8) & 0xff));
    out.push_back(static_cast<char>(id & 0xff));
    out.push_back(static_cast<char>((content.size() >> 8) & 0xff));
    out.push_back(static_cast<char>(content.size() & 0xff));
    out.push_back(static_cast<char>(pad));
    out.push_back(0);
    out += content;
    out.append(pad, '\0');
    return out;
}

std::string build_reply(const Json& records, int id) {
    std::string out;
    for (const auto& r : records) {
        const int type = r.at("type").get<int>();
        const int rid = r.value("id", id);
        std::string content;
        if (r.contains("hex")) {
            content = from_hex(r["hex"].get<std::string>());
        } else if (r.contains("content")) {
            content = r["content"].get<std::string>();
        } else if (type == 3) {
            const auto app = r.value("app_status", 0u);
            content = {static_cast<char>(app >> 24), static_cast<char>((app >> 16) & 0xff),
                       static_cast<char>((app >> 8) & 0xff), static_cast<char>(app & 0xff),
                       static_cast<char>(r.value("protocol_status", 0)), 0, 0, 0};
        }
        // A stream longer than a record goes out in records of 65535 bytes.
        do {
            const std::string piece = content.substr(0, 65535);
            out += build(type, rid, piece);
            content.erase(0, piece.size());
        } while (!content.empty());
    }
    return out;
}

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits until the client has read everything sent so far, so that the next
// piece reaches it in a read of its own.
void wait_taken(int fd) {
    for (int i = 0; i < 10000; ++i) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void drain_to_end(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

// Waits for the client to hang up without reading what it sent.
void wait_hangup(int fd) {
    struct pollfd p = {fd, POLLRDHUP, 0};
    for (int i = 0; i < 200; ++i) {
        p.revents = 0;
        if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR))) return;
    }
}

void serve(int fd, const Json& steps) {
    for (const auto& step : steps) {
        if (step.value("deaf", false)) {
            record({{"event", "deaf"}});
            wait_hangup(fd);
            return;
        }
        Json req;
        try {
            req = read_request(fd);
        } catch (const std::exception& e) {
            record({{"event", "broken"}, {"error", e.what()}});
            return;
        }
        if (req.is_null()) {
            record({{"event", "eof"}});
            return;
        }
        const std::string body = req["stdin"].get<std::string>();
        if (body.size() > 4096) req["stdin"] = body.substr(0, 64) + "...";
        record(req);
        if (step.value("silent", false)) {
            drain_to_end(fd);
            return;
        }
        std::string reply = build_reply(step.value("reply", Json::array()), req.value("id", 0));
        if (step.contains("truncate")) reply.resize(std::min(reply.size(), step["truncate"].get<std::size_t>()));
        const std::size_t chunk = step.value("chunk", std::size_t{0});
        if (chunk == 0) {
            if (!write_all(fd, reply)) return;
        } else {
            for (std::size_t at = 0; at < reply.size(); at += chunk) {
                if (!write_all(fd, reply.substr(at, chunk))) return;
                wait_taken(fd);
            }
        }
        if (step.contains("truncate") && step.value("hold", false)) {
            drain_to_end(fd);
            return;
        }
        if (step.value("close", false) || step.contains("truncate")) return;
    }
    drain_to_end(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fake_fcgi_server SOCKET SCRIPT RECORD\n");
        return 2;
    }
    record_file = argv[3];
    std::ifstream in(argv[2]);
    std::stringstream text;
    text << in.rdbuf();
    const Json script = Json::parse(text.str());

    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
    ::unlink(argv[1]);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0) {
        std::fprintf(stderr, "fake_fcgi_server: cannot listen on %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    ::chmod(argv[1], 0666);
    std::printf("ready\n");
    std::fflush(stdout);

    for (const auto& steps : script.value("connections", Json::array())) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        record({{"event", "connect"}});
        serve(fd, steps);
        ::close(fd);
    }
    ::close(listener);
    ::unlink(argv[1]);
    return 0;
}
