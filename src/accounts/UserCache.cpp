#include "accounts/UserCache.hpp"

#include <ctime>
#include <random>

#include "core/Exception.hpp"
#include "core/Text.hpp"

namespace Orvane::User {

namespace {
int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Spreads expiries over two minutes, so that caches filled together do not
// all miss together.
int64_t expiry_jitter() {
    static thread_local std::minstd_rand gen{std::random_device{}()};
    return std::uniform_int_distribution<int64_t>(0, 119)(gen);
}
}  // namespace

std::string_view Cache::migrations() const {
    return R"(-- 1 up
CREATE TABLE caches (
    name TEXT NOT NULL UNIQUE,
    data TEXT NOT NULL,
    cached_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE INDEX caches_expires_at ON caches (expires_at);
-- 1 down
DROP TABLE caches;
)";
}

std::optional<Json> Cache::retrieve(std::string_view name) {
    try {
        const auto rows = db().query(
            "SELECT data, cached_at, expires_at FROM caches WHERE name = ? AND expires_at > ?",
            {std::string(name), now()});
        if (rows.empty()) return std::nullopt;
        const Json& row = rows.front();
        Json value = Json::parse(row["data"].get<std::string>());
        if (value.is_object()) {
            value["_cache_cached_at"] = row["cached_at"];
            value["_cache_expires_at"] = row["expires_at"];
        }
        return value;
    } catch (const Orvane::Exception&) {
        return std::nullopt;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

bool Cache::store(std::string_view name, const Json& data, std::optional<int64_t> expires_at) {
    try {
        const int64_t t = now();
        const Json row = {{"name", std::string(name)},
                          {"data", data.dump()},
                          {"cached_at", t},
                          {"expires_at", expires_at.value_or(t + 600 + expiry_jitter())}};
        const auto s = Orvane::SQLite::Sql::upsert(CACHES_TABLE, row, {"name"});
        db().run(s.sql, s.binds);
        db().run("DELETE FROM caches WHERE expires_at <= ?", {t});
        return true;
    } catch (const Orvane::Exception&) {
        return false;
    } catch (const Json::exception&) {
        // A value that is not valid UTF-8 cannot be written as JSON: it is
        // not cached, like any other store that fails.
        return false;
    }
}

std::optional<int64_t> Cache::remove(std::string_view name) {
    try {
        return del(CACHES_TABLE, {{"name", std::string(name)}});
    } catch (const Orvane::Exception&) {
        return std::nullopt;
    }
}

Json Cache::retrieve_bg_update(const BgUpdate& args) {
    Json value = retrieve(args.name).value_or(Json::object());
    const int64_t t = now();
    const int64_t cached_at =
        value.is_object() && value.contains("_cache_cached_at") && value["_cache_cached_at"].is_number_integer()
            ? value["_cache_cached_at"].get<int64_t>()
            : 0;
    const int64_t age = t - cached_at;
    const bool empty = value.is_null() || (value.is_object() && value.empty()) || (value.is_array() && value.empty());
    const bool error_marker = value.is_object() && value.contains("code") && Orvane::Text::truthy(value["code"]);
    if (empty || age > args.cached_time || (error_marker && age > args.error_retry_time)) args.refresh_code_ref();
    return value;
}

}  // namespace Orvane::User
