#include "util/SortUtils.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/Text.hpp"
#include "net/IPv6Sort.hpp"
#include "util/ValidateIP.hpp"

namespace Orvane::Sort::Utils {
namespace {

// The four octets of an address as bytes; "" for a text that is none.
const std::string& ipv4_bytes(const std::string& ip) {
    static std::unordered_map<std::string, std::string> cache;
    auto it = cache.find(ip);
    if (it != cache.end()) return it->second;
    std::string bytes;
    if (Validate::IP::v4::is_valid_ipv4(ip))
        for (const auto& octet : Text::split(ip, '.', Text::KeepEmpty::Yes)) bytes += char(std::stoi(octet));
    return cache.emplace(ip, std::move(bytes)).first->second;
}

}  // namespace

std::vector<std::string> sort_ipv4_list(std::vector<std::string> list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const std::string& a, const std::string& b) { return ipv4_bytes(a) < ipv4_bytes(b); });
    return list;
}

std::vector<std::string> sort_ip_list(const std::vector<std::string>& list) {
    std::vector<std::string> v4, v6;
    for (const auto& ip : list) {
        if (Validate::IP::v4::is_valid_ipv4(ip)) v4.push_back(ip);
        else if (Validate::IP::is_valid_ipv6(ip)) v6.push_back(ip);
    }
    v4 = sort_ipv4_list(std::move(v4));
    IPv6::Sort::in_place(v6);
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
}

std::vector<std::string> sort_dirdepth_list(std::vector<std::string> list) {
    std::vector<std::pair<size_t, std::string>> keyed;
    for (auto& p : list) keyed.emplace_back(size_t(std::count(p.begin(), p.end(), '/')), std::move(p));
    std::sort(keyed.begin(), keyed.end());
    for (size_t i = 0; i < list.size(); ++i) list[i] = std::move(keyed[i].second);
    return list;
}

}  // namespace Orvane::Sort::Utils
