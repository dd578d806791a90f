// What may be a system account name on this server, and what may be a
// virtual (local@domain) user name.
//
//   if (!Orvane::Validate::Username::is_valid(name)) refuse();
//   Orvane::Validate::Username::validate_or_die(name);          // throws InvalidUsername
//   std::string account = Orvane::Validate::Username::scrub("John.Smith-1984");
//   Orvane::Validate::VirtualUsername::validate_or_die("info@example.com");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane::Validate::Username {

// The longest account name the panel creates, and the longest system user
// name accepted.
inline constexpr size_t MAX_LENGTH = 16;
inline constexpr size_t MAX_SYSTEM_USERNAME_LENGTH = 31;

namespace Mode {
// True while this process runs an account transfer.
bool in_transfer_mode();
// True when the marker file that allows names to begin with a digit exists;
// looked up once per process (until _clear_cache).
bool allows_leading_digits();
void _clear_cache();
// Further reserved names of this server: none.
std::vector<std::string> additional_reserved_usernames();
}  // namespace Mode

namespace Core {
// The account-name pattern: a lower-case letter (or a digit, when leading
// digits are allowed), then up to MAX_LENGTH - 1 letters, digits, "_" or "-".
std::string get_regexp_str();
// The same bounded by MAX_SYSTEM_USERNAME_LENGTH.
std::string get_system_username_regexp_str();
std::string _regexp_lead();

// Whether the whole name matches the pattern (anchored at the absolute ends
// of the text, so a trailing newline never passes).
bool is_valid(std::optional<std::string_view> name);
bool is_valid_system_username(std::optional<std::string_view> name);

// Surrounding white space removed, upper-case ASCII letters lowered.
std::optional<std::string> normalize(std::optional<std::string_view> name);
// An acceptable account name made out of any text: normalised, characters
// outside the allowed set deleted, one leading "_" removed, leading digits
// removed (unless allowed), cut to MAX_LENGTH.
std::optional<std::string> scrub(std::optional<std::string_view> name);

// A reserved name, a name with a reserved prefix or suffix, or one matching
// the reserved pattern (in that order; exact and case-sensitive).
bool reserved_username_check(std::string_view name);

// The reserved names: the fixed ones, the mail-alias names, the additional
// ones and the groups named in sudoers rules; built once per process.
const std::vector<std::string>& list_reserved_usernames();
const std::vector<std::string>& reserved_username_prefixes();
const std::vector<std::string>& reserved_username_suffixes();
const std::vector<std::string>& list_reserved_username_regexes();
// The reserved pattern, then one pattern per prefix and one per suffix.
std::vector<std::string> list_reserved_username_patterns();
// The names defined in the system and the local mail-alias files.
std::vector<std::string> aliases();
// The groups named in "%group" rules of the sudoers file and its drop-in
// directory (walked recursively; a directory that cannot be opened throws).
std::vector<std::string> sudoers_groups();

// The four system files, from the path table.
std::string SUDOERS();
std::string SUDOERS_D();
std::string ETC_ALIASES_PATH();
std::string ETC_LOCALALIASES_PATH();

// Forgets the reserved-name list, so that the next call builds it again.
void _clear_reserved_cache();
}  // namespace Core

// Everything of Core under its own name.
using Core::_regexp_lead;
using Core::aliases;
using Core::get_regexp_str;
using Core::get_system_username_regexp_str;
using Core::is_valid;
using Core::is_valid_system_username;
using Core::list_reserved_username_patterns;
using Core::list_reserved_username_regexes;
using Core::list_reserved_usernames;
using Core::normalize;
using Core::reserved_username_check;
using Core::reserved_username_prefixes;
using Core::reserved_username_suffixes;
using Core::scrub;

// The strict pattern: a lead character, then letters, digits and the special
// characters of the mode (more in transfer mode; "_" only when database names
// carry no user prefix or in transfer mode), up to MAX_LENGTH in all.
std::string make_strict_regexp_str(bool for_transfer);
std::string get_strict_regexp_str();
bool is_strictly_valid(std::optional<std::string_view> name);

// true, or throws InvalidUsername {name}.
bool validate_or_die(std::optional<std::string_view> name);

// Whether the name is the first field of a line of the system user file or
// group file. An empty name writes a warning and gives false; a file that
// cannot be read writes a warning and gives true (the name is taken to
// exist, so that it is never handed out twice).
bool user_exists(std::string_view name);
bool group_exists(std::string_view name);
// true, or throws UserNotFound {name}.
bool user_exists_or_die(std::string_view name);

}  // namespace Orvane::Validate::Username

namespace Orvane::Validate::VirtualUsername {

inline constexpr size_t MAX_LENGTH = 254;
inline constexpr size_t MAX_LOCAL_PART_LENGTH = 64;

// true, or throws InvalidParameter (stack traces suppressed): empty; longer
// than 254; local part longer than 64; local part not valid; domain not
// valid for a customer; no "@".
bool validate_or_die(std::optional<std::string_view> full_name);
// Also refuses a local part outside letters, digits, ".", "-" and "_", before
// the checks of validate_or_die.
bool validate_for_creation_or_die(std::optional<std::string_view> full_name);

bool is_valid(std::optional<std::string_view> full_name);
bool is_valid_for_creation(std::optional<std::string_view> full_name);

}  // namespace Orvane::Validate::VirtualUsername
