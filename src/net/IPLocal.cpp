#include "net/IPLocal.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "config/ConfigFiles.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "files/UniqueFd.hpp"
#include "net/IPExpand.hpp"
#include "net/IPLoopback.hpp"
#include "net/NAT.hpp"
#include "net/RtNetlink.hpp"
#include "util/ValidateIP.hpp"

namespace Orvane::IP {

// ---- Non-local bind ----

namespace NonlocalBind::Cache {
namespace {
struct State {
    bool read = false;
    std::optional<bool> value;
};
State& state() {
    static State s;
    return s;
}
}  // namespace

std::optional<bool> ipv4_ip_nonlocal_bind_is_enabled() {
    State& s = state();
    if (s.read) return s.value;
    s.read = true;
    // The setting lives in the file's size, so the file is never opened.
    const std::string path = ConfigFiles::nonlocal_bind_cache_file();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            Debug::log_warn(fmt::format("Failed to read the status of “{}”: {}", path, std::strerror(errno)));
        return s.value = std::nullopt;
    }
    switch (st.st_size) {
        case 1: return s.value = true;
        case 0: return s.value = false;
        case 2: return s.value = std::nullopt;
        default:
            Debug::log_warn(fmt::format("The cache “{}” has the impossible size {}.", path, static_cast<long long>(st.st_size)));
            return s.value = std::nullopt;
    }
}

void forget() { state() = State{}; }
}  // namespace NonlocalBind::Cache

// ---- The server's own addresses ----

namespace Configured {
std::vector<std::string> getconfiguredips() {
    std::vector<std::string> out;
    for (const auto& a : Linux::RtNetlink::get_interface_addresses(AF_INET)) out.push_back(a.ip);
    return out;
}
}  // namespace Configured

namespace Local {
std::vector<std::string> get_local_systems_public_ipv6_ips() {
    std::vector<std::string> out;
    for (const auto& a : Linux::RtNetlink::get_interface_addresses(AF_INET6)) {
        if (a.scope != RT_SCOPE_UNIVERSE) continue;
        std::string expanded = Expand::expand_ip(a.ip, 6);
        if (Loopback::is_loopback(expanded) || expanded.starts_with("fe80:")) continue;
        out.push_back(expanded);
    }
    return out;
}
}  // namespace Local

// ---- The bound test ----

namespace Bound {
bool ipv4_is_bound(std::string_view addr) {
    const std::string ip(addr);
    if (!Validate::IP::v4::is_valid_ipv4(ip)) return false;
    const size_t dot = ip.find('.');
    if (dot == 3) {
        int first = std::stoi(ip.substr(0, 3));
        if (first >= 224 && first <= 239) {
            Debug::log_warn(fmt::format("The address “{}” is a multicast address, never bound to this server.", ip));
            return false;
        }
    }
    // With non-local binds allowed a bind succeeds for any address: only the
    // configured list can answer.
    auto nonlocal = NonlocalBind::Cache::ipv4_ip_nonlocal_bind_is_enabled();
    if (!nonlocal.has_value() || *nonlocal) {
        auto configured = Configured::getconfiguredips();
        return std::find(configured.begin(), configured.end(), ip) != configured.end();
    }
    UniqueFd fd(::socket(PF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) throw_exception("IO::SocketError", Json{{"error", errno}});
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &sin.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) return true;
    if (errno == EADDRINUSE) return true;
    if (errno == EADDRNOTAVAIL) return false;
    Debug::log_warn(fmt::format("Failed to test whether “{}” is bound to this server: {}", ip, std::strerror(errno)));
    return false;
}
}  // namespace Bound

// ---- The local check ----

namespace LocalCheck {
bool ip_is_on_local_server(std::string_view ip) {
    if (ip.empty()) throw_exception("MissingParameter", Json{{"name", "ip"}});
    if (Loopback::is_loopback(ip)) return true;
    if (ip.find(':') != std::string_view::npos) {
        const std::string given(ip), expanded = Expand::expand_ip(ip, 6);
        auto mine = Local::get_local_systems_public_ipv6_ips();
        return std::any_of(mine.begin(), mine.end(), [&](const auto& m) { return m == given || m == expanded; });
    }
    if (Bound::ipv4_is_bound(ip)) return true;
    const std::string local = NAT::get_local_ip(ip);
    return local != ip && Bound::ipv4_is_bound(local);
}
}  // namespace LocalCheck

}  // namespace Orvane::IP
