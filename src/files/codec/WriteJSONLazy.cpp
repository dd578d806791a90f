/*
 * Four public overloads differ only in target and layout, and pass both choices to two private
 * helpers. Each helper asks whether the codec module is loaded before it encodes anything, so a
 * false return leaves the target untouched, while failures after that check surface as exceptions.
 */
#include "files/codec/WriteJSONLazy.hpp"

#include <sys/stat.h>

#include "core/Exception.hpp"
#include "core/LoadModule.hpp"
#include "files/codec/JSON.hpp"
#include "files/Write.hpp"

namespace Orvane::FileUtils::Write::JSON::Lazy {

namespace {

bool codec_loaded() {
    return LoadModule::module_is_loaded(::Orvane::JSON::kModuleName);
}

std::string encode(const Json& data, bool pretty) {
    return pretty ? ::Orvane::JSON::pretty_dump(data) : ::Orvane::JSON::Dump(data);
}

bool to_path(const std::string& path, const Json& data, mode_t permissions, bool pretty) {
    if (!codec_loaded()) return false;
    overwrite(path, encode(data, pretty), {.mode = permissions});
    return true;
}

bool to_handle(int fd, const Json& data, mode_t permissions, bool pretty) {
    if (!codec_loaded()) return false;
    // Encoding comes before the handle is touched: if it throws, the file keeps its old mode and
    // content.
    std::string text = encode(data, pretty);
    // The mode is set before the new text goes in, so a refused change throws with the old content
    // intact. The mask drops file-type bits: 0100600 becomes 0600.
    if (::fchmod(fd, permissions & 07777) != 0)
        throw_exception("IO::ChmodError", Json{{"path", "/proc/self/fd/" + std::to_string(fd)},
                                               {"permissions", permissions & 07777},
                                               {"error", errno}});
    write_fh(fd, text);
    return true;
}

}  // namespace

bool write_file(const std::string& path, const Json& data, mode_t permissions) {
    return to_path(path, data, permissions, false);
}
bool write_file(int fd, const Json& data, mode_t permissions) {
    return to_handle(fd, data, permissions, false);
}
bool write_file_pretty(const std::string& path, const Json& data, mode_t permissions) {
    return to_path(path, data, permissions, true);
}
bool write_file_pretty(int fd, const Json& data, mode_t permissions) {
    return to_handle(fd, data, permissions, true);
}

}  // namespace Orvane::FileUtils::Write::JSON::Lazy
