// Which account a domain belongs to, and an account's main domain.
//
//   namespace DO = Orvane::AcctUtils::DomainOwner::Tiny;
//   std::string owner = DO::getdomainowner("example.com");        // "nobody" when none
//   auto [who, why] = DO::getdomainowner_with_reason("example.com", {.skiptruelookup = true});
//   std::optional<std::string> main = Orvane::AcctUtils::Domain::getdomain("alice");
//
// The owner of a domain is looked for, first answer wins, in: the answers
// already found; the domain's virtual-alias file (its owning uid, when that
// user has an account file); the true-owner map; the owner map; and, for a
// caller other than root, the caller's own account file. No look-up throws:
// a map that is missing or can't be read gives no answer (an unreadable one
// is logged as a warning).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Orvane::AcctUtils::Domain {
// The account's main domain; nothing when the user has no account file (or
// the name can't be one).
std::optional<std::string> getdomain(std::string_view user);
}  // namespace Orvane::AcctUtils::Domain

namespace Orvane::AcctUtils::DomainOwner::Tiny {

// The owner name that means "no owner".
inline constexpr std::string_view DEFAULT_USER_TO_RETURN = "nobody";

// Why an owner was given: the source that answered.
namespace Reason {
inline constexpr std::string_view VALIASES = "valiases";            // the virtual-alias file's owner
inline constexpr std::string_view TRUEUSERDOMAINS = "trueuserdomains";  // the true-owner map
inline constexpr std::string_view USERDOMAINS = "userdomains";      // the owner map
inline constexpr std::string_view OWN_ACCOUNT = "ovuser";           // the caller's own account file
inline constexpr std::string_view DOMAIN_CACHE = "domain_cache";    // the full map of build_domain_cache
inline constexpr std::string_view NONE = "none";                    // no owner
}  // namespace Reason

// Domain names: 3 to 255 characters of letters, digits, ".", "-", "_" and
// "*", without "..". A name holding EXCLUDED_FROM_VALIASES has no
// virtual-alias file (wildcard names).
inline constexpr size_t MIN_DOMAIN_LENGTH = 3;
inline constexpr size_t MAX_DOMAIN_LENGTH = 255;
inline constexpr std::string_view FORBIDDEN_SEQUENCE = "..";
inline constexpr char EXCLUDED_FROM_VALIASES = '*';

struct Options {
    // Given instead of DEFAULT_USER_TO_RETURN when there is no owner.
    std::optional<std::string> default_;
    // Don't read the true-owner and owner maps.
    bool skiptruelookup = false;
};

struct OwnerAndReason {
    std::string owner;
    std::string reason;
};

std::string getdomainowner(std::string_view domain, const Options& options = {});
OwnerAndReason getdomainowner_with_reason(std::string_view domain, const Options& options = {});
// True unless the look-up without the maps gives no owner.
bool domain_has_owner(std::string_view domain);

// Loads the whole owner map: from then on a domain not in it has no owner.
// An unreadable map loads nothing (and sets nothing), logged.
void build_domain_cache();
// Loads the whole true-owner map, which then answers instead of its file.
void build_truedomain_cache();
// Empties both maps and forgets that the full map was loaded.
void clearcache();

struct Cache {
    std::map<std::string, OwnerAndReason> owners;
    std::map<std::string, std::string> true_owners;
    bool cache_is_set = false;
    bool truecache_is_set = false;
};
Cache get_cache();

}  // namespace Orvane::AcctUtils::DomainOwner::Tiny
