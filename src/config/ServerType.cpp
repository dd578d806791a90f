/*
 * Answers questions about the server from one key/value record kept in process-wide state. They go
 * through record(), which compares the file's current stat data with those of the kept copy and
 * parses the file again only when they differ or nothing is kept. parse turns the pairs into typed
 * fields, and the public functions apply their own fallbacks to the copy they get. is_dnsonly also
 * tests a marker file.
 */
#include "config/ServerType.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "config/ConfigFiles.hpp"
#include "config/LoadConfig.hpp"
#include "config/LoadUserDomains.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Text.hpp"
#include "util/StringFunc.hpp"

namespace Orvane::Server::Type {
namespace {

// The version of the file that the record was read from; a missing file
// is a version too (ino 0), so that its absence is not looked up again and
// again either.
struct Source {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long long mtime_ns = -1;
    bool operator==(const Source&) const = default;
};

struct State {
    bool loaded = false;
    std::string path;
    Source source;
    std::optional<Record> record;
};

State& state() {
    static State s;
    return s;
}

std::optional<Source> source_of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        // A missing file gives the default Source, which can be kept; another error gives nothing,
        // and then record() keeps nothing and tries again next time.
        if (errno == ENOENT || errno == ENOTDIR) return Source{};
        return std::nullopt;
    }
    return Source{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

std::optional<Record> parse(const std::string& path) {
    auto conf = Config::LoadConfig::loadConfig(path);
    if (!conf) return std::nullopt;
    Record r;
    for (const auto& [key, value] : conf->items()) {
        std::string v = value.is_string() ? StringFunc::Trim::ws_trim(value.get<std::string>()) : std::string();
        if (key == "node_mode") {
            if (!v.empty()) r.node_mode = v;
        } else if (key == "products") {
            for (const auto& p : Text::split(v, ',')) {
                std::string name = StringFunc::Case::ToLower(StringFunc::Trim::ws_trim(p));
                if (!name.empty()) r.products.insert(name);
            }
        } else if (key == "max_users") {
            long long n = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            // The whole text must be a number: "25" is taken, "25x" stops early, "-1" is negative,
            // and an empty or overflowing value sets ec. A refused value leaves max_users unset,
            // not 0, which would mean no limit.
            if (ec == std::errc() && end == v.data() + v.size() && n >= 0)
                r.max_users = n;
            else
                Debug::log_warn("The server-type record “" + path + "” holds the invalid maximum of accounts “" + v +
                                "”; it is not used.");
        } else if (key == "dnsonly") {
            // An empty value leaves the override unset, so the marker file decides.
            if (!v.empty()) r.dnsonly = Text::truthy(v);
        } else if (key == "features") {
            r.features = v;
        } else {
            r.fields[key] = v;
        }
    }
    return r;
}

}  // namespace

std::optional<Record> record() {
    State& s = state();
    const std::string path = ConfigFiles::server_type_file();
    auto now = source_of(path);
    // The path is compared too, because two missing files have equal Source values.
    if (s.loaded && s.path == path && now && *now == s.source) return s.record;
    s.loaded = false;
    s.record.reset();
    if (now && now->ino == 0) {
        s.loaded = true;
        s.path = path;
        s.source = *now;
        return std::nullopt;
    }
    s.record = parse(path);
    // Kept only when the file did not change while it was read.
    auto after = source_of(path);
    // A failed parse or a changed file leaves loaded false: this caller still gets what was read,
    // and the next call reads again.
    if (s.record && now && after && *after == *now) {
        s.loaded = true;
        s.path = path;
        s.source = *now;
    }
    return s.record;
}

void reset() { state() = State{}; }

bool is_dnsonly() {
    auto r = record();
    if (r && r->dnsonly) return *r->dnsonly;
    const std::string marker = ConfigFiles::dnsonly_marker_file();
    struct stat st;
    if (::stat(marker.c_str(), &st) == 0) return true;
    // Saved before another call can change errno.
    const int e = errno;
    if (e == ENOENT) return false;
    if (r) return r->products.count("dnsonly") > 0;
    throw_exception("IO::StatError", Json{{"path", marker}, {"error", e}});
}

std::string get_producttype() {
    auto r = record();
    if (!r) return std::string(STANDARD);
    if (r->node_mode) return *r->node_mode;
    if (r->products.count(std::string(MAIN_PRODUCT))) return std::string(STANDARD);
    // The order of NODE_PRODUCTS decides, not that of the file: "webnode,mailnode" gives MAILNODE.
    for (auto name : NODE_PRODUCTS)
        if (r->products.count(std::string(name))) return StringFunc::Case::ToUpper(name);
    return std::string(STANDARD);
}

std::optional<long long> configured_max_users() {
    auto r = record();
    if (!r) return std::nullopt;
    return r->max_users;
}

// A configured 0 passes through as 0; only a missing maximum becomes 1.
long long get_max_users() { return configured_max_users().value_or(1); }

std::set<std::string> get_products() {
    auto r = record();
    return r ? r->products : std::set<std::string>{};
}

bool is_product_enabled(std::string_view name) {
    if (name.empty()) return false;
    auto r = record();
    return r && r->products.count(StringFunc::Case::ToLower(name)) > 0;
}

std::vector<std::string> get_features() {
    std::vector<std::string> out;
    auto r = record();
    if (!r) return out;
    for (const auto& f : Text::split(r->features, ',')) {
        std::string name = StringFunc::Trim::ws_trim(f);
        if (!name.empty()) out.push_back(name);
    }
    return out;
}

std::optional<bool> has_feature(std::string_view name) {
    if (name.empty()) return std::nullopt;
    // The comparison is exact, so case matters here, unlike in is_product_enabled.
    for (const auto& f : get_features())
        if (f == name) return true;
    return false;
}

bool is_pressduo() { return false; }

namespace Users {
bool max_users_exceeded() {
    auto max = configured_max_users();
    // Reads the configured maximum, since the 1 that get_max_users gives for a missing one would
    // act as a limit. With 25 configured, 25 accounts are within it and 26 exceed it.
    if (!max || *max == 0) return false;
    return Config::LoadUserDomains::Count::Active::count_active_trueuserdomains() > *max;
}
}  // namespace Users

}  // namespace Orvane::Server::Type
