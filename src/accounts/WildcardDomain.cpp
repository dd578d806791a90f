#include "accounts/WildcardDomain.hpp"

#include <algorithm>
#include <set>

namespace Orvane::WildcardDomain {

namespace Tiny {
bool is_wildcard_domain(std::string_view name) { return !name.empty() && name.front() == '*'; }
bool contains_wildcard_domain(std::string_view name) { return name.find('*') != std::string_view::npos; }
}  // namespace Tiny

namespace {

std::string encode_with(std::string_view name, std::string_view prefix) {
    if (name == "*") return std::string(prefix);
    if (name.starts_with("*.")) return std::string(prefix) + std::string(SEPARATOR) + std::string(name.substr(2));
    return std::string(name);
}

// The rest of `name` after an encoded wildcard label, or nothing when the
// name does not begin with one.
std::optional<std::string_view> after_prefix(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    std::string_view rest = name.substr(prefix.size());
    if (rest.empty()) return rest;
    if (rest.starts_with(SEPARATOR)) return rest;
    return std::nullopt;
}

}  // namespace

std::string encode_wildcard_domain(std::string_view name) { return encode_with(name, PREFIX); }
std::string encode_legacy_wildcard_domain(std::string_view name) { return encode_with(name, LEGACY_PREFIX); }

std::string decode_wildcard_domain(std::string_view name) {
    for (std::string_view prefix : {PREFIX, LEGACY_PREFIX}) {
        if (auto rest = after_prefix(name, prefix)) {
            if (rest->empty()) return "*";
            return "*." + std::string(rest->substr(SEPARATOR.size()));
        }
    }
    return std::string(name);
}

std::string strip_wildcard(std::string_view name) {
    if (name == "*") return {};
    if (name.starts_with("*.")) return std::string(name.substr(2));
    return std::string(name);
}

std::optional<std::string> safe_domain(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    if (is_wildcard_domain(*name)) return encode_wildcard_domain(*name);
    return name;
}

bool wildcard_domains_match(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (std::count(a.begin(), a.end(), '.') != std::count(b.begin(), b.end(), '.')) return false;
    auto covers = [](std::string_view wild, std::string_view other) {
        if (!wild.starts_with("*.")) return false;
        size_t dot = other.find('.');
        return dot != std::string_view::npos && dot > 0 && wild.substr(1) == other.substr(dot);
    };
    return covers(a, b) || covers(b, a);
}

std::vector<std::string> to_wildcards(const std::vector<std::string>& domains) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& d : domains) {
        size_t dot = d.find('.');
        std::string w = dot == std::string::npos ? std::string("*") : "*" + d.substr(dot);
        if (seen.insert(w).second) out.push_back(std::move(w));
    }
    return out;
}

}  // namespace Orvane::WildcardDomain
