// The process-wide reporter of warnings and fatal errors, and the safe
// stack traces it shows (the same as Orvane::StackTrace's).
//
// A reported warning becomes one time-stamped line on standard error
// ("[stamp] program [pid]: text + trace") and, unless the output format is a
// silent one, a short notice for the user on standard output (an HTML block
// with the trace for the HTML format with SHOW_TRACE).
//
//   Orvane::Carp::enable();                  // installs the fatal-error handler
//   Orvane::Carp::warn("The cache is stale."); // counted, stamped, reported
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "core/StackTrace.hpp"

namespace Orvane {
class Exception;
}

namespace Orvane::Carp {

using StackTrace::safe_longmess;
using StackTrace::sanitize_longmess;

// How errors are shown to a user. Json and None show nothing.
enum class OutputFormat { None, Text, Html, Json };
OutputFormat& OUTPUT_FORMAT();  // None at start: a command's user reads standard error
bool& SHOW_TRACE();             // the HTML notice includes the trace
bool& VERBOSE();                // ignorable warnings are shown too

// Warnings that start with this are ignorable: logged, not shown to the
// user unless VERBOSE.
inline constexpr std::string_view IGNORABLE_PREFIX = "(ignorable) ";

using Callback = std::function<void()>;

// Installs the reporter: `before_any` runs before any notice is shown,
// `before_die` before a fatal error is reported and `after_die` after it;
// each runs with the reporter silenced. Also makes an uncaught C++ exception
// go through `fatal` before the process ends.
void enable(Callback before_any = {}, Callback before_die = {}, Callback after_die = {});
bool is_enabled();

// The warning handler.
void warn(std::string_view text);
void warn(const Exception& error);

// The fatal-error handler: reports the error (exceptions by their localised
// text) like a warning; runs once. The caller ends the process.
void fatal(const std::exception_ptr& error);

// Warnings and fatal errors reported so far.
int error_count();

}  // namespace Orvane::Carp
