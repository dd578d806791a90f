// DNS test bed: a real authoritative server (NSD) serving test zones on
// 127.0.0.1, a silent server that never answers, a counting UDP proxy that
// delays answers and records how many queries are in flight at once, a
// resolver context pointed only at them, and a fake of the library
// interface for errors no real server produces.
//
// Traffic stays on loopback: as root the test program first moves into a
// network namespace of its own (only "lo", brought up), and every context
// serves the test zones from stubs on 127.0.0.1 and refuses every other
// name locally, so neither root servers nor /etc/resolv.conf are ever
// asked.
//
//   auto& nsd = DnsTest::nsd();                    // started once per program
//   auto ctx = DnsTest::context({{"test.", nsd.address()}});
//   Orvane::DNS::Unbound dns({.unbound = ctx});
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unbound.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/UniqueFd.hpp"
#include "net/UnboundLibrary.hpp"
#include "../files/FilesTestSupport.hpp"

namespace DnsTest {

using namespace std::chrono_literals;

// ---- Loopback only ----

// As root: a network namespace of this process with only "lo", up. Must run
// before any thread or server starts (threads made later inherit it).
// Without root the tests still only ever address 127.0.0.1.
inline void enter_private_network() {
    static bool done = false;
    if (done) return;
    done = true;
    if (::geteuid() != 0) return;
    if (::unshare(CLONE_NEWNET) != 0) return;
    Orvane::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ::ioctl(s.get(), SIOCSIFFLAGS, &ifr);
    }
}

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket bound on 127.0.0.1 (port 0: a free one).
inline Orvane::UniqueFd bound_socket(int type, uint16_t port = 0) {
    Orvane::UniqueFd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error(std::string("bind on 127.0.0.1 failed: ") + std::strerror(errno));
    return s;
}

inline uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A port free for both UDP and TCP on 127.0.0.1 right now.
inline uint16_t free_port() {
    for (int tries = 0; tries < 50; ++tries) {
        auto udp = bound_socket(SOCK_DGRAM);
        uint16_t port = port_of(udp.get());
        Orvane::UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = loopback(port);
        if (::bind(tcp.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return port;
    }
    throw std::runtime_error("no free port on 127.0.0.1");
}

inline std::string addr(uint16_t port) { return "127.0.0.1@" + std::to_string(port); }

// ---- A query by hand, to see that a server answers ----

inline std::string wire_name(const std::string& name) {
    std::string out;
    size_t pos = 0;
    while (pos < name.size()) {
        size_t dot = name.find('.', pos);
        if (dot == std::string::npos) dot = name.size();
        out += static_cast<char>(dot - pos);
        out += name.substr(pos, dot - pos);
        pos = dot + 1;
    }
    out += '\0';
    return out;
}

// True when a server on 127.0.0.1:port answers an SOA query for `zone`.
inline bool answers(uint16_t port, const std::string& zone, std::chrono::milliseconds wait = 200ms) {
    auto s = bound_socket(SOCK_DGRAM);
    std::string q("\x12\x34\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    q += wire_name(zone);
    q += std::string("\x00\x06\x00\x01", 4);
    sockaddr_in to = loopback(port);
    ::sendto(s.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    struct pollfd p = {s.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    char buf[1500];
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    return n >= 12 && buf[0] == 0x12 && buf[1] == 0x34;
}

// As root: this program's own view of the system resolver's files, bound
// over /etc/hosts and /etc/resolv.conf in a mount namespace of its own (in
// the private network namespace, so its name servers can only be on
// loopback). Returns false without root. Call before any thread starts.
inline bool private_system_resolver(const std::string& hosts, const std::string& resolv_conf) {
    static int state = -1;
    if (state >= 0) return state == 1;
    state = 0;
    enter_private_network();
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    static FilesTest::TempDir dir;
    for (const auto& [target, text] : {std::pair<std::string, std::string>{"/etc/hosts", hosts},
                                       std::pair<std::string, std::string>{"/etc/resolv.conf", resolv_conf}}) {
        std::string file = dir.path() + target.substr(target.rfind('/'));
        std::ofstream(file) << text;
        if (::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    }
    state = 1;
    return true;
}

// Runs a command of iproute2 in this program's network namespace.
inline bool ip(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string prog = "/usr/sbin/ip";
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(prog.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- The authoritative server ----

inline const char* kTestZone = R"($ORIGIN test.
$TTL 300
@        IN SOA ns1.test. hostmaster.test. 2024010101 3600 900 604800 86400
@        IN NS  ns1.test.
ns1      IN A   127.0.0.1
www      IN A   192.0.2.10
www      IN A   192.0.2.11
v6only   IN AAAA 2001:db8::1
dual     IN A   192.0.2.20
dual     IN AAAA 2001:db8::20
dual     IN AAAA 2001:db8:0:0:1::21
mail     IN MX  10 mx1.test.
mail     IN MX  20 mx2.test.
txt      IN TXT "part one, " "part two"
alias    IN CNAME www.test.
dangling IN CNAME missing.test.
caa      IN CAA 0 issue "ca.example.net"
caa      IN CAA 128 iodef "mailto:security@test"
noaddr   IN TXT "a registered name without addresses"
local    IN A   127.0.0.1
mixed    IN A   127.0.0.1
mixed    IN A   192.0.2.77
v4local  IN A   127.0.0.1
v4local  IN AAAA 2001:db8::99
example  IN NS  ns1.test.
*.pool   IN A   192.0.2.50
*.bench  IN A   192.0.2.100
)";

inline const char* kExampleZone = R"($ORIGIN example.test.
$TTL 300
@        IN SOA ns1.test. hostmaster.test. 7 3600 900 604800 86400
@        IN NS  ns1.test.
@        IN NS  ns2.example.test.
ns2      IN A   127.0.0.2
shop     IN A   192.0.2.30
)";

class Nsd {
public:
    Nsd() {
        port_ = free_port();
        const std::string d = dir_.path();
        write(d + "/test.zone", kTestZone);
        write(d + "/example.zone", kExampleZone);
        write(d + "/nsd.conf", "server:\n"
                               "  ip-address: 127.0.0.1\n"
                               "  port: " + std::to_string(port_) + "\n"
                               "  do-ip6: no\n"
                               "  username: \"\"\n"
                               "  chroot: \"\"\n"
                               "  zonesdir: \"" + d + "\"\n"
                               "  zonelistfile: \"" + d + "/zone.list\"\n"
                               "  database: \"\"\n"
                               "  pidfile: \"" + d + "/nsd.pid\"\n"
                               "  xfrdfile: \"" + d + "/xfrd.state\"\n"
                               "  xfrdir: \"" + d + "\"\n"
                               "  logfile: \"" + d + "/nsd.log\"\n"
                               "  server-count: 1\n"
                               "  verbosity: 0\n"
                               // No response rate limiting: the tests and
                               // the benchmark ask many names from one address.
                               "  rrl-ratelimit: 0\n"
                               "  rrl-whitelist-ratelimit: 0\n"
                               "remote-control:\n"
                               "  control-enable: no\n"
                               "zone:\n  name: test\n  zonefile: \"" + d + "/test.zone\"\n"
                               "zone:\n  name: example.test\n  zonefile: \"" + d + "/example.zone\"\n");
        std::string conf = d + "/nsd.conf";
        // The server forks workers of its own: as their subreaper this
        // program reaps them too, so none outlives the tests.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // The server goes when the test program goes, however it ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::setpgid(0, 0);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::execl("/usr/sbin/nsd", "nsd", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!answers(port_, "test") || !answers(port_, "example.test")) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("nsd ended before answering: " + read(d + "/nsd.log"));
            }
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nsd does not answer");
        }
    }
    ~Nsd() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Whatever of its group is left goes too, and is reaped here.
        ::kill(-pid_, SIGKILL);
        while (::waitpid(-pid_, &status, 0) > 0 || errno == EINTR) {
        }
    }
    Nsd(const Nsd&) = delete;
    Nsd& operator=(const Nsd&) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return addr(port_); }

private:
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    FilesTest::TempDir dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// The program's server: started on first use, stopped when the program ends.
inline Nsd& nsd() {
    enter_private_network();
    static Nsd server;
    return server;
}

// ---- A server that never answers ----

// Takes queries over UDP and TCP on 127.0.0.1 and never answers: the UDP
// socket is never read, the TCP listener never accepts.
class Silent {
public:
    Silent() : udp_(bound_socket(SOCK_DGRAM)), tcp_(bound_socket(SOCK_STREAM, port_of(udp_.get()))) {
        ::listen(tcp_.get(), 64);
    }
    uint16_t port() const { return port_of(udp_.get()); }
    std::string address() const { return addr(port()); }

private:
    Orvane::UniqueFd udp_, tcp_;
};

// ---- A counting proxy ----

// Forwards UDP queries to an upstream server and holds each answer back for
// `hold`, counting the queries that are in flight (forwarded, answer not yet
// passed back) and the most seen at once.
class CountingProxy {
public:
    CountingProxy(uint16_t upstream, std::chrono::milliseconds hold)
        : front_(bound_socket(SOCK_DGRAM)), back_(bound_socket(SOCK_DGRAM)), upstream_(upstream), hold_(hold),
          stop_(::eventfd(0, EFD_CLOEXEC)) {
        thread_ = std::thread([this] { loop(); });
    }
    ~CountingProxy() {
        uint64_t one = 1;
        (void)!::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }
    CountingProxy(const CountingProxy&) = delete;
    CountingProxy& operator=(const CountingProxy&) = delete;

    std::string address() const { return addr(port_of(front_.get())); }
    int max_in_flight() const { return max_in_flight_; }
    int forwarded() const { return forwarded_; }
    // The names of the queries in the order they arrived.
    std::vector<std::string> names() const {
        std::lock_guard<std::mutex> l(mutex_);
        return names_;
    }

private:
    struct Held {
        std::chrono::steady_clock::time_point release;
        std::string packet;
        sockaddr_in client;
    };

    static std::string qname(const char* p, size_t n) {
        std::string out;
        size_t pos = 12;
        while (pos < n && p[pos] != 0) {
            size_t len = static_cast<unsigned char>(p[pos]);
            if (pos + 1 + len > n) break;
            if (!out.empty()) out += '.';
            out.append(p + pos + 1, len);
            pos += 1 + len;
        }
        return out;
    }

    void loop() {
        std::map<std::string, sockaddr_in> clients;  // by query id
        std::deque<Held> held;
        char buf[4096];
        for (;;) {
            int wait = -1;
            if (!held.empty()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held.front().release -
                                                                                  std::chrono::steady_clock::now());
                wait = static_cast<int>(std::max<long long>(0, left.count()));
            }
            struct pollfd p[3] = {{front_.get(), POLLIN, 0}, {back_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            ::poll(p, 3, wait);
            if (p[2].revents) return;
            auto now = std::chrono::steady_clock::now();
            while (!held.empty() && held.front().release <= now) {
                Held& h = held.front();
                --in_flight_;
                ::sendto(front_.get(), h.packet.data(), h.packet.size(), 0, reinterpret_cast<sockaddr*>(&h.client),
                         sizeof h.client);
                held.pop_front();
            }
            if (p[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(front_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n >= 12) {
                    clients[std::string(buf, 2)] = from;
                    {
                        std::lock_guard<std::mutex> l(mutex_);
                        names_.push_back(qname(buf, static_cast<size_t>(n)));
                    }
                    ++forwarded_;
                    max_in_flight_ = std::max(max_in_flight_.load(), ++in_flight_);
                    sockaddr_in to = loopback(upstream_);
                    ::sendto(back_.get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                }
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = ::recv(back_.get(), buf, sizeof buf, 0);
                if (n >= 12) {
                    auto it = clients.find(std::string(buf, 2));
                    if (it != clients.end()) {
                        held.push_back({now + hold_, std::string(buf, static_cast<size_t>(n)), it->second});
                        clients.erase(it);
                    }
                }
            }
        }
    }

    Orvane::UniqueFd front_, back_;
    uint16_t upstream_;
    std::chrono::milliseconds hold_;
    Orvane::UniqueFd stop_;
    std::atomic<int> in_flight_{0}, max_in_flight_{0}, forwarded_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
    std::thread thread_;
};

// ---- Contexts pointed at the test servers ----

// A threaded context that serves each (zone, address) from that stub, and
// refuses every name outside the zones without asking anyone.
inline std::shared_ptr<Orvane::DNS::UnboundLibrary> context(
    const std::vector<std::pair<std::string, std::string>>& stubs) {
    auto lib = Orvane::DNS::UnboundLibrary::create_threaded();
    auto* native = dynamic_cast<Orvane::DNS::LibUnboundContext&>(*lib).native();
    auto must = [](int err, const char* what) {
        if (err != 0) throw std::runtime_error(std::string(what) + ": " + ::ub_strerror(err));
    };
    must(lib->set_option("do-not-query-localhost", "no"), "do-not-query-localhost");
    must(lib->set_option("qname-minimisation", "no"), "qname-minimisation");
    must(lib->set_option("do-ip6", "no"), "do-ip6");
    for (const auto& [zone, address] : stubs) {
        must(::ub_ctx_set_stub(native, zone.c_str(), address.c_str(), 0), "stub");
        // Resolved through the stub, not from the library's built-in
        // local data ("test." has some).
        must(lib->set_option("local-zone", zone + " transparent"), "local zone");
    }
    // After every option: options rebuild the local zones.
    must(::ub_ctx_zone_add(native, ".", "refuse"), "root zone");
    return lib;
}

// The context for the test zones on the program's NSD. Both zones are
// stubs: the resolver never follows their NS records to port 53.
inline std::shared_ptr<Orvane::DNS::UnboundLibrary> nsd_context() {
    return context({{"test.", nsd().address()}, {"example.test.", nsd().address()}});
}

// ---- A fake of the library ----

// Answers from a script, in this thread: resolve_async queues the reply the
// script gives, an eventfd makes fd() readable, and process() runs the
// callbacks. It records what the resolver asked and how many queries were
// in flight at once.
class FakeLibrary : public Orvane::DNS::UnboundLibrary {
public:
    struct Reply {
        int err = 0;
        Orvane::DNS::Answer answer;
        bool never = false;  // the query stays in flight until cancelled
    };
    using Script = std::function<Reply(const std::string& name, int rrtype)>;

    explicit FakeLibrary(Script script) : script_(std::move(script)), event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    int set_option(const std::string& o, const std::string& v) override {
        options_[o] = v;
        return 0;
    }
    std::optional<std::string> get_option(const std::string& o) override {
        if (o == "verbosity") return std::to_string(level_);
        auto it = options_.find(o);
        return it == options_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    int resolvconf(const std::string& path) override {
        resolvconf_ = path;
        return 0;
    }
    int debuglevel(int level) override {
        level_ = level;
        return 0;
    }
    int debugout(FILE* out) override {
        out_ = out;
        return 0;
    }
    int resolve_async(const std::string& name, int rrtype, Callback cb, int* id) override {
        if (resolve_error) return resolve_error;
        asked.push_back(name);
        Reply r = script_(name, rrtype);
        int my = next_id_++;
        *id = my;
        ++in_flight_;
        max_in_flight = std::max(max_in_flight, in_flight_);
        pending_[my] = std::move(cb);
        if (!r.never) {
            ready_.push_back({my, std::move(r)});
            uint64_t one = 1;
            (void)!::write(event_.get(), &one, sizeof one);
        }
        return 0;
    }
    int cancel(int id) override {
        if (!pending_.erase(id)) return UB_NOID;
        --in_flight_;
        cancelled.push_back(id);
        return 0;
    }
    int fd() override { return event_.get(); }
    bool poll() override { return !ready_.empty(); }
    int process() override {
        uint64_t n;
        (void)!::read(event_.get(), &n, sizeof n);
        if (process_error) return process_error;
        auto batch = std::move(ready_);
        ready_.clear();
        for (auto& [id, reply] : batch) {
            auto it = pending_.find(id);
            if (it == pending_.end()) continue;
            auto cb = std::move(it->second);
            pending_.erase(it);
            --in_flight_;
            // Written like the library's log: into its buffered stream.
            if (out_ && out_ != stderr) std::fprintf(out_, "fake: answered query %d\n", id);
            in_flight_at_completion.push_back(in_flight_ + 1);
            size_t before = asked.size();
            if (reply.err)
                cb(reply.err, std::nullopt);
            else
                cb(0, reply.answer);
            started_by_completion.push_back(asked.size() - before);
        }
        return 0;
    }
    std::string error_text(int err) const override { return ::ub_strerror(err); }

    // What the resolver did.
    std::vector<std::string> asked;
    std::vector<int> cancelled;
    std::vector<int> in_flight_at_completion;
    // How many queries each completion started.
    std::vector<size_t> started_by_completion;
    int max_in_flight = 0;
    // Failures to produce.
    int resolve_error = 0;
    int process_error = 0;
    int level() const { return level_; }
    FILE* out() const { return out_; }
    const std::string& resolvconf_path() const { return resolvconf_; }
    const std::map<std::string, std::string>& options() const { return options_; }

private:
    Script script_;
    Orvane::UniqueFd event_;
    std::map<std::string, std::string> options_;
    std::map<int, Callback> pending_;
    std::vector<std::pair<int, Reply>> ready_;
    int next_id_ = 1;
    int in_flight_ = 0;
    int level_ = 0;
    FILE* out_ = stderr;
    std::string resolvconf_;
};

// An answer with the given raw data.
inline Orvane::DNS::Answer answer(std::vector<std::string> data, int rcode = 0, bool nxdomain = false) {
    Orvane::DNS::Answer a;
    a.havedata = !data.empty();
    a.data = std::move(data);
    a.rcode = rcode;
    a.nxdomain = nxdomain;
    return a;
}

}  // namespace DnsTest
