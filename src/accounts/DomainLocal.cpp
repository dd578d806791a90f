/*
 * Decides whether a name or address leads to this server, and whether a domain has a mail
 * subdomain. For the first, loopback and literal addresses are answered directly, and other names
 * go through the system resolver and a map of earlier answers. For the second, the owners of the
 * domain and of its parent are compared. Each half has its own mutex and cache, so clearing one
 * leaves the other.
 */
#include "accounts/DomainLocal.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <exception>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "accounts/DomainOwner.hpp"
#include "core/Logger.hpp"
#include "net/IPLocal.hpp"
#include "net/IPLoopback.hpp"
#include "util/ValidateIP.hpp"

namespace Orvane::Domain::Local {

namespace {

std::mutex g_mutex;
// An empty optional records a name that did not resolve, so failures are not asked again until
// clear_cache.
std::map<std::string, std::optional<std::string>> g_resolved;  // name -> first address, guarded by g_mutex

// The first address of the system resolver's answer, as text.
std::optional<std::string> resolve(const std::string& name) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    // Takes over the resolver's list, so that each return below frees it.
    std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> owner(res, &::freeaddrinfo);
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    // The address sits at a different offset in the two socket address types, so the family must
    // pick the cast.
    if (res->ai_family == AF_INET) addr = &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    else if (res->ai_family == AF_INET6) addr = &reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr;
    if (!addr || !::inet_ntop(res->ai_family, addr, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

bool ip_is_local(std::string_view ip) {
    try {
        return IP::LocalCheck::ip_is_on_local_server(ip);
    } catch (const std::exception& e) {
        Debug::log_warn("Could not tell whether “" + std::string(ip) + "” is on this server: " + e.what());
        return false;
    }
}

}  // namespace

bool domain_or_ip_is_on_local_server(std::string_view name_or_ip) {
    if (name_or_ip.empty()) return false;
    if (IP::Loopback::is_loopback(name_or_ip)) return true;
    // A literal address never reaches the resolver or the cache.
    if (Validate::IP::is_valid_ip(name_or_ip)) return ip_is_local(name_or_ip);
    std::string name(name_or_ip);
    std::optional<std::string> addr;
    {
        std::unique_lock lock(g_mutex);
        auto it = g_resolved.find(name);
        if (it != g_resolved.end()) {
            addr = it->second;
        } else {
            // The lock is dropped while the resolver runs, since a slow answer would otherwise
            // hold up look-ups of other names.
            lock.unlock();
            addr = resolve(name);
            lock.lock();
            // Another thread may have stored the name meanwhile; emplace then keeps that entry,
            // and this call still uses its own answer.
            g_resolved.emplace(name, addr);
        }
    }
    return addr && (IP::Loopback::is_loopback(*addr) || ip_is_local(*addr));
}

void clear_cache() {
    std::lock_guard lock(g_mutex);
    g_resolved.clear();
}

}  // namespace Orvane::Domain::Local

namespace Orvane::Domain::Mail {

namespace {
std::mutex g_mutex;
std::set<std::string> g_exists;  // guarded by g_mutex
}  // namespace

bool is_mail_subdomain(std::string_view domain) {
    // The bare prefix "mail." has nothing after it and doesn't count.
    return domain.starts_with(MAIL_PREFIX) && domain.size() > MAIL_PREFIX.size();
}

std::string make_mail_subdomain(std::string_view domain) {
    if (is_mail_subdomain(domain)) return std::string(domain);
    return std::string(MAIL_PREFIX) + std::string(domain);
}

bool mail_subdomain_exists(std::string_view domain) {
    namespace DO = Orvane::AcctUtils::DomainOwner::Tiny;
    std::string key(domain);
    {
        std::lock_guard lock(g_mutex);
        if (g_exists.count(key)) return true;
    }
    // An empty default tells "no owner" apart from an account name.
    std::string owner = DO::getdomainowner(domain, {.default_ = ""});
    if (owner.empty()) return false;
    size_t dot = domain.find('.');
    std::string parent_owner;
    if (dot != std::string_view::npos) parent_owner = DO::getdomainowner(domain.substr(dot + 1), {.default_ = ""});
    // With "shop.example.com" and "example.com" both owned by bob the answer is false. For
    // "example.com" the parent is "com", whose missing owner is empty and differs from bob, so the
    // answer is true.
    if (parent_owner == owner) return false;
    std::lock_guard lock(g_mutex);
    g_exists.insert(key);
    return true;
}

void clear_cache() {
    std::lock_guard lock(g_mutex);
    g_exists.clear();
}

}  // namespace Orvane::Domain::Mail
