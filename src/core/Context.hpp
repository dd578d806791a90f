// Checks for functions whose callers choose at run time what they want back
// (a list, a single value, or nothing): a caller that asks a list-only
// function for a single value gets a Context error naming that function.
//
//   std::vector<std::string> names(Orvane::Context::Want want) {
//       Orvane::Context::must_be_list(want);   // throws unless want == List
//       ...
//   }
#pragma once

#include <source_location>
#include <string_view>

namespace Orvane::Context {

enum class Want { List, Scalar, Void };

// Returns true for a list; else throws Orvane::Exception::Context whose raw
// text names the required context and the calling function, then `message`.
bool must_be_list(Want want, std::string_view message = {},
                  std::source_location caller = std::source_location::current());
// Throws when a single value is wanted.
void must_not_be_scalar(Want want, std::string_view message = {},
                        std::source_location caller = std::source_location::current());
// Throws when the result is not used.
void must_not_be_void(Want want, std::source_location caller = std::source_location::current());

}  // namespace Orvane::Context
