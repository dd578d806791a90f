// Routing-netlink queries over Orvane::Linux::Netlink: the route (and
// preferred source address) to a destination, the interface list and the
// interfaces' addresses, read from the kernel without running a tool.
//
//   auto routes = Orvane::Linux::RtNetlink::get_route_to("AF_INET", "192.0.2.1");
//   routes[0].addresses.at("prefsrc");                    // "10.0.0.5"
//   auto names = Orvane::Linux::RtNetlink::get_interfaces(AF_INET);   // names[ifindex - 1]
//   for (const auto& a : Orvane::Linux::RtNetlink::get_interface_addresses(AF_INET6)) use(a.ip);
//
// Kernel errors (an unreachable destination) are thrown as
// Orvane::Exception::SystemCall carrying the kernel's errno.
#pragma once

#include <linux/if_addr.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Orvane::Linux::RtNetlink {

// The family names get_route_to accepts.
inline constexpr std::string_view ROUTE_FAMILIES[] = {"AF_INET", "AF_INET6"};
// Joins an interface and an address label's suffix ("2" and "1" make "2:1").
inline constexpr char VIRTUAL_INTERFACE_SEPARATOR = ':';

// One reply message of a route query: the destination ("dst") and preferred
// source ("prefsrc") as address texts, every other attribute by number as
// its raw bytes (RTA_OIF: the outgoing interface index, 4 bytes).
struct Route {
    std::map<std::string, std::string> addresses;
    std::map<uint16_t, std::string> others;
};

// The kernel's route to `destination`. Throws InvalidParameter naming the
// family and the allowed names for a family not in ROUTE_FAMILIES, and for
// a destination that is no address of the family.
std::vector<Route> get_route_to(std::string_view family, std::string_view destination);

// The interface names by index: entry ifindex - 1 holds the name of
// interface ifindex; indices without an interface are empty.
std::vector<std::optional<std::string>> get_interfaces(int family);

// One address of an interface.
struct InterfaceAddress {
    int scope = 0;       // RT_SCOPE_*
    int ifindex = 0;
    int prefix = 0;      // prefix length
    std::string ip;      // IPv4 as four decimal octets; IPv6 as eight hex groups joined by ":" (unpadded, uncompressed)
    std::string address; // the raw address bytes (4 or 16)
    std::optional<std::string> label;
    std::optional<ifa_cacheinfo> cacheinfo;
    // True when the address has a finite valid lifetime (type 0 otherwise).
    bool temporary = false;
};

// Every address of the family (AF_INET or AF_INET6) on this host.
std::vector<InterfaceAddress> get_interface_addresses(int family);

// Interface name -> its addresses of global scope, in the kernel's order.
std::map<std::string, std::vector<std::string>> get_addresses_by_interface(int family);

// (interface, ip): the first address by ascending scope whose text is no
// reserved IPv4 address, else the first address at all; nothing when the
// host has none. The interface is its index, with the part of a label
// after ":" appended for a virtual interface ("2:1" for "eth0:1").
std::optional<std::pair<std::string, std::string>> get_first_interface_and_address(int family);

// Private, loopback, link-local, 172.16.0.0/12 and 224.0.0.0 and above.
bool is_reserved_ipv4(std::string_view ip);
// The loopback address and link-local (fe80:) addresses.
bool is_reserved_ipv6(std::string_view ip);

}  // namespace Orvane::Linux::RtNetlink
