// Questions about the system's user database: a user's record by name or by
// id, and a home directory. For now every answer comes from the C library
// (getpwnam_r/getpwuid_r), so whatever the system's name service knows is
// answered; the shadow file is never read.
//
//   if (auto pw = Orvane::PwCache::getpwnam_noshadow("nobody")) use(pw->uid);
//   std::optional<std::string> home = Orvane::PwCache::gethomedir("1000");
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace Orvane::PwCache {

// The user record, in the order of the record's thirteen elements.
struct PwRecord {
    std::string name;          // 0
    std::string password;      // 1: the password file's field (never the shadow one here)
    uid_t uid = 0;             // 2
    gid_t gid = 0;             // 3
    std::string quota = "0";   // 4: fixed filler
    std::string comment_filler = "";  // 5: fixed filler
    std::string gecos;         // 6
    std::string dir;           // 7
    std::string shell;         // 8
    long expire = -1;          // 9: shadow field 5 when the shadow file was read
    long lastchange = -1;      // 10: shadow field 2 when the shadow file was read
    long cachetime = 0;        // 11
    long hcachetime = 0;       // 12
};

// The record of a user name; nothing for an unknown user or a name that no
// user can have (empty, or holding ':', '/', a line end or NUL).
std::optional<PwRecord> getpwnam_noshadow(std::string_view name);
// The record of a uid; nothing when no user has it.
std::optional<PwRecord> getpwuid_noshadow(uid_t uid);
// The same for a loose value: nothing unless it is purely decimal digits.
std::optional<PwRecord> getpwuid_noshadow(std::string_view uid);

// The home directory of a user given by name or, when purely numeric, by uid.
std::optional<std::string> gethomedir(std::string_view user_or_uid);
// The home directory of the effective uid.
std::optional<std::string> gethomedir();

// The user name of a uid (default: the effective uid).
std::optional<std::string> getusername(uid_t uid);
std::optional<std::string> getusername();

// True when `text` is one or more decimal digits.
bool is_numeric_id(std::string_view text);

}  // namespace Orvane::PwCache
