// Reading and writing YAML. The reader parses with libyaml and builds an
// Orvane::Json tree in which every scalar is text, except the null forms (a
// plain `~` and a plain empty value), which are null; type tags never make
// objects. The writer is our own: block style, mapping keys in sorted order,
// one "---" line per document, JSON booleans written as 1 and 0.
//
//   Json conf = Orvane::YAML::SafeLoadFile(fd);        // at most 65535 bytes
//   std::string text = Orvane::YAML::SafeDump(conf);   // "---\nkey: value\n"
//
// Untrusted input cannot blow up: nesting is capped, and the nodes that
// aliases copy into the tree are charged against a fixed budget.
#pragma once

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Exception.hpp"
#include "core/Json.hpp"

namespace Orvane::YAML {

// The most SafeLoadFile reads from a handle, and the limit for files that a
// privileged reader takes from others.
inline constexpr std::size_t MAX_LOAD_LENGTH = 65535;
inline constexpr std::size_t MAX_PRIV_LOAD_LENGTH = 4194304;

// Malformed YAML, or YAML that the reader refuses (see Limits). The text
// names the problem and its line and column.
class Error : public PlainError {
public:
    using PlainError::PlainError;
};

// What one load may build. A node costs 1, plus 1 for every 64 bytes of a
// scalar's text.
struct Limits {
    // All nodes of the result, copies made by aliases included.
    std::size_t max_nodes = 4'000'000;
    // The nodes that aliases copy (and the anchored nodes kept for them).
    std::size_t max_alias_nodes = 1'000'000;
    // Sequences and mappings open at once.
    int max_depth = 1000;
};

// The reader's and the writer's fixed settings: keys are written sorted, and
// loading never builds objects from type tags.
namespace Syck {
struct Settings {
    bool sort_keys = false;
    bool load_blessed = true;
};
// Puts the safe settings in place; only the first call does anything.
void init();
// The settings in force (init() has run when any load or dump ran).
const Settings& settings();
}  // namespace Syck

// The first document of `text`; null when there is none.
Json Load(std::string_view text, const Limits& limits = {});
// Every document of `text`, in order.
std::vector<Json> LoadAll(std::string_view text, const Limits& limits = {});

// The first document of the file at `path`, read whole (no length limit
// applies to paths). A missing or empty file throws PlainError naming the
// path and the caller's location; a file that cannot be opened or read,
// PlainError naming the path and the system error.
Json LoadFile(const std::filesystem::path& path, std::source_location where = std::source_location::current());
// The first document of the text read from the open descriptor `fd` (from
// its current position): with `max` > 0, reading stops once `max` bytes are
// held; with 0, at end of file. A read error throws (it never passes for the
// end of the input).
Json LoadFile(int fd, std::size_t max = 0);
// LoadFile with MAX_LOAD_LENGTH. The limit applies to descriptors only.
inline Json SafeLoadFile(const std::filesystem::path& path,
                         std::source_location where = std::source_location::current()) {
    return LoadFile(path, where);
}
inline Json SafeLoadFile(int fd) { return LoadFile(fd, MAX_LOAD_LENGTH); }

// Turns every JSON boolean in `data` into the number 1 or 0, in place.
void convert_json_boolean(Json& data);

// The YAML text of the documents, written in order.
std::string dump_documents(std::span<const Json* const> documents);

// Converts the JSON booleans of `data` and of each `extra` document in place,
// then returns the YAML text of all of them, `data` first.
template <class... Extra>
    requires(std::same_as<Extra, Json> && ...)
std::string SafeDump(Json& data, Extra&... extra) {
    Json* docs[] = {&data, &extra...};
    for (Json* d : docs) convert_json_boolean(*d);
    // A second array of the const pointers the writer takes: an array of
    // Json* is no range of const Json* to every compiler.
    const Json* const view[] = {&data, &extra...};
    return dump_documents(view);
}
// For a value the caller does not keep: the booleans of a copy are converted.
inline std::string SafeDump(const Json& data) {
    Json copy = data;
    return SafeDump(copy);
}
template <class... Extra>
    requires(std::same_as<Extra, Json> && ...)
std::string Dump(Json& data, Extra&... extra) {
    return SafeDump(data, extra...);
}
inline std::string Dump(const Json& data) { return SafeDump(data); }

// Puts the YAML text of the documents into the file at `path` (the
// caller's values are left as they are) as FileUtils::Write::dump_file
// does: a regular file is replaced atomically, keeping its permission bits
// and, when root replaces it, its owner and group; a new file gets 0666
// less the umask; a FIFO or device is written into. Throws as dump_file.
void DumpFile(const std::string& path, std::span<const Json> documents);
inline void DumpFile(const std::string& path, const Json& data) { DumpFile(path, std::span<const Json>(&data, 1)); }

}  // namespace Orvane::YAML
