// The serializer of privileged calls: the JSON codec under a name of its
// own, so that privileged-call code names the serializer and not the
// format. Loads here always check the bytes as strict UTF-8.
//
//   std::string wire = Orvane::AdminBin::Serializer::Dump(args);
//   Json answer = Orvane::AdminBin::Serializer::SafeLoadFile(fd);   // <= MAX_LOAD_LENGTH bytes
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/Json.hpp"
#include "core/LoadModule.hpp"
#include "files/codec/JSON.hpp"

namespace Orvane::AdminBin::Serializer {

inline constexpr size_t MAX_LOAD_LENGTH = JSON::MAX_LOAD_LENGTH;
inline constexpr size_t MAX_PRIV_LOAD_LENGTH = JSON::MAX_PRIV_LOAD_LENGTH;

// The name under which the component is loaded (Orvane::LoadModule).
inline constexpr std::string_view kModuleName = "Orvane::AdminBin::Serializer";

std::string Dump(const Json& data);
std::string SafeDump(const Json& data);
[[nodiscard]] bool DumpFile(int fd, const Json& data);
[[nodiscard]] bool DumpFile(const std::string& path, const Json& data);
Json Load(std::string_view text, const std::optional<std::string>& path = std::nullopt);

// As JSON::LoadFileNoSetUTF8: at most `max` bytes from a descriptor (0:
// unlimited), strict UTF-8, strict grammar.
Json LoadFile(int fd, size_t max = JSON::MAX_LOAD_LENGTH_UNLIMITED, const std::optional<std::string>& path = std::nullopt);
Json LoadFile(const std::string& file, size_t max = JSON::MAX_LOAD_LENGTH_UNLIMITED,
              const std::optional<std::string>& path = std::nullopt);
// At most MAX_LOAD_LENGTH bytes from a descriptor, strict UTF-8, strict grammar.
Json SafeLoadFile(int fd, const std::optional<std::string>& path = std::nullopt);
Json SafeLoadFile(const std::string& file, const std::optional<std::string>& path = std::nullopt);
// Decodes text that may or may not be valid UTF-8 (strings are bytes either
// way, so invalid text is not an error here).
Json SafeLoad(std::string_view text, const std::optional<std::string>& path = std::nullopt);

bool looks_like_serialized_data(std::string_view text);
bool looks_like_serialized_data(int fd);

// A deep copy through the text form: what comes back is plain data.
Json clone(const Json& data);

namespace FailOK {
// True at once when the serializer is loaded; otherwise loads it, false
// (warning as JSON::FailOK::LoadJSONModule does) when that fails.
bool LoadModule();
// Null when the serializer is not loaded; otherwise the serializer's
// LoadFile without a limit, with any error turned into null.
template <class File>
Json LoadFile(const File& file, const std::optional<std::string>& path = std::nullopt) noexcept {
    if (!Orvane::LoadModule::module_is_loaded(kModuleName)) return nullptr;
    try {
        return Serializer::LoadFile(file, JSON::MAX_LOAD_LENGTH_UNLIMITED, path);
    } catch (...) {
        return nullptr;
    }
}
}  // namespace FailOK

}  // namespace Orvane::AdminBin::Serializer
