#include "net/IPv6Sort.hpp"

#include <algorithm>
#include <utility>

#include "net/IPExpand.hpp"

namespace Orvane::IPv6::Sort {

std::vector<std::string>& in_place(std::vector<std::string>& list) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(list.size());
    for (auto& ip : list) keyed.emplace_back(IP::Expand::expand_ip(ip, 6), std::move(ip));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < list.size(); ++i) list[i] = std::move(keyed[i].second);
    return list;
}

}  // namespace Orvane::IPv6::Sort
