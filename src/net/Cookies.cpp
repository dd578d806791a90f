#include "net/Cookies.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/Text.hpp"
#include "util/Encoder.hpp"

namespace Orvane::Cookies {
namespace {

std::mutex g_mutex;
std::optional<CookieMap> g_cache;

CookieMap parse_environment() {
    const char* header = std::getenv("HTTP_COOKIE");
    if (!header) return {};
    return get_cookie_hashref_from_string(std::string_view(header));
}

}  // namespace

CookieMap get_cookie_hashref_from_string(std::optional<std::string_view> text) {
    CookieMap cookies;
    if (!text) return cookies;
    for (const auto& piece : Text::split(*text, "; ", Text::KeepEmpty::Yes)) {
        size_t eq = piece.find('=');
        std::string_view name = std::string_view(piece).substr(0, eq);
        if (name.empty()) continue;
        std::optional<std::string> value;
        if (eq != std::string::npos) value = Encoder::URI::uri_decode_str_nonul(std::string_view(piece).substr(eq + 1));
        // emplace keeps the first piece of a repeated name.
        cookies.emplace(Encoder::URI::uri_decode_str_nonul(name), std::move(value));
    }
    return cookies;
}

CookieMap get_cookie_hashref() {
    std::lock_guard lock(g_mutex);
    if (!g_cache) g_cache = parse_environment();
    return *g_cache;
}

CookieMap get_cookie_hashref_recache() {
    std::lock_guard lock(g_mutex);
    g_cache = parse_environment();
    return *g_cache;
}

}  // namespace Orvane::Cookies
