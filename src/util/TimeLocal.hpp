// Local time stamps with the server's UTC offset, and the offset itself as
// text ("+0100", "-0330") and in seconds. The offset of "now" is cached for
// the process and forgotten when the system's local-time file changes.
//
//   Orvane::Time::Local::localtime2timestamp(t, "T")       -> "2026-12-31T09:23:06 +0100"
//   Orvane::Time::Local::get_server_offset_in_seconds()    -> 3600
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace Orvane::Time::Local {

// Between the date and the time of a stamp when none is asked for.
inline constexpr std::string_view DEFAULT_TIMESTAMP_DELIMITER = " ";

// The system's local-time file, under the Etc root.
std::string ETC_LOCALTIME();

// "YYYY-MM-DD<delimiter>HH:MM:SS <offset>" in local time; `when` 0 means
// now. The same time and delimiter as the previous call give the previous
// text. The logger stamps its lines with this.
std::string localtime2timestamp(time_t when = 0, std::string_view delimiter = DEFAULT_TIMESTAMP_DELIMITER);

// The UTC offset of local time at `when` (now when absent): a sign, two-digit
// hours and two-digit minutes. Only the offset of now is cached.
std::string get_server_offset_as_offset_string(std::optional<time_t> when = std::nullopt);

// The offset of now in seconds; a "-" sign makes the whole offset negative
// ("-0030" is -1800). 0 when the text is malformed. Cached.
long get_server_offset_in_seconds();

// Forgets every cache of this component.
void _clear_caches();

}  // namespace Orvane::Time::Local
