#include "net/IPExpand.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

#include <fmt/format.h>

#include "core/Exception.hpp"
#include "util/ValidateIP.hpp"

namespace Orvane::IP::Expand {
namespace {

namespace V = Orvane::Validate::IP;

std::string cleaned(std::string_view ip) {
    std::string out;
    out.reserve(ip.size());
    for (char c : ip)
        if (DELETED_CHARACTERS.find(c) == std::string_view::npos) out += c;
    return out;
}

// The address's bytes in network order, or "" when it is none. IPv4 is
// accepted in any dotted-quad form the C library takes (0.0.0.0 too, which
// ranges need).
std::string bytes_of(const std::string& ip) {
    unsigned char buf[16];
    if (ip.find(':') != std::string::npos)
        return ::inet_pton(AF_INET6, ip.c_str(), buf) == 1 ? std::string(reinterpret_cast<char*>(buf), 16) : "";
    return ::inet_pton(AF_INET, ip.c_str(), buf) == 1 ? std::string(reinterpret_cast<char*>(buf), 4) : "";
}

std::string bits_of(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 8);
    for (unsigned char b : bytes)
        for (int i = 7; i >= 0; --i) out += (b >> i & 1) ? '1' : '0';
    return out;
}

[[noreturn]] void bad_range(std::string_view range, std::string_view why) {
    throw_exception("InvalidParameter", "The range “[_1]” is invalid: [_2]", {std::string(range), std::string(why)},
                    Json{{"name", "range"}, {"value", std::string(range)}});
}

}  // namespace

std::string expand_ip(std::string_view ip, int version) {
    const std::string text = cleaned(ip);
    if (version == 6 && V::v4::is_valid_ipv4(text)) {
        std::string b = bytes_of(text);
        auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
        return fmt::format("0000:0000:0000:0000:0000:ffff:{:02x}{:02x}:{:02x}{:02x}", u(0), u(1), u(2), u(3));
    }
    if (auto expanded = V::Expand::expand_ip(text)) return *expanded;
    return std::string(version == 6 || text.find(':') != std::string::npos ? FALLBACK_IPV6 : FALLBACK_IPV4);
}

std::string ip2binary_string(std::string_view ip) {
    if (ip.empty()) return {};
    std::string bytes = bytes_of(std::string(ip));
    if (bytes.empty()) throw_exception("InvalidParameter", Json{{"name", "ip"}, {"value", std::string(ip)}});
    return bits_of(bytes);
}

std::pair<std::string, std::string> first_last_ip_in_range(std::string_view range) {
    size_t slash = range.find('/');
    if (slash == std::string_view::npos) bad_range(range, "it has no prefix length");
    std::string_view address = range.substr(0, slash), prefix_text = range.substr(slash + 1);
    int prefix = -1;
    const char* end = prefix_text.data() + prefix_text.size();
    auto [ptr, ec] = std::from_chars(prefix_text.data(), end, prefix);
    if (prefix_text.empty() || ec != std::errc() || ptr != end) bad_range(range, "the prefix length is not a number");
    std::string bytes = bytes_of(std::string(address));
    if (bytes.empty()) bad_range(range, "the address is invalid");
    const int width = static_cast<int>(bytes.size()) * 8;
    if (prefix < 0 || prefix > width) bad_range(range, fmt::format("the prefix length is not 0 to {}", width));
    if (bytes.size() == 4) {
        bytes = std::string(10, '\0') + "\xff\xff" + bytes;
        prefix += 96;
    }
    std::string bits = bits_of(bytes);
    std::string first = bits.substr(0, static_cast<size_t>(prefix)) + std::string(128 - static_cast<size_t>(prefix), '0');
    std::string last = bits.substr(0, static_cast<size_t>(prefix)) + std::string(128 - static_cast<size_t>(prefix), '1');
    return {first, last};
}

}  // namespace Orvane::IP::Expand
