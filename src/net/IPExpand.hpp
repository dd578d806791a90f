// Address forms for comparison and range arithmetic: the expanded text of
// an address (IPv6 as eight groups of four hex digits, IPv4 in IPv4-mapped
// IPv6 form on request), an address as a bit string, and the first and last
// addresses of a CIDR range as bit strings.
//
//   Orvane::IP::Expand::expand_ip("192.0.2.1", 6);   // "0000:0000:0000:0000:0000:ffff:c000:0201"
//   Orvane::IP::Expand::expand_ip("2001:db8::1");     // "2001:0db8:0000:...:0001"
//   auto [first, last] = Orvane::IP::Expand::first_last_ip_in_range("192.0.2.0/24");
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace Orvane::IP::Expand {

// Removed from an address before anything else: white space and the
// brackets of "[2001:db8::1]".
inline constexpr std::string_view DELETED_CHARACTERS = " \t\r\n[]";
// What an address that cannot be expanded becomes.
inline constexpr std::string_view FALLBACK_IPV6 = "0000:0000:0000:0000:0000:0000:0000:0000";
inline constexpr std::string_view FALLBACK_IPV4 = "0.0.0.0";

// The expanded form of `ip`. With version 6 a valid IPv4 address becomes its
// IPv4-mapped address. Otherwise an IPv6 address becomes its full form and
// an IPv4 address its plain decimal form. What is no address becomes
// FALLBACK_IPV6 (version 6, or a text with a colon) or FALLBACK_IPV4.
std::string expand_ip(std::string_view ip, int version = 4);

// The address as '0'/'1' characters: 128 for an IPv6 address, 32 for an
// IPv4 one; "" for "". Throws InvalidParameter for a text that is no
// address (an octet above 255 never becomes nine bits).
std::string ip2binary_string(std::string_view ip);

// The first and last addresses of "address/prefix" as 128-bit strings (an
// IPv4 range in IPv4-mapped form, its prefix moved by 96): the first has
// every bit after the prefix cleared, the last every one set. Throws
// InvalidParameter naming the range when it has no prefix length, the
// prefix is not a number within the family's width, or the address is
// invalid.
std::pair<std::string, std::string> first_last_ip_in_range(std::string_view range);

}  // namespace Orvane::IP::Expand
