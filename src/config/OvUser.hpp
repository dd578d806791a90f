// The record of one hosting account's configuration file: its keys with
// the defaults filled in, and the fields derived from them (DOMAIN,
// DOMAINS, DEADDOMAINS, HOMEDIRLINKS, USER, DBOWNER, RS, LOCALE, MTIME).
//
//   auto rec = Orvane::Config::OvUser::Object::adopt(Json{{"DNS", "a.example"}});
//   for (const auto& d : rec.domains_ar()) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"

namespace Orvane::Config::OvUser {

// The main-domain key; "DNS" followed by one or more digits are the other
// domains, "XDNS" followed by one or more digits the removed ones.
inline constexpr std::string_view MAIN_DOMAIN_KEY = "DNS";
inline constexpr std::string_view DEAD_DOMAIN_PREFIX = "XDNS";
// Used when the file names no theme or locale.
inline constexpr std::string_view DEFAULT_THEME = "orbit";
inline constexpr std::string_view DEFAULT_LOCALE = "en";

namespace Defaults {
// The values every record starts from.
const Json& DEFAULTS_KV();
}  // namespace Defaults

// Derived fields: never read from a file, whatever it holds.
const std::vector<std::string>& derived_keys();

class Object {
public:
    Object() = default;
    // A record of `map` as it is (a non-map gives an empty record).
    static Object adopt(Json map);

    const Json& data() const { return data_; }
    Json& data() { return data_; }
    bool empty() const { return data_.empty(); }
    // The text of a key, "" when absent or not a text.
    std::string get(std::string_view key) const;

    // DOMAIN, then DOMAINS.
    std::vector<std::string> domains_ar() const;
    // The non-empty ones of CONTACTEMAIL and CONTACTEMAIL2.
    std::vector<std::string> contact_emails_ar() const;
    // The comma-separated entries of CHILD_WORKLOADS, empty ones kept; none
    // when it is unset or empty.
    std::vector<std::string> child_workloads() const;
    // Their number: 0 when unset or empty, else 1 plus the commas.
    size_t child_workloads_count() const;

private:
    Json data_ = Json::object();
};

}  // namespace Orvane::Config::OvUser
