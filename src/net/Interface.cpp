#include "net/Interface.hpp"

#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/Exception.hpp"
#include "net/RtNetlink.hpp"
#include "net/SocketMicro.hpp"

namespace Orvane::IO {
namespace {

static_assert(SIOCGIFNAME == 0x8910 && SIOCGIFADDR == 0x8915 && SIOCGIFHWADDR == 0x8927);

// An interface request for `name`. The kernel reads IFNAMSIZ bytes and
// expects a NUL among them: a name of IFNAMSIZ bytes or more would be cut
// to another interface's name, or read past its end.
ifreq request_for(std::string_view name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name.find('\0') != std::string_view::npos)
        throw_exception("InvalidParameter", "The interface name “[_1]” is not 1 to [_2] bytes long.",
                        {std::string(name), std::to_string(IFNAMSIZ - 1)},
                        Json{{"name", "interface"}, {"value", std::string(name)}});
    ifreq req{};
    std::memcpy(req.ifr_name, name.data(), name.size());
    return req;
}

}  // namespace

Interface::Interface() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_) throw_exception("IO::SocketError", Json{{"error", errno}});
}

std::optional<std::string> Interface::if_name(std::string_view number) const {
    std::string_view index_text = number, label;
    if (size_t colon = number.find(':'); colon != std::string_view::npos) {
        index_text = number.substr(0, colon);
        label = number.substr(colon + 1);
    }
    int index = 0;
    const char* end = index_text.data() + index_text.size();
    auto [ptr, ec] = std::from_chars(index_text.data(), end, index);
    if (ec != std::errc() || ptr != end || index <= 0)
        throw_exception("InvalidParameter", "The interface number “[_1]” is not a positive index.",
                        {std::string(number)}, Json{{"name", "number"}, {"value", std::string(number)}});
    ifreq req{};
    req.ifr_ifindex = index;
    if (::ioctl(fd_.get(), SIOCGIFNAME, &req) != 0) return std::nullopt;
    std::string name(req.ifr_name, strnlen(req.ifr_name, IFNAMSIZ));
    if (!label.empty()) name += LABEL_SEPARATOR + std::string(label);
    return name;
}

std::optional<std::string> Interface::if_addr(std::string_view name) const {
    ifreq req = request_for(name);
    if (::ioctl(fd_.get(), SIOCGIFADDR, &req) != 0 || req.ifr_addr.sa_family != AF_INET) return std::nullopt;
    sockaddr_in sin;
    std::memcpy(&sin, &req.ifr_addr, sizeof sin);
    return Socket::Micro::inet_ntoa(std::string_view(reinterpret_cast<const char*>(&sin.sin_addr), 4));
}

std::optional<std::string> Interface::if_hwaddr(std::string_view name) const {
    ifreq req = request_for(name);
    if (::ioctl(fd_.get(), SIOCGIFHWADDR, &req) != 0) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

std::vector<std::string> Interface::List::if_list(bool ipv6) {
    const int family = ipv6 ? AF_INET6 : AF_INET;
    std::vector<std::string> names;
    for (auto& n : Linux::RtNetlink::get_interfaces(family))
        if (n) names.push_back(std::move(*n));
    std::sort(names.begin(), names.end());
    const bool venet = std::any_of(names.begin(), names.end(), [](const auto& n) { return n.starts_with("venet"); });
    if (venet) {
        for (const auto& a : Linux::RtNetlink::get_interface_addresses(family)) {
            if (!a.label || std::find(names.begin(), names.end(), *a.label) != names.end()) continue;
            names.push_back(*a.label);
        }
    }
    return names;
}

}  // namespace Orvane::IO
