// Where a domain may be registered: the names at which its delegation can
// sit, in the order to try them.
//
//   Orvane::DNS::Client::get_possible_registered("www.shop.example.com")
//     -> {"www.shop.example.com", "shop.example.com", "example.com"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Orvane::DNS::Client {

// The domain itself, then each parent that still has two labels, longest
// first (a top-level label alone is never a candidate). The domain is taken
// in lower case and without a final dot; an empty or single-label name
// gives itself only (or nothing when empty).
std::vector<std::string> get_possible_registered(std::string_view domain);

}  // namespace Orvane::DNS::Client
