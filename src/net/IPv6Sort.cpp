#include "net/IPv6Sort.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/Text.hpp"
#include "util/ValidateIP.hpp"

namespace Orvane::IPv6::Sort {
namespace {

// The expanded IPv6 form of an address: IPv4 as its IPv4-mapped address,
// anything invalid as the all-zero address.
// TODO(net): use Orvane::IP::Expand::expand_ip(ip, 6) once it exists.
std::string expand_as_ipv6(const std::string& ip) {
    namespace V = Orvane::Validate::IP;
    if (V::v4::is_valid_ipv4(ip)) {
        auto o = Text::split(ip, '.', Text::KeepEmpty::Yes);
        char buf[40];
        std::snprintf(buf, sizeof buf, "0000:0000:0000:0000:0000:ffff:%02x%02x:%02x%02x", std::stoi(o[0]),
                      std::stoi(o[1]), std::stoi(o[2]), std::stoi(o[3]));
        return buf;
    }
    if (auto full = V::Expand::expand_ipv6(ip)) return *full;
    return "0000:0000:0000:0000:0000:0000:0000:0000";
}

}  // namespace

std::vector<std::string>& in_place(std::vector<std::string>& list) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(list.size());
    for (auto& ip : list) keyed.emplace_back(expand_as_ipv6(ip), std::move(ip));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < list.size(); ++i) list[i] = std::move(keyed[i].second);
    return list;
}

}  // namespace Orvane::IPv6::Sort
