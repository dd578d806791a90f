/*
 * Builds the cache path from a checked id and unlinks that file, so an id below 1 throws before
 * the file system is touched.
 */
#include "wptool/PluginsCache.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/ConfigFiles.hpp"
#include "core/Exception.hpp"

namespace Orvane::Quillbox::Instance {

std::string wp_plugins_cache_file(std::int64_t id) {
    if (id < 1) throw_exception("InvalidParameter", "The instance id “[_1]” is not valid.", {std::to_string(id)});
    return ConfigFiles::wp_plugins_cache_dir() + "/" + std::to_string(id) + ".json";
}

bool clear_wp_plugins_cache_for_id(std::int64_t id) {
    const std::string file = wp_plugins_cache_file(id);
    if (::unlink(file.c_str()) == 0) return true;
    // A missing directory, or a path part that is no directory, also counts as nothing cached.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_exception("IO::UnlinkError", Json{{"path", file}, {"error", ::strerror(errno)}});
}

}  // namespace Orvane::Quillbox::Instance
