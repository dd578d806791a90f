/*
 * Wraps one account's settings in a Json object and answers questions about it. Object::adopt
 * takes the map over, and the list methods read single keys through get, which turns an absent or
 * non-text value into an empty string. The two tables stand apart: no method here merges the
 * defaults in or removes derived keys.
 */
#include "config/OvUser.hpp"

#include <algorithm>

#include "core/Text.hpp"

namespace Orvane::Config::OvUser {

const Json& Defaults::DEFAULTS_KV() {
    // Numeric limits are text as well, since get gives "" for a JSON number.
    static const Json kv = {
        {"BACKUP", "0"},         {"CHILD_WORKLOADS", ""}, {"CONTACTEMAIL", ""},    {"CONTACTEMAIL2", ""},
        {"FEATURELIST", "default"}, {"LOCALE", ""},       {"MAXADDON", "0"},       {"MAXPARK", "0"},
        {"MAXSUB", "unlimited"}, {"MAX_WP_MANUAL_BACKUPS", "4"}, {"RS", ""},       {"SUSPENDTIME", "0"},
    };
    return kv;
}

const std::vector<std::string>& derived_keys() {
    static const std::vector<std::string> keys = {"DBOWNER", "DEADDOMAINS", "DOMAINS", "HOMEDIRLINKS", "MTIME",
                                                  "USER", "__CACHE_DATA_VERSION", "__LOCALE_MISSING"};
    return keys;
}

Object Object::adopt(Json map) {
    Object o;
    // A non-object is dropped, so data_ stays the object that the lookups by key expect.
    if (map.is_object()) o.data_ = std::move(map);
    return o;
}

std::string Object::get(std::string_view key) const {
    auto it = data_.find(key);
    return it != data_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> Object::domains_ar() const {
    std::vector<std::string> out;
    if (std::string d = get("DOMAIN"); !d.empty()) out.push_back(d);
    // Duplicates stay: a main domain that DOMAINS repeats comes out twice.
    if (auto it = data_.find("DOMAINS"); it != data_.end() && it->is_array())
        for (const auto& d : *it)
            if (d.is_string()) out.push_back(d.get<std::string>());
    return out;
}

std::vector<std::string> Object::contact_emails_ar() const {
    std::vector<std::string> out;
    for (const char* key : {"CONTACTEMAIL", "CONTACTEMAIL2"})
        if (std::string e = get(key); !e.empty()) out.push_back(e);
    return out;
}

std::vector<std::string> Object::child_workloads() const {
    std::string v = get("CHILD_WORKLOADS");
    if (v.empty()) return {};
    return Text::split(v, ',', Text::KeepEmpty::Yes);
}

size_t Object::child_workloads_count() const {
    std::string v = get("CHILD_WORKLOADS");
    if (v.empty()) return 0;
    // "a,,b" has two commas and counts as 3, in step with the empty entry that child_workloads
    // keeps.
    return 1 + static_cast<size_t>(std::count(v.begin(), v.end(), ','));
}

}  // namespace Orvane::Config::OvUser
