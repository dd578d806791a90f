// The one JSON front of the system: every record that becomes JSON text, or
// comes back from it, goes through here, so one set of rules holds
// everywhere. Strings are byte strings: decoding keeps the bytes of string
// values as they stand, `\u` escapes become UTF-8 bytes, and encoding writes
// bytes above 0x7F unescaped. Any value may stand at the top level.
//
//   std::string text = Orvane::JSON::Dump(Json{{"queue", "servers"}});  // {"queue":"servers"}
//   Json v = Orvane::JSON::Load(text);
//   Json state = Orvane::JSON::LoadFile("/var/orvane/queue/state.json");
//   if (!Orvane::JSON::DumpFile(path, v)) ...;                            // failed: nothing replaced
//
// Objects of classes with a `TO_JSON()` member encode as what it returns
// (files/JSONMixins.hpp makes them convertible to Json).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/Json.hpp"
#include "core/LoadModule.hpp"

namespace Orvane::JSON {

// ---- Constants ----

// Limit in bytes for the "safe" loads from a handle.
inline constexpr size_t MAX_LOAD_LENGTH = 65535;
// Limit offered to callers that load the data of privileged calls.
inline constexpr size_t MAX_PRIV_LOAD_LENGTH = 4194304;
inline constexpr size_t MAX_LOAD_LENGTH_UNLIMITED = 0;

// Whether file loads check the bytes as strict UTF-8 before decoding.
enum DecodeUTF8 : int { NO_DECODE_UTF8 = 0, DECODE_UTF8 = 1 };
// The grammar of a load: strict JSON, or relaxed (a comma after the last
// element of an array or object, and "#" comments to the end of the line).
enum LoadGrammar : int { LOAD_STRICT = 0, LOAD_RELAXED = 1 };

// ---- Encoding ----
// All return the JSON text. Object members always come out sorted by key
// (bytewise), so the canonical forms give the same text as the others.
// Encoding failures (a binary value, nesting deeper than 512 levels) throw
// JSON::Codec::Error.

std::string Dump(const Json& data);
std::string canonical_dump(const Json& data);
// Three spaces of indent per level, " : " between key and value, one element
// per line, a newline at the end:
//   {
//      "a" : [
//         1
//      ]
//   }
std::string pretty_dump(const Json& data);
std::string pretty_canonical_dump(const Json& data);
// As Dump, with every "/" written as "\/", so that the text can stand inside
// an HTML script element (no "</script>") and still decodes to the same value.
std::string SafeDump(const Json& data);

// Encodes `data` to an open descriptor, which stays open. True when all of
// it was written, false when writing failed (errno says why).
[[nodiscard]] bool DumpFile(int fd, const Json& data);
[[nodiscard]] bool DumpFilePretty(int fd, const Json& data);
[[nodiscard]] bool DumpFileCanonical(int fd, const Json& data);
[[nodiscard]] bool DumpFilePrettyCanonical(int fd, const Json& data);
// Encodes `data` into the file at `path` (FileUtils::Write::dump_file): a
// regular file is replaced atomically (readers see the old content or the
// new, never a part), keeping its permission bits and, when root replaces
// it, its owner and group; a new one gets 0666 less the umask. A FIFO or
// device is written into, never replaced; a file in a directory that takes
// no new names is written in place. False (errno set) when the file cannot
// be written.
[[nodiscard]] bool DumpFile(const std::string& path, const Json& data);
[[nodiscard]] bool DumpFilePretty(const std::string& path, const Json& data);
[[nodiscard]] bool DumpFileCanonical(const std::string& path, const Json& data);
[[nodiscard]] bool DumpFilePrettyCanonical(const std::string& path, const Json& data);

// ---- Decoding ----
// Return the decoded value; the text `null` gives a null value. `path` only
// names the source in the error. A syntax error throws
// Orvane::Exception::JSONParseError {error, path, offset, length, excerpt,
// excerpt_offset}: the byte offset where reading stopped, the text's length
// and at most 64 bytes of it from `excerpt_offset` (never the whole text);
// a lone or unpaired surrogate escape throws PlainError naming the escape.

Json Load(std::string_view text, const std::optional<std::string>& path = std::nullopt);
Json LoadRelaxed(std::string_view text, const std::optional<std::string>& path = std::nullopt);
// With strings as bytes these give the same values as Load and LoadRelaxed;
// they are the entry points that the UTF-8 checking loaders use.
Json LoadNoSetUTF8(std::string_view text, const std::optional<std::string>& path = std::nullopt);
Json LoadNoSetUTF8Relaxed(std::string_view text, const std::optional<std::string>& path = std::nullopt);

// Whole-input loads. From a descriptor: read to its end (a read error throws
// IO::FileReadError; an empty input fails as a parse error). From a path:
// open errors throw IO::FileOpenError {path, error}, an empty file throws an
// exception naming the path. With DECODE_UTF8 the bytes must be strict UTF-8
// (PlainError otherwise). The error names `path` when given, else the file.
Json LoadFile(int fd, const std::optional<std::string>& path = std::nullopt, DecodeUTF8 decode_utf8 = NO_DECODE_UTF8);
Json LoadFile(const std::string& file, const std::optional<std::string>& path = std::nullopt,
              DecodeUTF8 decode_utf8 = NO_DECODE_UTF8);
Json LoadFileRelaxed(int fd, const std::optional<std::string>& path = std::nullopt,
                     DecodeUTF8 decode_utf8 = NO_DECODE_UTF8);
Json LoadFileRelaxed(const std::string& file, const std::optional<std::string>& path = std::nullopt,
                     DecodeUTF8 decode_utf8 = NO_DECODE_UTF8);
// From a descriptor at most MAX_LOAD_LENGTH bytes are read (a longer input
// then fails to parse); a path is read whole.
Json SafeLoadFile(int fd, const std::optional<std::string>& path = std::nullopt,
                  DecodeUTF8 decode_utf8 = NO_DECODE_UTF8);
Json SafeLoadFile(const std::string& file, const std::optional<std::string>& path = std::nullopt,
                  DecodeUTF8 decode_utf8 = NO_DECODE_UTF8);
// At most `max` bytes from a descriptor (0: unlimited), always DECODE_UTF8.
Json LoadFileNoSetUTF8(int fd, size_t max = MAX_LOAD_LENGTH_UNLIMITED,
                       const std::optional<std::string>& path = std::nullopt);
Json LoadFileNoSetUTF8(const std::string& file, size_t max = MAX_LOAD_LENGTH_UNLIMITED,
                       const std::optional<std::string>& path = std::nullopt);

// True when the text starts, after optional white space, with "[", "{", a
// double quote or a digit. Bare "true", "null" or "-1" do not look like JSON.
bool looks_like_json(std::string_view text);
// The same for the next bytes of a descriptor, which is left where it was:
// reads up to the first byte that is not white space, then seeks back. A
// failed read or seek throws IO::FileReadError or IO::FileSeekError (a pipe
// cannot seek back).
bool looks_like_json(int fd);

// ---- Booleans ----
// The one boolean type of every codec: the value tree's own. true_value() and
// false_value() encode as true and false, never as 1 and 0.
Json true_value();
Json false_value();
// False for null, false, 0, "", "0" and "false"; true for anything else.
Json to_bool(const Json& value);
// Makes the codecs' boolean types one. The value tree has only one, so there
// is nothing to unify; kept so that callers can state the requirement.
void copy_boolean();

// ---- The `\u` pre-pass ----
namespace Unicode {
// Rewrites, in place, every `\u` escape of `text` that stands for a character
// as the UTF-8 bytes of that character; escapes of control characters, "\"
// and the double quote stay escapes. A backslash escaped by a backslash
// starts no escape. A lead surrogate escape must be followed at once by a
// trail surrogate escape (the pair becomes one character); an unpaired half
// throws PlainError naming it. Returns the number of escapes replaced.
// (The loaders decode escapes as they read, by the same rules.)
size_t replace_unicode_escapes_with_utf8(std::string& text);
}  // namespace Unicode

// ---- Loading without failing ----
namespace FailOK {
// Loads the JSON component by name; false (with a warning for a missing
// component, unless ORVANE_BASE_INSTALL is set) when that fails.
bool LoadJSONModule();
// Null when the JSON component is not loaded; otherwise LoadFile(args...)
// with any error turned into null.
template <class... Args>
Json LoadFile(Args&&... args) noexcept;
// Loads the component `module` by name for the quiet loaders: false when
// that fails, with a warning when the component is missing (unless
// ORVANE_BASE_INSTALL is set: during installation components may be).
bool load_component(std::string_view module) noexcept;
}  // namespace FailOK

// The name under which the component is loaded (Orvane::LoadModule).
inline constexpr std::string_view kModuleName = "Orvane::JSON";

template <class... Args>
Json FailOK::LoadFile(Args&&... args) noexcept {
    if (!LoadModule::module_is_loaded(kModuleName)) return nullptr;
    try {
        return JSON::LoadFile(std::forward<Args>(args)...);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace Orvane::JSON
