// Stack traces that are safe to log: symbolised from return addresses with
// demangled names, and with the arguments of sensitive frames masked.
//
//   std::string t = Orvane::StackTrace::safe_longmess("while loading");  // text + trace
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"

namespace Orvane::StackTrace {

// Return addresses of the current stack, innermost first.
std::vector<void*> capture(size_t max_frames = 64);

// One line per frame ("  at function(args) [binary+offset]"), skipping the
// first `skip` frames.
std::string symbolize(const std::vector<void*>& frames, size_t skip = 0);

// Masks the argument values of frame lines that name a sensitive key (in
// single or double quotes) or whose function is a sensitive one.
std::string sanitize_longmess(std::string_view trace);

// `text`, then the sanitised trace of the caller.
std::string safe_longmess(std::string_view text);

// The text that replaces a masked value.
inline constexpr std::string_view kMask = "__MASKED__";

// True for the metadata and argument keys whose values are secrets
// ("password", "token", ...; compared without case).
bool is_sensitive_key(std::string_view key);

// A copy of `value` in which the value of every sensitive key of every map,
// at any depth, is replaced by kMask.
Json mask_sensitive(const Json& value);

}  // namespace Orvane::StackTrace
