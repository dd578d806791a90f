// A small per-user key/value cache with expiry, kept in the user's own
// database file in the home directory (so it is only ever used as the user,
// never as root). Values are stored as JSON.
//
//   Orvane::User::Cache cache;
//   cache.store("quota", {{"used", 12}});
//   if (auto v = cache.retrieve("quota")) use((*v)["used"]);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/Json.hpp"
#include "files/store/SQLite.hpp"

namespace Orvane::User {

class Cache : public Orvane::SQLite::UserData {
public:
    static constexpr std::string_view FILENAME = "usercache.sqlite";
    static constexpr std::string_view CACHES_TABLE = "caches";

    std::string filename() const override { return std::string(FILENAME); }
    std::string_view migrations() const override;

    // The value of `name` if it has not expired; a map value gets
    // `_cache_cached_at` and `_cache_expires_at`. Nothing on any database
    // or JSON error.
    std::optional<Json> retrieve(std::string_view name);
    // Inserts or replaces the row (expiry by default in 600 to 719 seconds,
    // spread so that many caches do not expire at once), then deletes every
    // expired row. False on a database error or for a value that JSON
    // cannot hold (text that is not UTF-8).
    bool store(std::string_view name, const Json& data, std::optional<int64_t> expires_at = std::nullopt);
    // The number of rows deleted; nothing on a database error.
    std::optional<int64_t> remove(std::string_view name);

    struct BgUpdate {
        std::string name;
        int64_t cached_time = 0;       // seconds: older values are refreshed
        int64_t error_retry_time = 0;  // seconds: older error markers are refreshed
        std::function<void()> refresh_code_ref = [] {};
    };
    // The cached value (an empty map when none) as it was before any
    // refresh; the refresh runs when the value is empty, older than
    // `cached_time`, or an error marker (non-empty `code`) older than
    // `error_retry_time`.
    Json retrieve_bg_update(const BgUpdate& args);
};

}  // namespace Orvane::User
