/*
 * Queries the kernel's routing tables over NETLINK_ROUTE and turns the replies into routes,
 * interface names and addresses. Each query opens its own socket and gives netlink_transaction a
 * callback, which copies what it needs out of each reply into local results. Interface names and
 * addresses come from separate dumps and are joined by interface index. The checks for reserved
 * addresses work on address text alone and do not ask the kernel.
 */
#include "net/RtNetlink.hpp"

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/Exception.hpp"
#include "core/Text.hpp"
#include "net/Netlink.hpp"
#include "net/SocketMicro.hpp"

namespace Orvane::Linux::RtNetlink {
namespace {

namespace NL = Orvane::Linux::Netlink;

// The valid lifetime of an address that never expires (the kernel's
// INFINITY_LIFE_TIME, which no exported header defines).
constexpr uint32_t kInfiniteLifetime = 0xFFFFFFFFu;

// Copies instead of casting, since the reply bytes need not be aligned for Struct. The
// transaction's receive_size must be at least sizeof(Struct), or the copy reads past r.fixed; the
// callers here pass exactly that size.
template <class Struct>
Struct fixed_of(const NL::Reply& r) {
    Struct s;
    std::memcpy(&s, r.fixed.data(), sizeof s);
    return s;
}

// Packs one attribute: a 4-byte header, the value, and zero bytes up to a multiple of 4. The
// length field leaves out the padding: a 5-byte value gives length 9 in a 12-byte string.
std::string attribute(uint16_t type, std::string_view value) {
    std::string out(NLA_HDRLEN + NLA_ALIGN(value.size()), '\0');
    nlattr a{static_cast<uint16_t>(NLA_HDRLEN + value.size()), type};
    std::memcpy(out.data(), &a, sizeof a);
    std::memcpy(out.data() + NLA_HDRLEN, value.data(), value.size());
    return out;
}

std::string without_trailing_nul(std::string_view v) {
    return std::string(v.substr(0, v.find('\0')));
}

// Writes all eight groups of an IPv6 address without "::", so its text can differ from
// inet_ntop's: "2001:db8:0:0:0:0:0:1" against "2001:db8::1". Any size other than 4 or 16 bytes
// gives an empty text.
std::string address_text(std::string_view raw) {
    if (raw.size() == 16) {
        std::string out;
        for (size_t i = 0; i < 16; i += 2) {
            // The casts to unsigned char stop a byte from 0x80 up being sign-extended into the
            // high bits: 0x0d and 0xb8 give "db8".
            unsigned group = static_cast<unsigned>(static_cast<unsigned char>(raw[i])) << 8 |
                             static_cast<unsigned char>(raw[i + 1]);
            if (i) out += ':';
            out += fmt::format("{:x}", group);
        }
        return out;
    }
    if (raw.size() == 4) return Socket::Micro::inet_ntoa(raw);
    return {};
}

// Addresses with their raw bytes; the text form is filled in too.
std::vector<InterfaceAddress> dump_addresses(int family) {
    NL::Socket socket(NETLINK_ROUTE);
    ifaddrmsg req{};
    req.ifa_family = static_cast<uint8_t>(family);
    std::vector<InterfaceAddress> out;
    NL::netlink_transaction(
        {.socket = socket,
         .request = {.type = RTM_GETADDR, .flags = NLM_F_ROOT, .message = NL::bytes_of(req)},
         .receive_size = sizeof(ifaddrmsg),
         .payload_parser = [&](const NL::Reply& r) {
             auto ifa = fixed_of<ifaddrmsg>(r);
             InterfaceAddress a;
             bool have_address = false;
             NL::for_each_attribute(r.attributes, [&](uint16_t type, std::string_view value) {
                 switch (type) {
                     case IFA_ADDRESS:
                         // A point-to-point address's IFA_ADDRESS is the peer's:
                         // the local address wins whenever there is one.
                         if (have_address) break;
                         [[fallthrough]];
                     case IFA_LOCAL:
                         a.scope = ifa.ifa_scope;
                         a.ifindex = static_cast<int>(ifa.ifa_index);
                         a.prefix = ifa.ifa_prefixlen;
                         a.address = std::string(value);
                         a.ip = address_text(value);
                         have_address = true;
                         break;
                     case IFA_CACHEINFO:
                         // A longer value is accepted and only the known fields are read; a
                         // shorter one would make the copy read past its end.
                         if (value.size() >= sizeof(ifa_cacheinfo)) {
                             ifa_cacheinfo ci;
                             std::memcpy(&ci, value.data(), sizeof ci);
                             a.cacheinfo = ci;
                             // True for any finite valid lifetime, say 3600 seconds, whatever set
                             // it.
                             a.temporary = ci.ifa_valid != kInfiniteLifetime;
                         }
                         break;
                     case IFA_LABEL:
                         a.label = without_trailing_nul(value);
                         break;
                     default:
                         break;
                 }
             });
             // A message with neither address attribute yields no entry, even if it had a label.
             if (have_address) out.push_back(std::move(a));
         }});
    return out;
}

}  // namespace

std::vector<Route> get_route_to(std::string_view family, std::string_view destination) {
    int af;
    if (family == "AF_INET")
        af = AF_INET;
    else if (family == "AF_INET6")
        af = AF_INET6;
    else
        throw_exception("InvalidParameter", "The address family “[_1]” is not one of: [_2].",
                        {std::string(family), "AF_INET, AF_INET6"}, Json{{"name", "family"}, {"value", family}});
    const size_t alen = af == AF_INET6 ? 16 : 4;
    // inet_pton writes exactly alen bytes, 4 or 16, and this string becomes the attribute's value
    // unchanged.
    std::string binary(alen, '\0');
    if (::inet_pton(af, std::string(destination).c_str(), binary.data()) != 1)
        throw_exception("InvalidParameter", "The destination “[_1]” is not an address of the family [_2].",
                        {std::string(destination), std::string(family)},
                        Json{{"name", "destination"}, {"value", destination}});
    rtmsg rtm{};
    rtm.rtm_family = static_cast<uint8_t>(af);
    // The full address length, 32 or 128 bits, so the query is for this one host and not for a
    // network.
    rtm.rtm_dst_len = static_cast<uint8_t>(alen * 8);
    NL::Socket socket(NETLINK_ROUTE);
    std::vector<Route> routes;
    // Filled in steps: g++ 12 at -O3 takes the message of a braced
    // temporary for uninitialised.
    NL::TransactionOptions opt{.socket = socket, .receive_size = sizeof(rtmsg)};
    // The flags stay 0 here, without NLM_F_ROOT, so the kernel looks up the route to the
    // destination instead of dumping its table.
    opt.request.type = RTM_GETROUTE;
    // The attribute must start on a 4-byte boundary; rtmsg takes 12 bytes, so it can follow
    // directly. An IPv4 message is 12 + 8 = 20 bytes.
    opt.request.message = NL::bytes_of(rtm) + attribute(RTA_DST, binary);
    opt.payload_parser = [&](const NL::Reply& r) {
        Route route;
        NL::for_each_attribute(r.attributes, [&](uint16_t type, std::string_view value) {
            char text[INET6_ADDRSTRLEN] = "";
            // inet_ntop reads alen bytes whatever the value holds, so the size is compared first.
            // Values that fail the test are kept as raw bytes under their type number.
            if ((type == RTA_DST || type == RTA_PREFSRC) && value.size() == alen &&
                ::inet_ntop(af, value.data(), text, sizeof text))
                route.addresses[type == RTA_DST ? "dst" : "prefsrc"] = text;
            else
                route.others[type] = std::string(value);
        });
        routes.push_back(std::move(route));
    };
    NL::netlink_transaction(opt);
    return routes;
}

std::vector<std::optional<std::string>> get_interfaces(int family) {
    NL::Socket socket(NETLINK_ROUTE);
    ifinfomsg req{};
    req.ifi_family = static_cast<uint8_t>(family);
    std::vector<std::optional<std::string>> names;
    NL::netlink_transaction({.socket = socket,
                             .request = {.type = RTM_GETLINK, .flags = NLM_F_ROOT | NLM_F_MATCH,
                                         .message = NL::bytes_of(req)},
                             .receive_size = sizeof(ifinfomsg),
                             .payload_parser = [&](const NL::Reply& r) {
                                 auto ifi = fixed_of<ifinfomsg>(r);
                                 // The slot below is the index less one, which would wrap round
                                 // for 0.
                                 if (ifi.ifi_index <= 0) return;
                                 NL::for_each_attribute(r.attributes, [&](uint16_t type, std::string_view value) {
                                     if (type != IFLA_IFNAME) return;
                                     size_t slot = static_cast<size_t>(ifi.ifi_index) - 1;
                                     // Grows only when needed, so replies may come in any order.
                                     // Indexes 1 and 4 give four slots, with the second and third
                                     // empty.
                                     if (names.size() <= slot) names.resize(slot + 1);
                                     names[slot] = without_trailing_nul(value);
                                 });
                             }});
    return names;
}

std::vector<InterfaceAddress> get_interface_addresses(int family) { return dump_addresses(family); }

std::map<std::string, std::vector<std::string>> get_addresses_by_interface(int family) {
    auto names = get_interfaces(family);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& a : dump_addresses(family)) {
        if (a.scope != RT_SCOPE_UNIVERSE) continue;
        size_t slot = static_cast<size_t>(a.ifindex) - 1;
        // An index of 0 has wrapped to a huge slot above and is rejected here before names is
        // read. An interface that appeared between the two dumps has no name and is skipped as
        // well.
        if (a.ifindex <= 0 || slot >= names.size() || !names[slot]) continue;
        out[*names[slot]].push_back(a.ip);
    }
    return out;
}

std::optional<std::pair<std::string, std::string>> get_first_interface_and_address(int family) {
    auto addresses = dump_addresses(family);
    // A lower scope number reaches further (universe 0, link 253, host 254), so global addresses
    // come first; the stable sort keeps the kernel's order within a scope.
    std::stable_sort(addresses.begin(), addresses.end(),
                     [](const auto& a, const auto& b) { return a.scope < b.scope; });
    std::optional<std::pair<std::string, std::string>> fallback;
    for (const auto& a : addresses) {
        char text[INET6_ADDRSTRLEN] = "";
        // The raw address has 4 or 16 bytes, so its size tells the family.
        int af = a.address.size() > 10 ? AF_INET6 : AF_INET;
        if (!::inet_ntop(af, a.address.data(), text, sizeof text)) continue;
        std::string interface = std::to_string(a.ifindex);
        if (a.label && a.label->size() > 1) {
            // A label such as "eth0:1" on interface 2 gives "2", the separator and "1"; a label
            // without a colon leaves the bare index.
            size_t colon = a.label->find(':', 1);
            if (colon != std::string::npos)
                interface += VIRTUAL_INTERFACE_SEPARATOR + a.label->substr(colon + 1);
        }
        std::pair<std::string, std::string> candidate{interface, text};
        if (!fallback) fallback = candidate;
        // The first address outside the reserved IPv4 ranges wins, else the first convertible one
        // is returned below. IPv6 text does not match those ranges, so its first candidate is
        // returned at once.
        if (!is_reserved_ipv4(candidate.second)) return candidate;
    }
    return fallback;
}

bool is_reserved_ipv4(std::string_view ip) {
    for (std::string_view prefix : {"10.", "127.", "169.254.", "192.168."})
        if (ip.starts_with(prefix)) return true;
    auto numbers = Text::split(ip, '.', Text::KeepEmpty::Yes);
    // A field that is not wholly a number ("2001:db8::1") counts as none.
    auto number = [&](size_t i) {
        int n = -1;
        if (i >= numbers.size() || numbers[i].empty()) return -1;
        const char* end = numbers[i].data() + numbers[i].size();
        auto [ptr, ec] = std::from_chars(numbers[i].data(), end, n);
        return ec == std::errc() && ptr == end ? n : -1;
    };
    if (number(0) == 172 && number(1) >= 16 && number(1) <= 31) return true;
    return number(0) >= 224;
}

bool is_reserved_ipv6(std::string_view ip) {
    std::string lower(ip);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Compares text, so loopback must come in its short form; "0:0:0:0:0:0:0:1" does not match.
    return lower == "::1" || lower.starts_with("fe80:");
}

}  // namespace Orvane::Linux::RtNetlink
