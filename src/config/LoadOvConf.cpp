#include "config/LoadOvConf.hpp"

#include "config/OvConfGuard.hpp"

namespace Orvane::Config::LoadOvConf {

std::shared_ptr<const Json> loadovconf_not_copy() {
    if (!OvConfGuard::is_memory_only())
        if (auto answer = OvConfGuard::get_cache(); answer.valid && answer.map) return answer.map;
    Json conf;
    {
        OvConfGuard guard({.loadovconf = true});
        conf = guard.config_copy();
    }
    // A root guard has brought the caches up to date as it let go: the
    // next call finds the same map.
    if (!OvConfGuard::is_memory_only())
        if (auto answer = OvConfGuard::get_cache(); answer.valid && answer.map && *answer.map == conf) return answer.map;
    return std::make_shared<const Json>(std::move(conf));
}

Json loadovconf() { return *loadovconf_not_copy(); }

}  // namespace Orvane::Config::LoadOvConf
