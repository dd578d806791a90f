// Text trimming and a plain (locale-free) case mapping.
//
//   Orvane::StringFunc::Trim::trim("--a--", "-")         -> "a"
//   Orvane::StringFunc::Trim::ws_trim("  a b \n")        -> "a b"
//   Orvane::StringFunc::Case::ToUpper("abc-é")           -> "ABC-é"
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane::StringFunc {

namespace Trim {
// Removes from the start (end) of `text` the longest run of characters of
// the PCRE class `totrim`, inserted into "[...]+" as it stands: "\s", "-_"
// and "a-z" are all classes. Throws PlainError when the class does not
// compile.
std::string ltrim(std::string_view text, std::string_view totrim = "\\s");
std::string rtrim(std::string_view text, std::string_view totrim = "\\s");
std::string trim(std::string_view text, std::string_view totrim = "\\s");
// The text without `prefix` (`suffix`) when it has it, else unchanged.
std::string begintrim(std::string_view text, std::string_view prefix);
std::string endtrim(std::string_view text, std::string_view suffix);
// Leading and trailing ASCII white space (space, \t, \n, \v, \f, \r) removed.
std::string ws_trim(std::string_view text);
// The same in place; returns `text`.
std::string& ws_trim_in_place(std::string& text);
// ws_trim on every element (every value), in place; returns the argument.
std::vector<std::string>& ws_trim_array(std::vector<std::string>& list);
std::map<std::string, std::string>& ws_trim_hash_values(std::map<std::string, std::string>& map);
}  // namespace Trim

namespace Case {
// A copy with the ASCII letters mapped to the other case; other bytes
// (UTF-8 sequences included) unchanged.
std::string ToUpper(std::string_view text);
std::string ToLower(std::string_view text);
}  // namespace Case

}  // namespace Orvane::StringFunc
