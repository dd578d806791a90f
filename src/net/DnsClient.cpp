#include "net/DnsClient.hpp"

#include <algorithm>

namespace Orvane::DNS::Client {

std::vector<std::string> get_possible_registered(std::string_view domain) {
    std::string name(domain);
    if (!name.empty() && name.back() == '.') name.pop_back();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
    std::vector<std::string> out;
    if (name.empty()) return out;
    out.push_back(name);
    size_t pos = 0;
    for (;;) {
        size_t dot = name.find('.', pos);
        if (dot == std::string::npos) break;
        std::string parent = name.substr(dot + 1);
        if (parent.find('.') == std::string::npos) break;
        out.push_back(parent);
        pos = dot + 1;
    }
    return out;
}

}  // namespace Orvane::DNS::Client
