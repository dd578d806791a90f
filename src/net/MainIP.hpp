// The server's main IPv4 address: the one fixed in the main-IP file, else
// the first non-loopback address the IP-configuration tool lists (on the
// configured device when one is set), kept for the process and, through the
// command cache, for up to 12 hours across processes; never trusted past a
// change of the accounts configuration.
//
//   std::string ip = Orvane::DIp::MainIP::getmainserverip();
//   std::optional<std::string> main = Orvane::DIp::MainIP::getmainip();   // the configured ADDR if bound
//   Orvane::DIp::MainIP::clearcache();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane::DIp::MainIP {

// The IP-configuration tool in the system binaries directory, and the
// arguments that make it list the IPv4 addresses (the device follows).
inline constexpr std::string_view IP_TOOL = "ip";
inline const std::vector<std::string> IP_TOOL_ARGS = {"-4", "addr", "show"};
// The prebuilt global cache that may hold the tool's listing.
inline constexpr std::string_view GLOBAL_CACHE_NAME = "ipaddrs";
// The longest the tool's output is kept across processes.
inline constexpr double MAX_CACHE_AGE = 43200;
// What getmainserverip answers when no address can be found.
inline constexpr std::string_view FALLBACK_MAIN_IP = "127.0.0.1";

// The directory of the main-IP file (default: the panel's configuration
// root), the directory of the accounts configuration (default: the system
// configuration directory) and the directory of the tool (default: /sbin).
// With an argument each is set; each returns its value.
std::string default_product_dir(std::optional<std::string> dir = std::nullopt);
std::string default_conf_dir(std::optional<std::string> dir = std::nullopt);
std::string default_sbin_dir(std::optional<std::string> dir = std::nullopt);

// The main server IP (see above), cached for the process once found. Only a
// valid IPv4 address is ever cached. Without the tool: the configured ADDR
// when there is one, else a fatal error (logged, then thrown).
std::string getmainserverip();
// The public counterpart of the main server IP behind NAT.
std::string getpublicmainserverip();
// The configured ADDR when it is bound here; else the main server IP. An
// ADDR that is no valid address is answered only without the tool, and
// never cached. Nothing (and a warning) without the tool and without ADDR.
std::optional<std::string> getmainip();
// Forgets both cached addresses.
void clearcache();

// The first address of the tool's output that is a valid, non-loopback
// IPv4 address on an "inet" line; nothing when there is none.
std::optional<std::string> first_valid_address(std::string_view output);

}  // namespace Orvane::DIp::MainIP
