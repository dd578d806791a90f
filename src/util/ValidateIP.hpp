// Syntax checks of IPv4 and IPv6 addresses, CIDR blocks, prefixes and ranges,
// and the two canonical text forms of an address: the full form (eight groups
// of four lower-case hex digits, so that two spellings of one address compare
// equal as strings) and the short normal form of RFC 5952.
//
// The checks are pure and never throw; a bad address is a false result and a
// conversion of a bad address gives nullopt.
//
//   Orvane::Validate::IP::v4::is_valid_ipv4("10.0.0.1")               -> true
//   Orvane::Validate::IP::Expand::expand_ipv6("::1")                  -> "0000:...:0000:0001"
//   Orvane::Validate::IP::Expand::normalize_ipv6("1:0:0:2:0:0:0:0")   -> "1:0:0:2::"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Orvane::Validate::IP {

namespace v4 {
// Four dot-separated decimal octets of 0..255, no leading zeros, and a first
// octet other than 0 ("0.1.2.3" fails, "1.0.0.0" passes).
bool is_valid_ipv4(std::string_view text);
// "address/mask" with a valid address and 0 < mask <= 32; anything after a
// second "/" is ignored ("10.0.0.0/8/x" passes).
bool is_valid_cidr4(std::string_view text);
}  // namespace v4

// Eight groups of 1-4 hex digits, at most one "::" compression, and an
// optional dotted IPv4 tail in place of the last two groups.
bool is_valid_ipv6(std::string_view text);
// "address/mask" with a valid IPv6 address and 0 < mask <= 128.
bool is_valid_ipv6_prefix(std::string_view text);
// A text with a colon is judged as IPv6, any other as IPv4.
bool is_valid_ip(std::string_view text);
// 4 or 6 for a valid address, nullopt for anything else.
std::optional<int> ip_version(std::string_view text);
// An address, an IPv4 CIDR block or an IPv6 prefix.
bool is_valid_ip_cidr_or_prefix(std::string_view text);
// The above, or a range "from-to": an IPv4 address with a full address or a
// short tail ("10.0.0.5-20") on either side, or two IPv6 addresses.
bool is_valid_ip_range_cidr_or_prefix(std::string_view text);

namespace Expand {
// Each octet as a plain decimal number; nullopt for an invalid address.
std::optional<std::string> normalize_ipv4(std::string_view text);
// The full form: eight groups of four lower-case hex digits (39 characters);
// a dotted IPv4 tail becomes its two hex groups. nullopt for an invalid address.
std::optional<std::string> expand_ipv6(std::string_view text);
// The RFC 5952 text: lower case, no leading zeros, the longest run of two or
// more zero groups (the first of equal runs) as "::". nullopt when invalid.
std::optional<std::string> normalize_ipv6(std::string_view text);
// A text with a colon goes to the IPv6 form, any other to normalize_ipv4.
std::optional<std::string> expand_ip(std::string_view text);
std::optional<std::string> normalize_ip(std::string_view text);
}  // namespace Expand

}  // namespace Orvane::Validate::IP
