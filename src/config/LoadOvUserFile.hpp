// Reading an account's configuration file (one "KEY=value" file per user in
// ConfigFiles::orvane_users) into a user record, with a JSON copy of each
// record that root keeps in ConfigFiles::orvane_users_cache_dir.
//
//   namespace LU = Orvane::Config::LoadOvUserFile;
//   auto rec = LU::load("alice");                 // empty record (warned) on failure
//   auto strict = LU::load_or_die("alice");       // throws
//   auto locked = LU::load_locked("alice");       // for writers: handle, lock, record
//
// User names are checked before they become paths: empty names, "." and
// "..", names holding "/", NUL, CR or LF and names beginning with a dot are
// refused.
//
// The cache of a record is used only when it is root's own regular file,
// strictly newer than the user file (to the nanosecond), not in the future,
// of the loader's data version, and the user file is not locked for a
// change at that moment. A record is written to the cache only when the
// user file stayed the same version while it was read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/OvUser.hpp"
#include "core/Json.hpp"
#include "files/lock/SafeFile.hpp"

namespace Orvane::Config::LoadOvUserFile {

// The version of the record layout kept in the cache; a cache of another
// version is deleted.
inline constexpr int CACHE_DATA_VERSION = 3;
// The panel's own system user, whose empty file gives a built-in record.
inline constexpr std::string_view SYSTEM_USER = "orvane";

struct Options {
    bool quiet = false;                 // no warning on failure
    std::optional<std::string> file;    // read this path instead (no cache)
};

// True when `user` can name a user file (see above).
bool is_valid_user_name(std::string_view user);
// The user file and the cache file of a user (no check of the name).
std::string user_file(std::string_view user);
std::string cache_file(std::string_view user);

// The record; an empty record (warned unless quiet) when the user can't be
// loaded. Never throws.
OvUser::Object load(std::string_view user, const Options& options = {});
OvUser::Object loadovuserfile(std::string_view user);
// Throws InvalidParameter for a refused name, UserNotFound for a missing
// file, IO errors naming the file otherwise.
OvUser::Object load_or_die(std::string_view user);
// nullopt when the file is missing; a refused name or a file that can't be
// read throws as load_or_die.
std::optional<OvUser::Object> load_if_exists(std::string_view user);

// For writers: the user file open under its lock (read-write; created
// empty when missing), positioned at the start, and its record; nullopt
// (warned) when that fails. The lock goes with the object.
struct Locked {
    std::optional<SafeFileLock> lock;
    SafeFile::Handle fh;
    OvUser::Object record;
    // Closes the handle and releases the lock; true when both went well.
    bool release();
};
std::optional<Locked> load_locked(std::string_view user);

// Parses a file (plain read), an open descriptor or a text into a record:
// the defaults, the file's keys, then the derived fields. The first two set
// no USER, DBOWNER or MTIME. Read errors throw IO::FileOpenError or
// IO::FileReadError.
OvUser::Object load_file(const std::string& path);
OvUser::Object parse_ovuser_file(int fd);
OvUser::Object parse_ovuser_file_buffer(std::string_view text);

// Removes the user's cache file (nothing for a refused name).
void clear_cache(std::string_view user);
// Makes the cache directory a directory (mode 0711): a file or a link in
// its place is renamed aside to "<dir>.moved" first.
void create_users_cache_dir();

namespace CurrentUser {
// The record of the last user asked for when it is the same user, else
// loads (as load) and remembers it.
const OvUser::Object& load(std::string_view user);
void clear();
}  // namespace CurrentUser

}  // namespace Orvane::Config::LoadOvUserFile

namespace Orvane::Config::HasOvUserFile {
// A valid name whose user file is a non-empty regular file.
bool has_ovuser_file(std::string_view user);
// The same, the name not "root", and the file readable by the caller.
bool has_readable_ovuser_file(std::string_view user);
}  // namespace Orvane::Config::HasOvUserFile
