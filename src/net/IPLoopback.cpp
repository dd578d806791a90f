#include "net/IPLoopback.hpp"

#include "util/ValidateIP.hpp"

namespace Orvane::IP::Loopback {

bool is_loopback(std::string_view text) {
    if (text.empty()) return false;
    for (auto s : SPELLINGS)
        if (text == s) return true;
    for (auto p : PREFIXES)
        if (text.starts_with(p)) return Orvane::Validate::IP::is_valid_ip(text);
    return false;
}

}  // namespace Orvane::IP::Loopback
