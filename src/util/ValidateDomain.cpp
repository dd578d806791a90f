#include "util/ValidateDomain.hpp"

#include <algorithm>

#include "accounts/WildcardDomain.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "util/StringFunc.hpp"
#include "os/Hostname.hpp"
#include "util/ValidateIP.hpp"

namespace Orvane::Validate {

namespace {

Verdict fail(std::string reason, bool quiet) {
    if (!quiet) Orvane::Debug::log_warn(reason);
    return {false, std::move(reason)};
}

// Every dotted IPv4 address holds a digit and nothing but hex digits, dots
// and colons; only such texts are worth the address test.
bool could_be_an_address(std::string_view name) {
    const bool has_digit = std::any_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!has_digit) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
    });
}

bool ends_with_suffix(std::string_view name, std::string_view domain) {
    if (name == domain) return true;
    return name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.';
}

}  // namespace

namespace Domain {

namespace Tiny {

Verdict domain_meets_basic_requirements(std::optional<std::string_view> name, bool quiet) {
    if (!name) return fail("No domain name was given.", quiet);
    const std::string n(*name);
    if (could_be_an_address(n) && Orvane::Validate::IP::is_valid_ip(n))
        return fail("“" + n + "” is an IP address, not a domain name.", quiet);
    if (n.size() > MAX_DOMAIN_LENGTH)
        return fail("The domain name “" + n.substr(0, 64) + "…” is longer than " +
                        std::to_string(MAX_DOMAIN_LENGTH) + " characters.",
                    quiet);
    // \z rather than $: a name with a trailing newline is not a domain name.
    static const Orvane::Regex kTop(R"([.][a-z0-9]+\z)");
    static const Orvane::Regex kIdnTop(R"([.]xn--[a-z0-9-]+\z)");
    if (!kTop.matches(n) && !kIdnTop.matches(n))
        return fail("The domain name “" + n + "” does not end in a valid top-level label.", quiet);
    if (n.find('.') == std::string::npos)
        return fail("The domain name “" + n + "” has only one label.", quiet);
    return {true, std::string(BASIC_OK)};
}

Verdict validdomainname(std::optional<std::string_view> name, bool quiet) {
    Verdict basic = domain_meets_basic_requirements(name, quiet);
    if (!basic.ok) return basic;
    static const Orvane::Regex kLabel(R"(\A[a-z0-9][a-z0-9-]*[a-z0-9]\z)");
    static const Orvane::Regex kShortLabel(R"(\A[a-z0-9]\z)");
    for (const std::string& label : Orvane::Text::split(*name, '.')) {
        const bool sized = !label.empty() && label.size() <= MAX_LABEL_LENGTH;
        if (!sized || !(kLabel.matches(label) || kShortLabel.matches(label)))
            return fail("The label “" + label + "” of the domain name “" + std::string(*name) + "” is not valid.",
                        quiet);
    }
    return {true, std::string(*name)};
}

}  // namespace Tiny

Verdict valid_wild_domainname(std::optional<std::string_view> name, bool quiet) {
    if (name && name->starts_with("*.")) return Tiny::validdomainname(name->substr(2), quiet);
    return Tiny::validdomainname(name, quiet);
}

// The character that stands in for a star while the rest of a wildcard name
// is judged: any character valid in a label.
static constexpr char kStarStandIn = 'x';

Verdict validwildcarddomain(std::optional<std::string_view> name, bool quiet) {
    if (!name || name->find('*') == std::string_view::npos) return Tiny::validdomainname(name, quiet);
    if (!is_valid_wildcard_domain(*name))
        return fail("The wildcard domain “" + std::string(*name) + "” has a “*” where none may stand.", quiet);
    std::string replaced(*name);
    std::replace(replaced.begin(), replaced.end(), '*', kStarStandIn);
    Verdict v = Tiny::validdomainname(replaced, quiet);
    if (v.ok) v.reason = std::string(*name);
    return v;
}

bool is_valid_wildcard_domain(std::string_view name) {
    static const Orvane::Regex kStarAfterFirst(R"(.\*)", Orvane::Regex::DotAll);
    static const Orvane::Regex kStarBeforeNonDot(R"(\*[^\.])");
    return !kStarAfterFirst.matches(name) && !kStarBeforeNonDot.matches(name);
}

const std::vector<std::string>& maker_domains() {
    static const std::vector<std::string> list{"orvane.com", "orvane.net"};
    return list;
}

const std::vector<std::string>& orvane_only_names() {
    static const std::vector<std::string> list{"orvanehosting.net", "orvaneservers.net"};
    return list;
}

const std::vector<std::string>& disallowed_names() {
    static const std::vector<std::string> list{"localhost.localdomain", "localdomain.localdomain", "example.invalid.com"};
    return list;
}

bool is_orvane_only_domain(std::string_view name) {
    const auto& fixed = orvane_only_names();
    if (std::find(fixed.begin(), fixed.end(), name) != fixed.end()) return true;
    const auto& makers = maker_domains();
    return std::any_of(makers.begin(), makers.end(), [&](const std::string& d) { return ends_with_suffix(name, d); });
}

bool is_disallowed_domain(std::string_view name) {
    const auto& list = disallowed_names();
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool has_disallowed_tld(std::string_view name) {
    static const Orvane::Regex kEnding(R"(\.(?:bkup2?|cache|json|lock|mbox|offset|stor|yaml|invalid|localhost)\z)");
    return kEnding.matches(name);
}

namespace {
bool server_is_the_makers_own() {
    const std::optional<std::string> host = Orvane::Sys::Hostname::gethostname();
    if (!host || host->ends_with(".")) return false;
    const auto& makers = maker_domains();
    return std::any_of(makers.begin(), makers.end(),
                       [&](const std::string& d) { return host->size() > d.size() && ends_with_suffix(*host, d); });
}
}  // namespace

bool is_valid_orvane_domain(std::optional<std::string_view> name, std::optional<std::string>* reason_out) {
    Verdict v = Tiny::validdomainname(name, true);
    std::optional<std::string> reason;
    bool ok = v.ok;
    if (!v.ok) reason = v.reason;
    if (v.ok) {
        const std::string n(*name);
        if (has_disallowed_tld(n)) {
            ok = false;
            reason = "The domain name “" + n + "” ends in a reserved name.";
        }
        if (is_disallowed_domain(n)) {
            ok = false;
            reason = "The domain name “" + n + "” may not be used.";
        }
        if (is_orvane_only_domain(n) && !server_is_the_makers_own()) {
            ok = false;
            reason = "The domain name “" + n + "” is reserved for the panel's own servers.";
        }
        if (n.starts_with(RESERVED_SERVICE_PREFIX)) {
            ok = false;
            reason = "The domain name “" + n + "” begins with a label that the panel reserves for its services.";
        }
    }
    if (reason_out) *reason_out = ok ? std::nullopt : reason;
    return ok;
}

namespace {
[[noreturn]] void throw_invalid(std::optional<std::string_view> name, const std::string& reason) {
    Orvane::throw_exception("InvalidDomain",
                            {{"domain", name ? Json(std::string(*name)) : Json()}, {"reason", reason}});
}
}  // namespace

void valid_rfc_domainname_or_die(std::optional<std::string_view> name) {
    Verdict v = Tiny::validdomainname(name, true);
    if (!v.ok) throw_invalid(name, v.reason);
}

void valid_wild_domainname_or_die(std::optional<std::string_view> name) {
    Verdict v = valid_wild_domainname(name, true);
    if (!v.ok) throw_invalid(name, v.reason);
}

void valid_domainname_for_customer_or_die(std::optional<std::string_view> name) {
    std::optional<std::string> reason;
    if (!is_valid_orvane_domain(name, &reason)) throw_invalid(name, reason.value_or(""));
}

}  // namespace Domain

namespace EmailLocalPart {

bool is_valid(std::optional<std::string_view> local) {
    if (!local) return false;
    static const Orvane::Regex kLocal(R"(\A[a-zA-Z0-9!#\$\-=?^_{}~]+(?:\.[a-zA-Z0-9!#\$\-=?^_{}~]+)*\z)");
    return kLocal.matches(*local);
}

std::vector<std::string> get_name_and_domain(std::optional<std::string_view> address) {
    if (!address) return {};
    const size_t at = address->find('@');
    if (at == std::string_view::npos) return {std::string(*address)};
    return {std::string(address->substr(0, at)), std::string(address->substr(at + 1))};
}

const std::vector<std::string>& list_reserved_localparts() {
    static const std::vector<std::string> list{
        "abuse",  "admin", "administrator", "daemon", "hostmaster", "mailer-daemon", "news", "nobody",
        "noc",    "postmaster", "root", "security", "uucp", "webmaster", "www",
    };
    return list;
}

bool is_reserved(std::string_view local) {
    const std::string lower = Orvane::StringFunc::Case::ToLower(local);
    const auto& list = list_reserved_localparts();
    return std::find(list.begin(), list.end(), lower) != list.end();
}

}  // namespace EmailLocalPart

namespace EmailOrvane {

std::optional<NameAndDomain> get_name_and_domain(std::optional<std::string_view> address) {
    if (!address) return std::nullopt;
    NameAndDomain out;
    const size_t at = address->find('@');
    const std::string_view name = at == std::string_view::npos ? *address : address->substr(0, at);
    if (!name.empty()) out.name = std::string(name);
    if (at != std::string_view::npos && at + 1 < address->size()) out.domain = std::string(address->substr(at + 1));
    return out;
}

bool has_email_separator(std::string_view text) { return text.find('@') != std::string_view::npos; }

bool is_domain_valid(std::optional<std::string_view> domain) {
    if (!domain) return false;
    if (Orvane::WildcardDomain::is_wildcard_domain(*domain)) return false;
    static const Orvane::Regex kDomain(
        R"(\A[\da-zA-Z](?:[-\da-zA-Z]*[\da-zA-Z])?(?:\.[\da-zA-Z](?:[-\da-zA-Z]*[\da-zA-Z])?)*\z)");
    return kDomain.matches(*domain);
}

bool is_valid(std::optional<std::string_view> address) {
    const std::optional<NameAndDomain> parts = get_name_and_domain(address);
    if (!parts || !parts->name || !parts->domain) return false;
    return EmailLocalPart::is_valid(*parts->name) && is_domain_valid(*parts->domain);
}

}  // namespace EmailOrvane

}  // namespace Orvane::Validate
