// Small text encoders: HTML/XML entity escaping, percent-encoding of URI
// parts and a hex dump of bytes. Every function works on bytes; none needs
// valid UTF-8.
//
//   Orvane::Encoder::Tiny::safe_html_encode_str("a<b")        -> "a&lt;b"
//   Orvane::Encoder::URI::uri_encode_str("a b/c")             -> "a%20b%2Fc"
//   Orvane::Encoder::URI::uri_encode_dirstr("/x y/z/")        -> "/x%20y/z/"
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace Orvane::Encoder {

namespace Tiny {
// The parts joined, with each of & < > " ' replaced by its entity reference
// ("&amp;", "&lt;", "&gt;", "&quot;", "&#39;"). A text without them comes
// back unchanged.
std::string safe_html_encode_str(std::string_view text);
std::string safe_html_encode_str(std::initializer_list<std::string_view> parts);
// The same with the XML apostrophe "&apos;".
std::string safe_xml_encode_str(std::string_view text);
std::string safe_xml_encode_str(std::initializer_list<std::string_view> parts);
// The parts joined, with every entity reference of the decode map ("&amp;",
// "&lt;", "&gt;", "&quot;", "&#39;", "&#x27;", "&apos;") replaced by its
// character in one pass, so "&amp;lt;" becomes "&lt;", not "<".
std::string safe_html_decode_str(std::string_view text);
std::string safe_html_decode_str(std::initializer_list<std::string_view> parts);
// Every "<" and ">" as "&lt;" and "&gt;".
std::string angle_bracket_encode(std::string_view text);
}  // namespace Tiny

namespace URI {
// Every byte except the RFC 3986 unreserved characters (letters, digits,
// "-", ".", "_", "~") as "%" and two upper-case hex digits.
std::string uri_encode_str(std::string_view text);
// Each "/"-separated piece encoded, the slashes kept where they were (a
// trailing slash included).
std::string uri_encode_dirstr(std::string_view path);
// Form decoding: "+" becomes a space, then every "%" with two hex digits the
// byte. A "%" without two hex digits stays as it is.
std::string uri_decode_str(std::string_view text);
// The same without the "+" rule.
std::string uri_decode_str_noform(std::string_view text);
// The same without the "+" rule, and "%00" stays as it is: the result never
// holds a NUL byte, so outside text cannot end early once it reaches an
// interface that stops at the first NUL.
std::string uri_decode_str_nonul(std::string_view text);
}  // namespace URI

namespace ASCII {
// Two lower-case hex digits per byte.
std::string to_hex(std::string_view bytes);
}  // namespace ASCII

}  // namespace Orvane::Encoder
