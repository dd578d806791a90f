// The HTTP client's reading of a response on any bytes, as a server on
// loopback sends them and closes: the request gives a response or the
// network error, never a failure underneath; the headers it keeps have
// lower-case names and one-line values without surrounding blanks, and
// each reads back through header(). No redirect is followed, and the
// target runs in a network namespace of its own where it can make one.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "FuzzSupport.hpp"
#include "net/HTTPClient.hpp"

namespace {

// A namespace holding nothing but its own loopback interface, up.
void own_network_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) return;  // not root: loopback only, no redirects
    Orvane::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    OrvaneFuzz::require(s && ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) == 0, "read the loopback flags");
    ifr.ifr_flags |= IFF_UP;
    OrvaneFuzz::require(::ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0, "bring loopback up");
}

// Answers every connection with the current response once the request's
// head has arrived, then closes.
class Server {
public:
    Server() {
        listener_ = Orvane::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        OrvaneFuzz::require(listener_ && ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                                ::listen(listener_.get(), 8) == 0 &&
                                ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0,
                            "listen on loopback");
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
        std::thread([this] { serve(); }).detach();
    }

    const std::string& url() const { return url_; }
    void set_response(std::string_view response) {
        std::lock_guard lock(mutex_);
        response_ = std::string(response);
    }

private:
    [[noreturn]] void serve() {
        for (;;) {
            Orvane::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) continue;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(conn.get(), buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            std::string response;
            {
                std::lock_guard lock(mutex_);
                response = response_;
            }
            (void)Orvane::write_all_fd(conn.get(), response);
            ::shutdown(conn.get(), SHUT_WR);
        }
    }

    Orvane::UniqueFd listener_;
    std::string url_;
    std::mutex mutex_;
    std::string response_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    static Server* server = [] {
        quiet_logs();
        own_network_namespace();
        return new Server();
    }();
    static Orvane::HTTP::Client client({.connect_timeout = 5, .timeout = 10, .max_redirect = 0});
    server->set_response(text_of(data, size));

    std::optional<Orvane::HTTP::Client::Response> res;
    if (!accepted([&] { res.emplace(client.get(server->url())); })) return 0;
    require(res->headers().is_object(), "the headers are a map");
    for (const auto& [name, value] : res->headers().items()) {
        require(!name.empty() && name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ:") == std::string::npos,
                "a header name is lower-case, without a colon");
        for (const auto& one : value.is_array() ? value : Orvane::Json::array({value})) {
            require(one.is_string(), "a header value is text");
            const std::string& text = one.get_ref<const std::string&>();
            require(text.find('\n') == std::string::npos, "a header value is one line");
            require(text.empty() || (text.front() != ' ' && text.back() != ' '), "a header value is trimmed");
        }
        require(res->header(name).has_value(), "each header reads back");
    }
    (void)accepted([&] { (void)res->TO_JSON(); });
    return 0;
}
