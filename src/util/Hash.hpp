// A fast 32-bit text hash (FNV-1a) and a stable, unambiguous text form of a
// map, used to name cache files.
//
//   Orvane::Hash::fnv1a_32("a")                                      -> 3826002220
//   Orvane::Hash::Stringify::sorted_hashref_string({{"b",1},{"a",2}}) -> "a,2,b,1"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/Json.hpp"

namespace Orvane::Hash {

inline constexpr uint32_t FNV1_32A_INIT = 2166136261u;
inline constexpr uint32_t FNV_32_PRIME = 16777619u;
inline constexpr uint64_t FNV_32_MOD = 4294967296ull;

// FNV-1a over the text's bytes.
uint32_t fnv1a_32(std::string_view text);
inline uint32_t get_fastest_hash(std::string_view text) { return fnv1a_32(text); }

namespace Stringify {
// The map's keys in ascending byte order, each followed by its value, all
// joined by ",". A nested map is "{" its pairs "}", a list "[" its elements
// joined by "|" "]", null is "\N", an empty text "\E", numbers and booleans
// their loose text form. In keys and texts the characters \ , | { } [ ] are
// escaped with a backslash, so two different maps never give the same text.
// An empty map gives "{}". A value that is not a map is rendered as a nested
// value.
std::string sorted_hashref_string(const Json& map);
}  // namespace Stringify

}  // namespace Orvane::Hash
