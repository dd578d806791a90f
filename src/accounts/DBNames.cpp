/*
 * Reads once whether database names get a prefix, then answers from an atomic that holds -1 for
 * not read, 0 for off and 1 for on.
 */
#include "accounts/DBNames.hpp"

#include <atomic>

#include "config/LoadOvConf.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Text.hpp"

namespace Orvane::DB::Prefix::Conf {

namespace {
std::atomic<int> g_use_prefix{-1};

bool read_setting() {
    try {
        const std::shared_ptr<const Json> conf = Orvane::Config::LoadOvConf::loadovconf_not_copy();
        if (!conf || !conf->is_object() || !conf->contains("database_prefix")) return true;
        return Orvane::Text::truthy((*conf)["database_prefix"]);
    } catch (const Orvane::Exception& e) {
        // A configuration that fails to load counts like a missing key: it is logged and the
        // prefix stays on.
        Orvane::Debug::log_warn(e.to_en_string());
        return true;
    }
}
}  // namespace

bool use_prefix() {
    int v = g_use_prefix.load();
    if (v < 0) {
        v = read_setting() ? 1 : 0;
        g_use_prefix = v;
    }
    return v == 1;
}

void _clear_cache() { g_use_prefix = -1; }

}  // namespace Orvane::DB::Prefix::Conf
