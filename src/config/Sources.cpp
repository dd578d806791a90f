/*
 * Builds the map of download servers once and keeps it for later calls. loadovsources lays the
 * file's pairs over DEFAULTS, and get_source looks up one key in the result. set_cache and
 * clear_cache replace or drop the kept map.
 */
#include "config/Sources.hpp"

#include <sys/stat.h>

#include "config/ConfigFiles.hpp"
#include "config/InstallPhase.hpp"
#include "config/LoadConfig.hpp"
#include "util/StringFunc.hpp"

namespace Orvane::Config::Sources {
namespace {

std::optional<Json>& kept() {
    static std::optional<Json> map;
    return map;
}

}  // namespace

std::string ovsources_conf_file() { return ConfigFiles::ovsources_conf(); }

Json loadovsources() {
    // A kept map returns before the installer check, so after set_cache neither that check nor the
    // file read takes place.
    if (kept()) return *kept();
    InstallPhase::refuse_unless_installer("the sources file");
    Json map = Json::object();
    for (auto [key, value] : DEFAULTS) map[std::string(key)] = std::string(value);
    std::string file = ovsources_conf_file();
    struct stat st {};
    // A file that cannot be read leaves the defaults (the loader warns).
    if (::stat(file.c_str(), &st) == 0) (void)LoadConfig::loadConfig_into(file, map);
    for (auto& [key, value] : map.items())
        if (value.is_string()) value = StringFunc::Trim::ws_trim(value.get<std::string>());
    kept() = map;
    return map;
}

std::optional<std::string> get_source(std::string_view key) {
    if (key.empty()) return std::nullopt;
    Json map = loadovsources();
    auto it = map.find(std::string(key));
    // The fallback is DEFAULT_SOURCE for every key, even one that has its own entry in DEFAULTS.
    if (it == map.end() || !it->is_string() || it->get<std::string>().empty()) return std::string(DEFAULT_SOURCE);
    return it->get<std::string>();
}

void set_cache(const Json& map) { kept() = map; }
void clear_cache() { kept().reset(); }

}  // namespace Orvane::Config::Sources
