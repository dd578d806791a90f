// Whether an address belongs to this server: bound here (a bind probe, or
// the configured addresses when the kernel lets any address be bound), one
// of its public IPv6 addresses, or the public side of a NAT mapping whose
// local side is bound here.
//
//   Orvane::IP::LocalCheck::ip_is_on_local_server("203.0.113.5");
//   Orvane::IP::Bound::ipv4_is_bound("10.0.0.5");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane::IP {

namespace NonlocalBind::Cache {
// The kernel's IPv4 non-local bind setting as its cache file's size says
// (1 byte: enabled, 0: disabled, 2 or missing: unknown), read with one stat
// per process. Another size, or a stat that fails other than with ENOENT,
// warns and is unknown.
std::optional<bool> ipv4_ip_nonlocal_bind_is_enabled();
// Forgets the size read, so that the next call looks again.
void forget();
}  // namespace NonlocalBind::Cache

namespace Configured {
// The IPv4 addresses configured on this server's interfaces.
std::vector<std::string> getconfiguredips();
}  // namespace Configured

namespace Local {
// The server's public IPv6 addresses (global scope, neither loopback nor
// link-local), in expanded form.
std::vector<std::string> get_local_systems_public_ipv6_ips();
}  // namespace Local

namespace Bound {
// True when the IPv4 address is bound on this server. An invalid address is
// not; a multicast address (224-239) warns and is not. When the kernel may
// bind any address (or nobody knows), the configured addresses decide;
// else a TCP socket is bound to the address with port 0: success or
// EADDRINUSE means bound, EADDRNOTAVAIL not, any other error warns and is
// not. Throws IO::SocketError when the probe socket cannot be made.
bool ipv4_is_bound(std::string_view addr);
}  // namespace Bound

namespace LocalCheck {
// True when `ip` belongs to this server (loopback, a public IPv6 address,
// a bound IPv4 address, or a NAT public address whose local one is bound).
// Throws MissingParameter for an empty argument.
bool ip_is_on_local_server(std::string_view ip);
}  // namespace LocalCheck

}  // namespace Orvane::IP
