// The cookies of a web request: the HTTP_COOKIE header text as a map from
// cookie name to value. Names and values are outside input: use them as
// data only, never as a path, a command or part of one.
//
//   auto c = Orvane::Cookies::get_cookie_hashref_from_string("a=1; b=x%3Dy; c");
//   // c["a"] == "1", c["b"] == "x=y", c["c"] has no value (std::nullopt)
//   auto env = Orvane::Cookies::get_cookie_hashref();   // HTTP_COOKIE, parsed once
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Orvane::Cookies {

// Name to value; a piece without "=" gives a name without a value.
using CookieMap = std::map<std::string, std::optional<std::string>>;

// Parses one header text; std::nullopt (no header) gives an empty map.
//  - Pieces are separated by "; " (a semicolon and one blank); a ";" without
//    the blank is part of the value.
//  - A piece splits at its first "=": the value keeps any later "=".
//  - In name and value every "%" with two hex digits becomes that byte,
//    except "%00", which stays as it is, so no name or value holds a NUL
//    byte. Any other "%" and every other byte (quotes, blanks, bytes that are
//    not UTF-8) stay as they are.
//  - When a name repeats, the first piece wins: browsers send the cookie of
//    the most specific path and domain first.
//  - An empty piece or a piece with an empty name is skipped.
CookieMap get_cookie_hashref_from_string(std::optional<std::string_view> text);

// The map of the environment's HTTP_COOKIE, parsed on the first call and
// then served from a process-wide cache (later changes to the variable are
// not seen until get_cookie_hashref_recache).
CookieMap get_cookie_hashref();

// Parses HTTP_COOKIE again, replaces the cache and returns the new map.
CookieMap get_cookie_hashref_recache();

}  // namespace Orvane::Cookies
