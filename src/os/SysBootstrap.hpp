// Detecting the distribution: os-release parsed once, its result kept in a
// symbolic link on disk so that later processes need not parse it again.
//
// Only Orvane::OS calls get_os_info (it passes the confirmation text); every
// other component asks Orvane::OS.
//
//   auto info = Orvane::OS::SysBootstrap::get_os_info(Orvane::OS::SysBootstrap::CONFIRMATION);
//   info.distro;          // "cloudlinux"
//   info.major_version;   // "9"
//
// The cache link's target is "os|distro|major|minor|build". It is trusted
// only while it is newer than every change to os-release (the later of its
// modification and change times, so a file replaced with an old
// modification time still counts as changed), or always when the operator
// declared a custom operating system; and only when its text has the five
// fields of the expected characters. Root alone writes it, replacing the
// link atomically.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Orvane::OS {

// The detected fields of the running system. The version numbers are texts
// (major, minor, build of VERSION_ID, completed from VERSION).
struct Info {
    std::string os;  // the family text, "Linux"
    std::string distro;
    std::string major_version;
    std::string minor_version;
    std::string build;

    bool operator==(const Info&) const = default;
};

namespace SysBootstrap {

// The only argument get_os_info accepts.
inline constexpr std::string_view CONFIRMATION = "Orvane::OS asks for the system's identity";

// The family text of every profile.
inline constexpr std::string_view LINUX = "Linux";

// The detection result, from the cache link when it is valid, else from
// os-release (and then cached when the effective user is root; link and
// directory errors while caching are ignored).
// Throws a raw exception for any other confirmation text; IO::FileOpenError
// {path, error} when os-release cannot be opened; a raw exception naming
// all four of distro, major, minor and build when one is missing or empty.
Info get_os_info(std::string_view confirmation);

// ---- The pieces, for tests and tools ----

// The ID, VERSION_ID and VERSION of an os-release text, each the first line
// that sets it. Values follow the file's shell-like quoting (double quotes
// with backslash escapes of $ " \ `, single quotes literal, backslash
// escapes outside quotes); a value is then cut at its first white space,
// so "8.10 (Example)" gives "8.10". Comment and blank lines are skipped; blanks
// around "=" are allowed.
struct Release {
    std::optional<std::string> id;
    std::optional<std::string> version_id;
    std::optional<std::string> version;
};
Release parse_os_release(std::string_view text);

// One value with the quoting removed (without the cut at white space).
std::string unquote(std::string_view raw);

// distro (the marker file may replace it), then major, minor and build from
// VERSION_ID split on "." with the missing or empty ones taken from VERSION
// (minor and build "0" when VERSION has none). Throws as get_os_info.
Info info_from_release(const Release& release);

// The cached fields when the cache is valid (see the header); nullopt
// otherwise.
std::optional<Info> read_cache();

// Replaces the cache link with `info`; false when it could not be written
// (directories, link, rename) or the fields would not read back.
bool write_cache(const Info& info);

// "os|distro|major|minor|build", and back; the latter nullopt unless there
// are exactly five fields, each non-empty and made only of letters, digits
// and "._+~-".
std::string join_fields(const Info& info);
std::optional<Info> split_fields(std::string_view text);

}  // namespace SysBootstrap
}  // namespace Orvane::OS
