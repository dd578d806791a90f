// Wildcard domains ("*.example.com") as the account records hold them, and
// the encoded form used where a "*" cannot stand (file names, keys):
// "*.example.com" is stored as "_wildcard_.example.com".
//
//   namespace WD = Orvane::WildcardDomain;
//   WD::encode_wildcard_domain("*.example.com");              // "_wildcard_.example.com"
//   WD::decode_wildcard_domain("_wildcard_.example.com");     // "*.example.com"
//   WD::wildcard_domains_match("*.example.com", "a.example.com");  // true
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane::WildcardDomain {

// The cheap tests, for callers that need nothing else.
namespace Tiny {
// The name begins with "*".
bool is_wildcard_domain(std::string_view name);
// The name holds a "*" anywhere.
bool contains_wildcard_domain(std::string_view name);
}  // namespace Tiny

using Tiny::contains_wildcard_domain;
using Tiny::is_wildcard_domain;

// The encoded stand-in for the "*" label, the older one still found on
// disk, and the separator between it and the rest of the name.
inline constexpr std::string_view PREFIX = "_wildcard_";
inline constexpr std::string_view LEGACY_PREFIX = "wildcard_safe";
inline constexpr std::string_view SEPARATOR = ".";

// A name without "*" is returned as it is; "*" becomes PREFIX; a leading
// "*." becomes PREFIX and SEPARATOR. A "*" anywhere else is left alone.
std::string encode_wildcard_domain(std::string_view name);
// The same with LEGACY_PREFIX.
std::string encode_legacy_wildcard_domain(std::string_view name);
// The inverse of both encodings: the prefix alone, or followed by
// SEPARATOR, stands for "*"; any other name (also one that merely starts
// with the prefix's letters) is returned as it is, so that
// decode(encode(x)) == x.
std::string decode_wildcard_domain(std::string_view name);
// The name without its leading "*." (or a bare "*"); other names unchanged.
std::string strip_wildcard(std::string_view name);
// Nothing for nothing; a wildcard name encoded; any other name unchanged.
std::optional<std::string> safe_domain(const std::optional<std::string>& name);
// True when the names are equal, or one is "*.<rest>" and the other has
// exactly one label in front of ".<rest>": a wildcard covers one label.
bool wildcard_domains_match(std::string_view a, std::string_view b);
// Each name with the part before its first dot replaced by "*" (a name
// without a dot becomes "*"), duplicates dropped, first occurrence kept.
std::vector<std::string> to_wildcards(const std::vector<std::string>& domains);

}  // namespace Orvane::WildcardDomain
