/*
 * Forwards a serializer interface to the JSON functions and registers itself as a loadable module.
 * Text given to Load goes through JSON::Load, while the file loaders, SafeLoad and clone use the
 * NoSetUTF8 variants.
 */
#include "files/codec/AdminBinSerializer.hpp"

namespace Orvane::AdminBin::Serializer {
namespace {
// Initialized for its side effect: the registration happens during static initialization, and the
// constant itself only gives the lambda something to run for.
const bool kRegistered = [] {
    Orvane::LoadModule::register_module(std::string(kModuleName), [](const std::vector<std::string>&) {
        JSON::copy_boolean();
    });
    return true;
}();
}  // namespace

std::string Dump(const Json& data) { return JSON::Dump(data); }
std::string SafeDump(const Json& data) { return JSON::SafeDump(data); }
bool DumpFile(int fd, const Json& data) { return JSON::DumpFile(fd, data); }
bool DumpFile(const std::string& path, const Json& data) { return JSON::DumpFile(path, data); }
Json Load(std::string_view text, const std::optional<std::string>& path) { return JSON::Load(text, path); }

Json LoadFile(int fd, size_t max, const std::optional<std::string>& path) {
    return JSON::LoadFileNoSetUTF8(fd, max, path);
}
Json LoadFile(const std::string& file, size_t max, const std::optional<std::string>& path) {
    return JSON::LoadFileNoSetUTF8(file, max, path);
}
// The safe forms take no limit from the caller and pass MAX_LOAD_LENGTH instead.
Json SafeLoadFile(int fd, const std::optional<std::string>& path) {
    return JSON::LoadFileNoSetUTF8(fd, MAX_LOAD_LENGTH, path);
}
Json SafeLoadFile(const std::string& file, const std::optional<std::string>& path) {
    return JSON::LoadFileNoSetUTF8(file, MAX_LOAD_LENGTH, path);
}
Json SafeLoad(std::string_view text, const std::optional<std::string>& path) { return JSON::LoadNoSetUTF8(text, path); }

bool looks_like_serialized_data(std::string_view text) { return JSON::looks_like_json(text); }
bool looks_like_serialized_data(int fd) { return JSON::looks_like_json(fd); }

// Copies by a round trip through text, so the result holds only what Dump writes and the loader
// reads back.
Json clone(const Json& data) { return JSON::LoadNoSetUTF8(JSON::Dump(data)); }

namespace FailOK {
bool LoadModule() {
    // A module already loaded answers at once, without another call to load_component.
    if (Orvane::LoadModule::module_is_loaded(kModuleName)) return true;
    return JSON::FailOK::load_component(kModuleName);
}
}  // namespace FailOK

}  // namespace Orvane::AdminBin::Serializer
