// An account's features: feature-list files (one "name value" line per
// feature) merged in order into the account's data, with a JSON cache per
// combination of lists; the test of one feature; the optional file of
// custom features.
//
//   namespace F = Orvane::Features;
//   Json data = Json::object();
//   F::Orvane::augment_hashref_with_features("gold", data);          // {"FEATURE-FTP": "1", ...}
//   bool ftp = F::Utils::ovuser_data_has_feature(data, "ftp");
//
// Merging order: the defaults list, the account's list (unless it is one of
// SKIPPED_LISTS), then the closing list, whose "off" values switch features
// off whatever the lists before said. A team user's team list is applied
// after each of them.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"

namespace Orvane::Features::Load {

inline constexpr std::string_view DEFAULT_LIST = "default";
inline constexpr std::string_view CLOSING_LIST = "disabled";
// Lists an account may name that are never merged as its own.
inline constexpr std::string_view SKIPPED_LISTS[] = {"default", "disabled"};
// Names that are no account's feature list.
inline constexpr std::string_view RESERVED_NAMES[] = {"disabled", "Mail Only"};

std::string feature_list_dir();       // <Var>/features
std::string feature_list_team_dir();  // <Var>/features_team

// The path of list `name`. A path below the team directory (that directory,
// "/", and one component that is not "." or "..") is returned as it is; any
// other name holding "/" (or NUL), and "", "." and "..", throw
// InvalidParameter naming it.
std::string featurelist_file(std::string_view name);

// The list as a map, nullopt (warned) when it can't be read.
std::optional<Json> load_feature_file(std::string_view name, std::string_view delimiter = "\\s+");
// The same; a caller that is not root and may not read the file asks the
// privileged wrapper for it.
std::optional<Json> load_featurelist(std::string_view name, std::string_view delimiter = "\\s+");
// A non-empty, non-reserved name of an existing list without forbidden characters.
bool is_feature_list(std::string_view name);
// True when the caller is not root and cannot read the list's file.
bool load_and_fix_perms(std::string_view name);

}  // namespace Orvane::Features::Load

namespace Orvane::Features::Orvane {

// Prefix of a feature's key in the account's data ("FEATURE-" + upper case name).
inline constexpr std::string_view KEY_PREFIX = "FEATURE-";
// A feature with this value is off.
inline constexpr std::string_view OFF_VALUE = "0";
// Values that leave a feature as the lists before set it.
inline constexpr std::string_view UNSET_VALUES[] = {"", "unset"};

enum class Logic {
    Add,      // copy unless the value is unset
    Disable,  // the off value switches the feature off; others are copied
};

struct FileEntry {
    std::string file;
    Logic logic = Logic::Add;
    std::vector<std::string> skip_names;
    std::optional<struct timespec> mtime;
};

// The team user whose team list applies, when one is logged in. Both
// names must be valid user names.
struct Team {
    std::string owner;
    std::string user;
};

struct FileList {
    std::vector<FileEntry> entries;
    std::string cache_file;
    struct timespec max_mtime {};
};

std::string features_key(std::string_view name);

std::vector<FileEntry> fetch_feature_file_list_from_featurelist(std::string_view name);
// From an account record (its FEATURELIST).
std::vector<FileEntry> fetch_feature_file_list(const Json& account);
// Stats every entry; the cache file name (injective in the names of the
// lists that exist and the team names) and the newest list time before now.
FileList calculate_cache_file_name_and_maxmtime(std::vector<FileEntry> entries,
                                                const std::optional<Team>& team = std::nullopt);
// Merges the lists into `data` and `cache`.
void populate(const FileList& list, Json& data, Json& cache, const std::optional<Team>& team = std::nullopt);

// Merges the account's features into `data`; the time the merged set was
// built from. Team names that are no valid user names throw InvalidParameter.
struct timespec augment_hashref_with_features(std::string_view featurelist, Json& data,
                                              const std::optional<Team>& team = std::nullopt);

void clear_memory_cache();
// The clock: nullopt reads it; a value fixes it until reset_now().
time_t now(std::optional<time_t> fixed = std::nullopt);
void reset_now();

}  // namespace Orvane::Features::Orvane

namespace Orvane::Features::Utils {
// False when the feature's key holds the off value. An empty data map or
// name throws MissingParameter.
bool ovuser_data_has_feature(const Json& data, std::string_view name);
}  // namespace Orvane::Features::Utils

namespace Orvane::Features::Custom {
std::string CUSTOM_FEATURES_FILE();  // <Var>/custom_features.yaml
bool is_configurable(std::string_view id);
bool is_available(std::string_view id);
bool is_always_on(std::string_view id);
void clear_cache();
}  // namespace Orvane::Features::Custom
