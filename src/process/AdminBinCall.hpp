// Privileged calls: an unprivileged process asks the root-owned wrapper for
// one action, named by namespace, module and function, and gets its payload
// back or its error thrown.
//
//   namespace C = Orvane::AdminBin::Call;
//   Json all = C::call("Orvane", "quota", "GET", {"alice"});        // the payload list
//   Json one = C::call_first("Orvane", "quota", "GET", {"alice"});  // its first value
//   C::call_nowait("Orvane", "cache", "REBUILD", {});
//
// Every failure (transport, wrapper, action) is thrown as an exception of
// the system's family; an action's error class and id reach the caller as
// the root side raised them.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "config/Wrap.hpp"
#include "core/Json.hpp"

namespace Orvane::AdminBin::Utils::Exit {

// Joins the call's namespace, module and function in messages.
inline constexpr std::string_view SEPARATOR = "/";

// "Orvane/quota/GET": how messages name a call.
std::string call_name(std::string_view ns, std::string_view module, std::string_view function);

// "Orvane/quota/GET: 2": the call's names and the terse description of a
// wait status (as waitpid gives it: an exit code n is n << 8).
std::string exit_msg(int child_status, const Json& call);
// The same for an exit code the daemon reported.
std::string exit_msg_for_code(int exit_code, const Json& call);

}  // namespace Orvane::AdminBin::Utils::Exit

namespace Orvane::AdminBin::Call {

// The key of the first data item under which the calling function travels,
// and the serialisation setting every call names.
inline constexpr std::string_view CALLER_KEY = "caller";
inline constexpr std::string_view SERIALIZATION_KEY = "serialization";
inline constexpr std::string_view SERIALIZATION = "json";
// The class of an action's error that names none.
inline constexpr std::string_view DEFAULT_ERROR_CLASS = "Orvane::Exception";

struct Options {
    double timeout = Wrap::DEFAULT_TIMEOUT;
    // A descriptor passed to the daemon with the request.
    std::optional<int> fdpass;
};

// The action's payload list.
Json call(std::string_view ns, std::string_view module, std::string_view action, Json args = Json::array(),
          const Options& options = {}, std::source_location caller = std::source_location::current());
// Its first value (null for an empty payload).
Json call_first(std::string_view ns, std::string_view module, std::string_view action, Json args = Json::array(),
                const Options& options = {}, std::source_location caller = std::source_location::current());
// As call, the action's output streamed to `write_fd`.
Json stream(int write_fd, std::string_view ns, std::string_view module, std::string_view action,
            Json args = Json::array(), const Options& options = {},
            std::source_location caller = std::source_location::current());
// Sends and returns without waiting for the answer; a request that could not
// be sent throws.
void call_nowait(std::string_view ns, std::string_view module, std::string_view action, Json args = Json::array(),
                 const Options& options = {}, std::source_location caller = std::source_location::current());

}  // namespace Orvane::AdminBin::Call
