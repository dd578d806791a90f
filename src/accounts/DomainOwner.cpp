/*
 * Finds a domain's owner by asking one source after another in find_owner, which the public
 * look-ups wrap, and keeps each owner found with its reason in g_cache. A miss is not kept, so it
 * is searched for again unless build_domain_cache has loaded the full map. The two build functions
 * fill a map of their own and swap it in under the lock; clearcache undoes both. The mutex is not
 * held while files are read.
 */
#include "accounts/DomainOwner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "accounts/PwCache.hpp"
#include "config/ConfigFiles.hpp"
#include "config/LoadOvUserFile.hpp"
#include "config/LoadUserDomains.hpp"
#include "core/Logger.hpp"
#include "files/FileLookup.hpp"

namespace Orvane::AcctUtils::Domain {

std::optional<std::string> getdomain(std::string_view user) {
    namespace LU = Orvane::Config::LoadOvUserFile;
    // Without this test a user with no account file would reach the loader.
    if (!Orvane::Config::HasOvUserFile::has_ovuser_file(user)) return std::nullopt;
    std::string domain = LU::load(user, {.quiet = true}).get("DOMAIN");
    if (domain.empty()) return std::nullopt;
    return domain;
}

}  // namespace Orvane::AcctUtils::Domain

namespace Orvane::AcctUtils::DomainOwner::Tiny {

namespace {

// Guards every field below.
std::mutex g_mutex;
Cache g_cache;

// Admits no slash, which matters because valiases_owner makes a file name of the domain.
bool acceptable_name(std::string_view d) {
    if (d.size() < MIN_DOMAIN_LENGTH || d.size() > MAX_DOMAIN_LENGTH) return false;
    if (d.find(FORBIDDEN_SEQUENCE) != std::string_view::npos) return false;
    return std::all_of(d.begin(), d.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c == '*';
    });
}

bool may_read(const std::string& path) {
    // Root is answered without a system call. For others AT_EACCESS tests the effective ids, which
    // open will use too, where a plain access call would test the real ones.
    return ::geteuid() == 0 || ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

// The map's entry for the domain; nothing (warned) when the map can't be read.
std::optional<std::string> lookup_in(const std::string& path, std::string_view domain) {
    try {
        auto v = FileLookup::filelookup(path, domain);
        // An entry with an empty owner counts as no entry, so the search goes on to the next
        // source.
        if (v && v->empty()) return std::nullopt;
        return v;
    } catch (const std::exception& e) {
        Debug::log_warn("The domain owner map “" + path + "” could not be read: " + e.what());
        return std::nullopt;
    }
}

std::optional<std::string> valiases_owner(std::string_view domain) {
    if (domain.find(EXCLUDED_FROM_VALIASES) != std::string_view::npos) return std::nullopt;
    std::string path = ConfigFiles::VALIASES_DIR() + "/" + std::string(domain);
    struct stat st {};
    // A file owned by root says nothing about an account, so it gives no answer rather than
    // "root".
    if (::stat(path.c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
    auto pw = PwCache::getpwuid_noshadow(st.st_uid);
    // The uid must belong to a user with an account file; a file owned by some system user is
    // passed over.
    if (!pw || !Config::HasOvUserFile::has_ovuser_file(pw->name)) return std::nullopt;
    return pw->name;
}

// The caller's own account, when its file names the domain.
std::optional<std::string> own_account_owner(std::string_view domain) {
    auto me = PwCache::getusername(::geteuid());
    if (!me) {
        Debug::log_warn("The user database has no user for uid " + std::to_string(::geteuid()) + ".");
        return std::nullopt;
    }
    if (!Config::HasOvUserFile::has_readable_ovuser_file(*me)) return std::nullopt;
    auto record = Config::LoadOvUserFile::load(*me, {.quiet = true});
    auto domains = record.domains_ar();
    if (std::find(domains.begin(), domains.end(), domain) == domains.end()) return std::nullopt;
    return *me;
}

std::optional<OwnerAndReason> find_owner(std::string_view domain, const Options& options) {
    if (!acceptable_name(domain)) return std::nullopt;
    std::string key(domain);
    {
        std::lock_guard lock(g_mutex);
        // A kept answer counts even when an earlier call took it from the maps and this one passes
        // skiptruelookup.
        if (auto it = g_cache.owners.find(key); it != g_cache.owners.end()) return it->second;
        // Once the full map is loaded, a domain missing from it is answered here without touching
        // a file.
        if (g_cache.cache_is_set) return std::nullopt;
    }
    auto remember = [&](std::string owner, std::string_view reason) {
        OwnerAndReason r{std::move(owner), std::string(reason)};
        std::lock_guard lock(g_mutex);
        // Two threads may search for the same domain at once; the later answer replaces the
        // earlier.
        g_cache.owners[key] = r;
        return r;
    };
    if (auto owner = valiases_owner(domain)) return remember(*owner, Reason::VALIASES);
    if (!options.skiptruelookup) {
        std::optional<std::string> owner;
        bool from_map = false;
        {
            std::lock_guard lock(g_mutex);
            // A loaded true-owner map stands in for its file even when the domain is missing from
            // it; the search then goes on to the owner map, not back to the true-owner file.
            if (g_cache.truecache_is_set) {
                from_map = true;
                if (auto it = g_cache.true_owners.find(key); it != g_cache.true_owners.end()) owner = it->second;
            }
        }
        std::string true_file = ConfigFiles::TRUEUSERDOMAINS_FILE();
        // A map the caller has no right to read is skipped silently, so unprivileged callers don't
        // fill the log with warnings.
        if (!from_map && may_read(true_file)) owner = lookup_in(true_file, domain);
        if (owner) return remember(*owner, Reason::TRUEUSERDOMAINS);
        std::string owner_file = ConfigFiles::USERDOMAINS_FILE();
        if (may_read(owner_file)) owner = lookup_in(owner_file, domain);
        if (owner) return remember(*owner, Reason::USERDOMAINS);
    }
    // Root has no account file of its own to consult.
    if (::geteuid() != 0) {
        if (auto owner = own_account_owner(domain)) return remember(*owner, Reason::OWN_ACCOUNT);
    }
    return std::nullopt;
}

}  // namespace

OwnerAndReason getdomainowner_with_reason(std::string_view domain, const Options& options) {
    if (auto r = find_owner(domain, options)) return *r;
    return {options.default_ ? *options.default_ : std::string(DEFAULT_USER_TO_RETURN), std::string(Reason::NONE)};
}

std::string getdomainowner(std::string_view domain, const Options& options) {
    return getdomainowner_with_reason(domain, options).owner;
}

bool domain_has_owner(std::string_view domain) {
    // Skipping the maps leaves kept answers, the virtual-alias file and the caller's own account.
    return find_owner(domain, {.skiptruelookup = true}).has_value();
}

void build_domain_cache() {
    auto map = Config::LoadUserDomains::loaduserdomains(nullptr, true);
    if (!map) {
        Debug::log_warn("The domain owner map “" + ConfigFiles::USERDOMAINS_FILE() + "” could not be loaded.");
        return;
    }
    std::map<std::string, OwnerAndReason> owners;
    // Values that are not strings are passed over.
    for (auto& [domain, owner] : map->items())
        if (owner.is_string()) owners[domain] = {owner.get<std::string>(), std::string(Reason::DOMAIN_CACHE)};
    std::lock_guard lock(g_mutex);
    // Replaces the answers found so far as well, so a domain that had the reason VALIASES now has
    // DOMAIN_CACHE, or no owner if the map lacks it.
    g_cache.owners = std::move(owners);
    g_cache.cache_is_set = true;
}

void build_truedomain_cache() {
    auto map = Config::LoadUserDomains::loadtrueuserdomains(nullptr, false, true);
    if (!map) {
        Debug::log_warn("The domain owner map “" + ConfigFiles::TRUEUSERDOMAINS_FILE() + "” could not be loaded.");
        return;
    }
    std::map<std::string, std::string> owners;
    for (auto& [domain, owner] : map->items())
        if (owner.is_string()) owners[domain] = owner.get<std::string>();
    std::lock_guard lock(g_mutex);
    g_cache.true_owners = std::move(owners);
    // Owners already kept in g_cache.owners are still given first; this map only serves domains
    // not found there.
    g_cache.truecache_is_set = true;
}

void clearcache() {
    std::lock_guard lock(g_mutex);
    g_cache = Cache{};
}

Cache get_cache() {
    std::lock_guard lock(g_mutex);
    // Returns a copy, made under the lock, that later look-ups don't change.
    return g_cache;
}

}  // namespace Orvane::AcctUtils::DomainOwner::Tiny
