#include "net/SocketIP.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

namespace Orvane::SocketIP {

namespace {

// One request of getaddrinfo_a, with what it points to.
struct Request {
    std::string host;
    addrinfo hints{};
    gaicb cb{};
    ~Request() {
        if (cb.ar_result) ::freeaddrinfo(cb.ar_result);
    }
};

// Requests that timed out while the library's thread was already working on
// them cannot be cancelled, and their memory stays in use until they
// finish: they are kept here and freed by a later call once done.
// The list is never destroyed: at exit the library's thread may still be
// writing into one of them.
std::mutex abandoned_mutex;
auto& abandoned = *new std::vector<std::unique_ptr<Request>>();

void free_finished_abandoned() {
    std::lock_guard<std::mutex> lock(abandoned_mutex);
    std::erase_if(abandoned, [](const std::unique_ptr<Request>& r) { return ::gai_error(&r->cb) != EAI_INPROGRESS; });
}

addrinfo* lookup(Request& req, const std::optional<std::chrono::milliseconds>& timeout) {
    if (!timeout) {
        addrinfo* out = nullptr;
        return ::getaddrinfo(req.host.c_str(), nullptr, &req.hints, &out) == 0 ? out : nullptr;
    }
    req.cb.ar_name = req.host.c_str();
    req.cb.ar_request = &req.hints;
    gaicb* list[1] = {&req.cb};
    if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + *timeout;
    for (;;) {
        int state = ::gai_error(&req.cb);
        if (state != EAI_INPROGRESS) {
            if (state != 0) return nullptr;
            return std::exchange(req.cb.ar_result, nullptr);
        }
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return nullptr;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const gaicb* waiting[1] = {&req.cb};
        ::gai_suspend(waiting, 1, &ts);  // EAI_AGAIN, EAI_INTR, EAI_ALLDONE: look again
    }
}

}  // namespace

std::vector<std::string> resolveIpAddress(const std::string& host, const Options& options) {
    std::vector<std::string> out;
    if (host.empty()) return out;
    free_finished_abandoned();

    auto req = std::make_unique<Request>();
    req->host = host;
    req->hints.ai_family = options.any_proto ? AF_UNSPEC : options.ipv6 ? AF_INET6 : AF_INET;
    // One entry per address, not one per socket type.
    req->hints.ai_socktype = SOCK_STREAM;

    addrinfo* result = lookup(*req, options.timeout);
    if (options.timeout && ::gai_error(&req->cb) == EAI_INPROGRESS && ::gai_cancel(&req->cb) == EAI_NOTCANCELED) {
        std::lock_guard<std::mutex> lock(abandoned_mutex);
        abandoned.push_back(std::move(req));
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(result, [](addrinfo* a) {
        if (a) ::freeaddrinfo(a);
    });
    for (const addrinfo* ai = result; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (ai->ai_family == AF_INET) {
            if (options.ipv6 && !options.any_proto) continue;
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
        } else if (ai->ai_family == AF_INET6) {
            if (!options.ipv6 && !options.any_proto) continue;
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    return out;
}

std::optional<std::string> resolveIpAddress_first(const std::string& host, const Options& options) {
    auto all = resolveIpAddress(host, options);
    if (all.empty()) return std::nullopt;
    return all.front();
}

}  // namespace Orvane::SocketIP
