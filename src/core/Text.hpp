// Small text rules shared by every component: the truth test of loose values
// and the one split helper.
//
//   Orvane::Text::truthy(Json("0"))            -> false
//   Orvane::Text::split("a,b,,", ',')          -> {"a", "b"}        (trailing empties dropped)
//   Orvane::Text::split("a,b,,", ',', Orvane::Text::KeepEmpty::Yes) -> {"a", "b", "", ""}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"

namespace Orvane::Text {

// The truth rule of loose values: null, false, 0, 0.0, "" and "0" are false;
// every other value (including "0.0", "00", " ", empty arrays and objects)
// is true.
bool truthy(const Json& value);
bool truthy(std::string_view text);
inline bool truthy(const std::string& text) { return truthy(std::string_view(text)); }
inline bool truthy(const char* text) { return truthy(std::string_view(text)); }

enum class KeepEmpty { No, Yes };

// Splits at every `sep`. With KeepEmpty::No, empty fields at the end are
// dropped (empty fields in the middle are kept) and an empty text gives no
// fields; with KeepEmpty::Yes every field is kept, and "" gives one empty field.
std::vector<std::string> split(std::string_view text, char sep, KeepEmpty keep = KeepEmpty::No);

// The same at every occurrence of a multi-character separator.
std::vector<std::string> split(std::string_view text, std::string_view sep, KeepEmpty keep = KeepEmpty::No);

// Joins with `sep` between the parts.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

// Text form of a loose value for messages: strings as they are, numbers in
// decimal, null as "", booleans as "1"/"", anything else as compact JSON.
std::string to_text(const Json& value);

}  // namespace Orvane::Text
