// The file system's attribute flags of a file (immutable, append-only and
// the like), read and written with the get-flags and set-flags ioctls.
//
//   if (Orvane::Sys::Chattr::get_attribute(fd.get(), "IMMUTABLE").value_or(false)) ...
//   auto attrs = Orvane::FileUtils::Attr::get_file_or_fh_attributes(path);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Orvane::Sys::Chattr {

// Attribute names are the flag names without their common "FS_" prefix and
// "_FL" suffix: "IMMUTABLE", "APPEND", "NOATIME", "NODUMP", "SYNC", ... A
// name missing from the table throws InvalidParameter naming it.
//
// Whether the flag is set; nullopt when the flags cannot be read (a file
// system without them).
std::optional<bool> get_attribute(int fd, std::string_view name);
// Sets the flag: true when it is set afterwards (also when it already was);
// nullopt when the flags cannot be read. A refused change throws SystemCall
// {name "ioctl", error}.
std::optional<bool> set_attribute(int fd, std::string_view name);
// Clears the flag: true when it is clear afterwards; otherwise as set_attribute.
std::optional<bool> remove_attribute(int fd, std::string_view name);

}  // namespace Orvane::Sys::Chattr

namespace Orvane::FileUtils::Attr {

struct Attributes {
    bool immutable = false;
    bool append_only = false;
};

// The two attributes that explain why a write or an open fails; nullopt
// when the file cannot be opened or its flags cannot be read. errno is kept.
std::optional<Attributes> get_file_or_fh_attributes(const std::string& path);
std::optional<Attributes> get_file_or_fh_attributes(int fd);

}  // namespace Orvane::FileUtils::Attr
