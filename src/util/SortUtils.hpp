// Sorting of address and path lists.
//
//   Orvane::Sort::Utils::sort_ipv4_list({"10.0.0.10", "10.0.0.2"})   -> {"10.0.0.2", "10.0.0.10"}
//   Orvane::Sort::Utils::sort_ip_list({"::1", "bad", "10.0.0.1"})    -> {"10.0.0.1", "::1"}
//   Orvane::Sort::Utils::sort_dirdepth_list({"/a/b", "/c", "/a"})    -> {"/a", "/c", "/a/b"}
#pragma once

#include <string>
#include <vector>

namespace Orvane::Sort::Utils {

// Ascending by address value (the four octets as bytes; each address's bytes
// are remembered for the process). Texts that are no IPv4 address sort first.
std::vector<std::string> sort_ipv4_list(std::vector<std::string> list);
// The valid IPv4 addresses sorted as above, then the valid IPv6 addresses
// sorted by value; everything else dropped.
std::vector<std::string> sort_ip_list(const std::vector<std::string>& list);
// Ascending by the number of "/" in each path, ties in plain byte order.
std::vector<std::string> sort_dirdepth_list(std::vector<std::string> list);

}  // namespace Orvane::Sort::Utils
