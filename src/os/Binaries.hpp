// Where a named binary lives: the panel's own copies of tools (its 3rdparty
// tree, with the PHP tools of the panel's current PHP), then the system's
// fixed locations, then the distribution profile's additions. System tools
// are never run by bare name: their paths come from here.
//
//   std::string rpm = Orvane::Binaries::path("rpm").value();   // "/usr/bin/rpm"
//   Orvane::Binaries::path("php");       // "/usr/local/orvane/3rdparty/php/84/bin/php"
//   Orvane::Binaries::path("no-such");   // throws, naming the binary
//
// Every directory is built from the paths table at call time, so a test
// root re-roots them all.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane::Binaries {

// The full path of `name`: the 3rdparty table (the PHP tools first), else
// the system table, else the profile's binary_locations. nullopt for an
// empty name; a raw exception (with its stack trace) naming the binary when
// no table knows it.
std::optional<std::string> path(std::string_view name);

// The 3rdparty directory of `name` without a trailing "/bin"; nullopt when
// the name is not a 3rdparty tool.
std::optional<std::string> get_prefix(std::string_view name);

// The directory of a PHP tool of the panel's PHP; nullopt for other names.
// Throws without a name.
std::optional<std::string> dynamic_bin_location(std::string_view name);

// The PHP tools that live with the panel's PHP.
std::vector<std::string> dynamic_php_binaries();

// Every 3rdparty tool with its directory (the PHP tools included).
std::map<std::string, std::string> thirdparty_binary_locations();
// The fixed system table: name -> directory.
std::map<std::string, std::string> system_binary_locations();

// The panel's PHP: major and minor "84" when its 8.4 binary is executable,
// else "83"; with a dot after the first digit unless `flat` ("8.4").
std::string get_php_version(bool flat = false);
// The base directory of that PHP.
std::string get_php_3rdparty_dir();

// 3rdparty tools whose absence is normal (not reported).
std::vector<std::string> optional_binaries();
// 3rdparty tools also linked into the system bin directory.
std::vector<std::string> binaries_to_symlink_into_system_bin();

// The panel's 3rdparty bin directory, and the system bin directory the
// links of symlink_thirdparty_into_system_bin go to.
std::string thirdparty_bin_dir();
std::string system_bin_dir();

// Links every 3rdparty tool that lives elsewhere into the 3rdparty bin
// directory: a missing tool is logged (unless optional) and skipped; a link
// that already leads to the tool is kept; anything else under the name is
// logged and removed, then the link is made (and logged). False when a link
// could not be made.
bool symlink_into_3rdparty_bin();

// Links each of binaries_to_symlink_into_system_bin into the system bin
// directory when nothing is there under its name and the tool is
// executable. Returns the number of links made.
int symlink_thirdparty_into_system_bin();

// Messages of the two linkers, on standard output while VERBOSE (on).
bool& VERBOSE();
void LOG(std::string_view message);

}  // namespace Orvane::Binaries
