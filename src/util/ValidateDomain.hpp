// Whether a text is an acceptable domain name or e-mail address.
//
// The tests are pure (apart from the warnings the domain rules write when not
// quiet, and the one host-name look-up of `is_valid_orvane_domain`) and never
// throw for bad input; only the `_or_die` forms throw.
//
//   auto v = Orvane::Validate::Domain::Tiny::validdomainname("example.com");   // v.ok, v.reason
//   if (!Orvane::Validate::Domain::is_valid_orvane_domain(name, &why)) refuse(why);
//   Orvane::Validate::Domain::valid_domainname_for_customer_or_die(name);     // throws
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Orvane::Validate {

// The answer of a test that says why: on success `reason` is a fixed word or
// the name itself (as each test says), on failure a text naming the
// offending name or label.
struct Verdict {
    bool ok = false;
    std::string reason;
    explicit operator bool() const { return ok; }
};

namespace Domain {

namespace Tiny {
// A whole name has at most 254 characters; a label 1 to 63.
inline constexpr size_t MAX_DOMAIN_LENGTH = 254;
inline constexpr size_t MAX_LABEL_LENGTH = 63;
// The success word of domain_meets_basic_requirements.
inline constexpr std::string_view BASIC_OK = "ok";

// In order, the first failure wins: no name; a dotted address (an address is
// not a domain); over 254 characters; no lower-case top label after a final
// dot (plain letters and digits, or an "xn--" label); no dot at all.
Verdict domain_meets_basic_requirements(std::optional<std::string_view> name, bool quiet = false);

// The basic requirements, then every dot-separated label: 1 to 63 lower-case
// letters, digits and inner hyphens. Success gives the name as the reason.
Verdict validdomainname(std::optional<std::string_view> name, bool quiet = false);
}  // namespace Tiny

// validdomainname of the name, or of what follows a leading "*." label.
Verdict valid_wild_domainname(std::optional<std::string_view> name, bool quiet = false);

// A name without "*" is judged by validdomainname; one whose stars stand
// where is_valid_wildcard_domain allows has them replaced by a label
// character and is judged the same way; any other fails.
Verdict validwildcarddomain(std::optional<std::string_view> name, bool quiet = false);

// Where a star may stand: only as the whole first label followed by a dot,
// or as the whole name. This is a test of star placement, not of validity: a
// text without any "*" passes whatever it holds, so callers judge the name
// with validwildcarddomain (or validdomainname) as well.
bool is_valid_wildcard_domain(std::string_view name);

// A name that only the panel's own servers may use: one of two fixed names,
// or a name at or below one of the maker's own domains.
bool is_orvane_only_domain(std::string_view name);
// One of the fixed names that are always refused.
bool is_disallowed_domain(std::string_view name);
// Ends in a dot and one of the refused endings (.cache, .lock, .invalid, ...).
bool has_disallowed_tld(std::string_view name);

// validdomainname (quiet), then, only when that passed: a refused ending; a
// refused name; a panel-only name on a server that is not the maker's own; a
// name beginning with the panel's reserved service label. Each hit makes the
// verdict false and sets the reason naming the name (a later hit replaces an
// earlier reason). `reason_out`, when given, receives the reason or nullopt
// when the name is acceptable.
bool is_valid_orvane_domain(std::optional<std::string_view> name,
                            std::optional<std::string>* reason_out = nullptr);

// Throw InvalidDomain {domain, reason} when the test fails.
void valid_rfc_domainname_or_die(std::optional<std::string_view> name);
void valid_wild_domainname_or_die(std::optional<std::string_view> name);
void valid_domainname_for_customer_or_die(std::optional<std::string_view> name);

// The fixed lists, each in one place.
const std::vector<std::string>& maker_domains();
const std::vector<std::string>& orvane_only_names();
const std::vector<std::string>& disallowed_names();
// The prefix refused by the last customer-domain test.
inline constexpr std::string_view RESERVED_SERVICE_PREFIX = "orvane.";

}  // namespace Domain

namespace EmailLocalPart {
// Runs of letters, digits and ! # $ - = ? ^ _ { } ~ joined by single dots:
// no plus sign, no leading, trailing or double dot. No length limit here.
bool is_valid(std::optional<std::string_view> local);
// The address split at the first "@" into at most two parts; nothing gives
// an empty list.
std::vector<std::string> get_name_and_domain(std::optional<std::string_view> address);
// One of the 15 reserved local parts ("postmaster", "abuse", ...), in any
// letter case: mail systems treat local parts of these role names without
// regard to case, so "PostMaster" is the same mailbox.
bool is_reserved(std::string_view local);
const std::vector<std::string>& list_reserved_localparts();
}  // namespace EmailLocalPart

namespace EmailOrvane {
// The local part passes EmailLocalPart::is_valid and the domain
// is_domain_valid; false for no address or a missing part.
bool is_valid(std::optional<std::string_view> address);

// The address split at the first "@"; an empty side is nullopt. Nothing
// for no address.
struct NameAndDomain {
    std::optional<std::string> name;
    std::optional<std::string> domain;
};
std::optional<NameAndDomain> get_name_and_domain(std::optional<std::string_view> address);

bool has_email_separator(std::string_view text);

// False for no domain and for a wildcard domain; else letters (either case),
// digits and inner hyphens in dot-separated labels.
bool is_domain_valid(std::optional<std::string_view> domain);
}  // namespace EmailOrvane

}  // namespace Orvane::Validate
