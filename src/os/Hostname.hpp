// The server's host name, lower-cased and cached for the process.
//
//   std::optional<std::string> host = Orvane::Hostname::gethostname();   // "web1.example.com"
//   std::string label = Orvane::Hostname::shorthostname();               // "web1"
//
// The name is the kernel's node name when that is fully qualified (holds a
// dot); otherwise an optional fallback decides, then the first line of the
// system's host-name file. When all fail a warning is logged and nothing is
// returned.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace Orvane::Sys::Hostname {

// Looks the name up again when `nocache` is true (and then also reads the
// kernel's identity again); else the cached name.
std::optional<std::string> gethostname(bool nocache = false);
// The name up to its first dot; the whole name when it has none. Empty when
// no name is known.
std::string shorthostname();

// The canonical host name from elsewhere (a resolver, a panel setting), asked
// when the node name is not fully qualified. Nothing is installed by
// default; an error it throws is ignored.
using Fallback = std::function<std::optional<std::string>()>;
void set_fallback(Fallback fallback);

// Forgets the cached name.
void clearcache();

}  // namespace Orvane::Sys::Hostname

namespace Orvane::Hostname {
using Sys::Hostname::gethostname;
using Sys::Hostname::shorthostname;
}  // namespace Orvane::Hostname
