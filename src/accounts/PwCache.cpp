#include "accounts/PwCache.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

namespace Orvane::PwCache {

namespace {

PwRecord to_record(const struct passwd& pw) {
    PwRecord r;
    r.name = pw.pw_name ? pw.pw_name : "";
    r.password = pw.pw_passwd ? pw.pw_passwd : "";
    r.uid = pw.pw_uid;
    r.gid = pw.pw_gid;
    r.gecos = pw.pw_gecos ? pw.pw_gecos : "";
    r.dir = pw.pw_dir ? pw.pw_dir : "";
    r.shell = pw.pw_shell ? pw.pw_shell : "";
    return r;
}

// Calls a getpw*_r function with a buffer that grows on ERANGE.
template <class Lookup>
std::optional<PwRecord> lookup(Lookup&& call) {
    std::vector<char> buf(4096);
    for (;;) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        int rc = call(&pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        return to_record(pw);
    }
}

bool is_possible_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (c == ':' || c == '/' || c == '\n' || c == '\0') return false;
    return true;
}

}  // namespace

bool is_numeric_id(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<PwRecord> getpwnam_noshadow(std::string_view name) {
    if (!is_possible_name(name)) return std::nullopt;
    std::string n(name);
    return lookup([&](struct passwd* pw, char* b, size_t len, struct passwd** out) {
        return ::getpwnam_r(n.c_str(), pw, b, len, out);
    });
}

std::optional<PwRecord> getpwuid_noshadow(uid_t uid) {
    return lookup([&](struct passwd* pw, char* b, size_t len, struct passwd** out) {
        return ::getpwuid_r(uid, pw, b, len, out);
    });
}

std::optional<PwRecord> getpwuid_noshadow(std::string_view uid) {
    if (!is_numeric_id(uid)) return std::nullopt;
    uid_t value = 0;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    if (ec != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
    return getpwuid_noshadow(value);
}

std::optional<std::string> gethomedir(std::string_view user_or_uid) {
    auto pw = is_numeric_id(user_or_uid) ? getpwuid_noshadow(user_or_uid) : getpwnam_noshadow(user_or_uid);
    if (!pw) return std::nullopt;
    return pw->dir;
}

std::optional<std::string> gethomedir() {
    auto pw = getpwuid_noshadow(::geteuid());
    if (!pw) return std::nullopt;
    return pw->dir;
}

std::optional<std::string> getusername(uid_t uid) {
    auto pw = getpwuid_noshadow(uid);
    if (!pw) return std::nullopt;
    return pw->name;
}

std::optional<std::string> getusername() { return getusername(::geteuid()); }

}  // namespace Orvane::PwCache
