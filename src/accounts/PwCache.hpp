// Questions about the system's user database (a user by name or by id, a
// home directory, the name of an id), answered from the system's password
// file and, for the superuser, its shadow file, read directly and cached for
// the process. A cached answer is dropped as soon as either file changes.
//
//   if (auto pw = Orvane::PwCache::getpwnam_noshadow("nobody")) use(pw->uid);
//   auto root = Orvane::PwCache::getpwnam("root");     // with the hash, as root
//   std::optional<std::string> home = Orvane::PwCache::gethomedir("1000");
//   Orvane::PwCache::Build::init_passwdless_pwcache();  // every user at once
//
// The password and shadow files are the system's own (/etc), also under a
// test root of the path table: the panel's files move with a test root, the
// system's users do not. Tests point the cache at fixture files with
// Helpers::ScopedConfDir.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane::PwCache {

// The user record, in the order of the record's thirteen elements.
struct PwRecord {
    std::string name;                 // 0
    std::string password;             // 1: the shadow hash when read as root, else the password file's field
    uid_t uid = 0;                    // 2
    gid_t gid = 0;                    // 3
    std::string quota = "0";          // 4: fixed filler
    std::string comment_filler = "";  // 5: fixed filler
    std::string gecos;                // 6
    std::string dir;                  // 7
    std::string shell;                // 8
    long expire = -1;                 // 9: shadow field 5 when the shadow file was read
    long lastchange = -1;             // 10: shadow field 2 when the shadow file was read
    long cachetime = 0;               // 11: the password file's modification time
    long hcachetime = 0;              // 12: the shadow file's (or the password file's) time

    bool operator==(const PwRecord&) const = default;
};

// The superuser's name: a lookup of uid 0 always gives this user's record,
// whatever other name shares the id.
inline constexpr std::string_view SUPERUSER = "root";
// What the password field holds once the cache was made safe.
inline constexpr std::string_view PASSWORD_PLACEHOLDER = "*";

// The record of a user name, with the shadow hash when the caller is the
// superuser. Nothing for an unknown user, a name no user can have (empty, or
// holding ":", "/", a line end or NUL) or an unreadable password file.
std::optional<PwRecord> getpwnam(std::string_view name);
std::optional<PwRecord> getpwuid(uid_t uid);
// The same, never reading the shadow file.
std::optional<PwRecord> getpwnam_noshadow(std::string_view name);
std::optional<PwRecord> getpwuid_noshadow(uid_t uid);
// A loose uid: nothing unless it is purely decimal digits.
std::optional<PwRecord> getpwuid_noshadow(std::string_view uid);
// The uid of a name.
std::optional<uid_t> getpwnam_uid(std::string_view name);

// The home directory of a user given by name or, when purely numeric, by
// uid; of the effective uid without an argument. Cached per argument.
std::optional<std::string> gethomedir(std::string_view user_or_uid);
std::optional<std::string> gethomedir();

// The user name of a uid (default: the effective uid).
std::optional<std::string> getusername(uid_t uid);
std::optional<std::string> getusername();

// True when `text` is one or more decimal digits.
bool is_numeric_id(std::string_view text);

void init_passwdless_pwcache();

// One cached answer: the files' times when it was read, and the record.
struct Entry {
    long cachetime = 0;
    long hcachetime = 0;
    PwRecord contents;
    // The password field holds the shadow hash.
    bool has_shadow_password = false;
};
using EntryMap = std::map<std::string, std::shared_ptr<Entry>>;

// The cache keys: field 0 and a name, field 2 and a uid.
std::string name_key(std::string_view name);
std::string uid_key(uid_t uid);

namespace Build {
// Every user at once, with passwords where the shadow file is readable.
void init_pwcache();
// Every user at once, without passwords.
void init_passwdless_pwcache();
// Every user's record (building without passwords first when nothing was
// built); throws when fewer than 3 users result.
std::vector<PwRecord> fetch_pwcache();
// 0 nothing built, 1 built without passwords, 2 with.
int pwcache_is_initted();
void pwmksafecache();
void pwclearcache();
// The on-disk copies of a full build: with or without passwords, with or
// without the uid keys.
std::string cache_file(bool with_passwords, bool with_uid_keys);
}  // namespace Build

namespace Cache {
// Empties both maps (wiping any hash they held) and marks nothing built.
void clear();
void remove_key(const std::string& key);
void replace(EntryMap map);
bool is_safe();
void set_safe(bool safe);
// Overwrites every hash in memory with the placeholder, then marks the cache safe.
void pwmksafecache();
EntryMap get_cache();
std::map<std::string, std::string> get_homedir_cache();
}  // namespace Cache

namespace Find {
// The fields of the first line of the password-format file open at `fd`
// whose field number `field` equals `value` (lower-casing both when asked);
// nothing for a value holding a forbidden character or no such line. Reads
// in PW_CHUNK_SIZE chunks and stops at the matching line.
inline constexpr size_t PW_CHUNK_SIZE = 131072;
std::optional<std::vector<std::string>> field_with_value_in_pw_file(int fd, int field, std::string_view value,
                                                                    bool lowercase = false);
// True when the value holds a character no field may hold (":", a line end,
// NUL, "/").
bool has_forbidden_character(std::string_view value);
}  // namespace Find

namespace Helpers {
// An external cache: when set, every lookup is answered from it alone.
using Provider = std::shared_ptr<const EntryMap>;
void init(Provider provider, bool skip_uid_cache = false);
void tiedto(Provider provider);
Provider tiedto();
bool istied();
void deinit();
void no_uid_cache();
void uid_cache();
bool skip_uid_cache();
// The directory of the password and shadow files, and the product's state
// directory (where the on-disk copies of a full build are kept).
std::string default_conf_dir();
std::string default_product_dir();
// Points the cache at another directory's password and shadow files for the
// guard's lifetime, and empties the cache on the way in and out. Tests only.
class ScopedConfDir {
public:
    explicit ScopedConfDir(std::string dir);
    ~ScopedConfDir();
    ScopedConfDir(const ScopedConfDir&) = delete;
    ScopedConfDir& operator=(const ScopedConfDir&) = delete;

private:
    std::string previous_;
};
void cluck(std::string_view message);
[[noreturn]] void confess(std::string_view message);
}  // namespace Helpers

}  // namespace Orvane::PwCache

namespace Orvane::NSCD::Check {

inline constexpr int CACHE_TTL = 600;
// The name-service cache daemon's socket.
std::string socket_path();
// Whether the daemon answers on its socket; the answer is kept CACHE_TTL seconds.
bool nscd_is_running();
// Forgets the kept answer (tests).
void clear_cache();

}  // namespace Orvane::NSCD::Check
