// Whether a text names this host's loopback address or host name.
//
//   Orvane::IP::Loopback::is_loopback("127.0.0.53");   // true
//   Orvane::IP::Loopback::is_loopback("127.evil.example");  // false
#pragma once

#include <string_view>

namespace Orvane::IP::Loopback {

// The spellings of the loopback address and host that are loopback as they stand.
inline constexpr std::string_view SPELLINGS[] = {
    "127.0.0.1",  "::1",        "0:0:0:0:0:0:0:1",         "0000:0000:0000:0000:0000:0000:0000:0001",
    "localhost",  "localhost4", "localhost.localdomain",   "localhost4.localdomain4",
    "localhost6", "localhost6.localdomain6",
};
// The loopback network 127.0.0.0/8 and its IPv4-mapped forms.
inline constexpr std::string_view PREFIXES[] = {"127.", "::ffff:127.", "0000:0000:0000:0000:0000:ffff:7f"};

// True for a non-empty text that is one of SPELLINGS, or a valid address
// that begins with one of PREFIXES (so "127.evil.example" is no loopback).
bool is_loopback(std::string_view text);

}  // namespace Orvane::IP::Loopback
