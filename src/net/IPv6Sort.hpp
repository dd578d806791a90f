// Sorting of IPv6 address lists by address value: each address is compared
// by its full expanded form, so "::2" sorts before "::10" and IPv4
// addresses sort among the IPv4-mapped block (::ffff:0:0/96).
//
//   std::vector<std::string> ips{"::10", "::2"};
//   Orvane::IPv6::Sort::in_place(ips);   // {"::2", "::10"}
#pragma once

#include <string>
#include <vector>

namespace Orvane::IPv6::Sort {

// Sorts `list` in place (stable) and returns it. A text that is no address
// sorts as the all-zero address.
std::vector<std::string>& in_place(std::vector<std::string>& list);

}  // namespace Orvane::IPv6::Sort
