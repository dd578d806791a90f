// The known keys of the main configuration: their defaults, their checks,
// the keys no longer used and the keys whose loss matters most; and the
// header of the written file. One table holds them all.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>

#include "config/OvConfGuard.hpp"
#include "core/Regex.hpp"
#include "os/Hostname.hpp"

namespace Orvane::Config {
namespace {

enum class Check { Any, Bool, Count, Range, OneOf, Locale, Hostname };

struct KeySpec {
    const char* key;
    // A fixed default, or computed at run time.
    const char* fixed;
    std::function<std::string()> dynamic;
    Check check;
    long long min = 0, max = 0;
    std::vector<std::string> choices = {};
};

std::string host_name_default() { return Sys::Hostname::gethostname().value_or("localhost"); }

std::string job_count_default() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return std::to_string(n > 0 ? n : 1);
}

const std::vector<KeySpec>& table() {
    static const std::vector<KeySpec> t = {
        {"cookieipvalidation", "strict", nullptr, Check::OneOf, 0, 0, {"disabled", "loose", "strict"}},
        {"database_prefix", "1", nullptr, Check::Bool},
        {"emailarchive", "0", nullptr, Check::Bool},
        {"hostname", nullptr, host_name_default, Check::Hostname},
        {"maxemailsperhour", "0", nullptr, Check::Count},
        {"maxjobs", nullptr, job_count_default, Check::Range, 1, 1024},
        {"minpwstrength", "65", nullptr, Check::Range, 0, 100},
        {"server_locale", "en", nullptr, Check::Locale},
        {"session_timeout", "3600", nullptr, Check::Range, 60, 604800},
        {"ssl_default_key_type", "rsa2048", nullptr, Check::OneOf, 0, 0,
         {"rsa2048", "rsa4096", "ecdsa-prime256v1", "ecdsa-secp384r1"}},
        {"tweak_unset_vars", "", nullptr, Check::Any},
    };
    return t;
}

const KeySpec* spec_of(std::string_view key) {
    for (const auto& s : table())
        if (key == s.key) return &s;
    return nullptr;
}

std::optional<long long> whole_number(std::string_view v) {
    long long n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty() || v.front() == '-') return std::nullopt;
    return n;
}

bool passes(const KeySpec& s, std::string_view v) {
    switch (s.check) {
        case Check::Any:
            return true;
        case Check::Bool:
            return v == "0" || v == "1";
        case Check::Count:
            return whole_number(v).has_value();
        case Check::Range: {
            auto n = whole_number(v);
            return n && *n >= s.min && *n <= s.max;
        }
        case Check::OneOf:
            return std::find(s.choices.begin(), s.choices.end(), v) != s.choices.end();
        case Check::Locale: {
            static const Regex re(R"(\A[a-z]{2,3}(?:_[a-z0-9]{2,8})*\z)");
            return re.matches(v);
        }
        case Check::Hostname: {
            static const Regex re(R"(\A(?=.{1,253}\z)[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*\z)",
                                  Regex::Caseless);
            return re.matches(v);
        }
    }
    return false;
}

std::string default_of(const KeySpec& s) { return s.dynamic ? s.dynamic() : std::string(s.fixed); }

}  // namespace

// ---- Default ----

OvConfGuard::Default::Default(const Json&, const Json&) {}

const std::vector<std::string>& OvConfGuard::Default::get_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (const auto& s : table()) k.emplace_back(s.key);
        return k;
    }();
    return keys;
}

std::optional<std::string> OvConfGuard::Default::get_default_for(std::string_view key) const {
    const KeySpec* s = spec_of(key);
    if (!s) return std::nullopt;
    return default_of(*s);
}

bool OvConfGuard::Default::is_dynamic(std::string_view key) const {
    const KeySpec* s = spec_of(key);
    return s && s->dynamic;
}

Json OvConfGuard::Default::get_all_defaults() const {
    Json all = Json::object();
    for (const auto& s : table()) all[s.key] = default_of(s);
    return all;
}

const std::vector<std::string>& OvConfGuard::Default::dead_variables() {
    static const std::vector<std::string> dead = {"legacy_backups", "use_old_stats"};
    return dead;
}

const std::vector<std::string>& OvConfGuard::Default::critical_values() {
    static const std::vector<std::string> critical = {"database_prefix", "hostname", "server_locale"};
    return critical;
}

// ---- Validate ----

bool OvConfGuard::Validate::is_valid(std::string_view key, std::string_view value) {
    const KeySpec* s = spec_of(key);
    return !s || passes(*s, value);
}

Json OvConfGuard::Validate::validate(Json& data) {
    Json changed = Json::object();
    if (!data.is_object()) return changed;
    for (const auto& s : table()) {
        auto it = data.find(s.key);
        if (it == data.end()) continue;
        if (it->is_string() && passes(s, it->get_ref<const std::string&>())) continue;
        std::string to = default_of(s);
        changed[s.key] = Json{{"from", *it}, {"to", to}};
        *it = to;
    }
    return changed;
}

// ---- SaveOvConf ----

std::string_view SaveOvConf::header() {
    return "# The panel's main configuration. The panel rewrites this file: keep one\n"
           "# \"key=value\" per line; comments are not kept.\n";
}

}  // namespace Orvane::Config
