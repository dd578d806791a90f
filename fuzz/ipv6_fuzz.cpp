// IPv6 texts against the C library: our validator accepts what inet_pton
// accepts, and every form we make of an address (normalised, expanded,
// from its bytes) names the same sixteen bytes.
#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>

#include "FuzzSupport.hpp"
#include "net/IPExpand.hpp"
#include "net/SocketMicro.hpp"
#include "util/ValidateIP.hpp"

namespace {

std::optional<std::array<unsigned char, 16>> pton(const std::string& text) {
    std::array<unsigned char, 16> out{};
    if (::inet_pton(AF_INET6, text.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

// Our rules take a dotted tail only when it is a valid IPv4 address on its
// own, and no IPv4 address starts with octet 0; the C library takes
// "::0.1.2.3" (and prints IPv4-compatible addresses that way).
bool zero_led_dotted_tail(std::string_view text) {
    const size_t colon = text.rfind(':');
    return text.find('.') != std::string_view::npos && colon != std::string_view::npos &&
           text.substr(colon + 1).starts_with('0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    namespace V = Orvane::Validate::IP;
    if (size > 64) return 0;
    const std::string text(text_of(data, size));
    const bool ours = V::is_valid_ipv6(text);
    const auto theirs = text.find('\0') == std::string::npos ? pton(text) : std::nullopt;
    require(ours == theirs.has_value() || (theirs && zero_led_dotted_tail(text)), "is_valid_ipv6 agrees with inet_pton");
    if (!ours) return 0;
    if (!theirs) return 0;
    const auto normal = V::Expand::normalize_ipv6(text);
    require(normal && pton(*normal) == theirs, "the normalised text names the same address");
    const auto expanded = V::Expand::expand_ipv6(text);
    require(expanded && pton(*expanded) == theirs, "the expanded text names the same address");
    require(pton(Orvane::IP::Expand::expand_ip(text, 6)) == theirs, "expand_ip names the same address");
    const std::string bytes(reinterpret_cast<const char*>(theirs->data()), 16);
    require(pton(Orvane::Socket::Micro::inet6_ntoa(bytes)) == theirs, "inet6_ntoa names the same address");
    char ntop[INET6_ADDRSTRLEN];
    require(::inet_ntop(AF_INET6, theirs->data(), ntop, sizeof ntop) != nullptr, "inet_ntop");
    require(V::is_valid_ipv6(ntop) || zero_led_dotted_tail(ntop), "inet_ntop's text is valid to us");
    std::string bits;
    require(accepted([&] { bits = Orvane::IP::Expand::ip2binary_string(text); }), "ip2binary_string");
    require(bits.size() == 128, "an IPv6 address has 128 bits");
    for (size_t i = 0; i < 128; ++i)
        require(bits[i] == ((((*theirs)[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0'), "each bit is the address's");
    return 0;
}
