// Addresses of a host through the system's own resolver (getaddrinfo:
// /etc/hosts, then the name servers of /etc/resolv.conf), with an optional
// time-out that never uses an alarm.
//
//   auto v4 = Orvane::SocketIP::resolveIpAddress("www.example.com");
//   auto all = Orvane::SocketIP::resolveIpAddress("www.example.com", {.timeout = 5s, .any_proto = true});
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Orvane::SocketIP {

struct Options {
    // How long to wait at most; unset: as long as the system resolver takes.
    std::optional<std::chrono::milliseconds> timeout;
    // IPv6 addresses only (unless any_proto).
    bool ipv6 = false;
    // Both families.
    bool any_proto = false;
};

// The host's addresses in the order the system resolver gives them, each
// once. Resolution errors and time-outs give what was found: nothing.
// An empty host gives nothing.
std::vector<std::string> resolveIpAddress(const std::string& host, const Options& options = {});
// The first of them, nullopt when there is none.
std::optional<std::string> resolveIpAddress_first(const std::string& host, const Options& options = {});

}  // namespace Orvane::SocketIP
