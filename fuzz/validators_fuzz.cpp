// The validators of names and addresses on any text: none may fail other
// than by its answer (or, for the "or die" forms, its own error), and the
// answers must agree with each other where they overlap.
#include "FuzzSupport.hpp"
#include "util/FilesystemNodeName.hpp"
#include "util/ValidateDomain.hpp"
#include "util/ValidateIP.hpp"
#include "util/ValidateUsername.hpp"

// Results cast to void are called just to see that they return; the kept ones are compared by
// require. accepted runs a call and tells whether it ended without a refusal, which turns an
// or-die form into a yes or no.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    namespace V = Orvane::Validate;
    const std::string_view text = text_of(data, size);

    const bool v4 = V::IP::v4::is_valid_ipv4(text);
    const bool v6 = V::IP::is_valid_ipv6(text);
    require(!(v4 && v6), "no text is both an IPv4 and an IPv6 address");
    const auto version = V::IP::ip_version(text);
    // Expects 4, 6 or no value: "::1" gives v4 false and v6 true, so 6 is required. The choice
    // tests v4 first, and the exclusion required above means that this order can't hide a v6
    // answer.
    require(version == (v4 ? std::optional(4) : v6 ? std::optional(6) : std::nullopt), "ip_version agrees");
    require(V::IP::is_valid_ip(text) == (v4 || v6), "is_valid_ip agrees");
    const bool cidr = V::IP::is_valid_ip_cidr_or_prefix(text);
    require(!(v4 || v6) || cidr, "an address is valid as address, block or prefix");
    require(!cidr || V::IP::is_valid_ip_range_cidr_or_prefix(text), "and as a range too");
    (void)V::IP::v4::is_valid_cidr4(text);
    (void)V::IP::is_valid_ipv6_prefix(text);
    const auto normal = V::IP::Expand::normalize_ip(text);
    require(normal.has_value() == (v4 || v6), "an address normalises, nothing else does");
    if (normal) {
        require(V::IP::is_valid_ip(*normal), "a normalised address is valid");
        // Both sides are optionals, so a second pass that gives nothing fails here as well as one
        // that gives other text.
        require(V::IP::Expand::normalize_ip(*normal) == normal, "normalising is idempotent");
    }
    const auto expanded = V::IP::Expand::expand_ip(text);
    require(expanded.has_value() == (v4 || v6), "an address expands, nothing else does");
    // Eight groups of four hex digits make 32, and the seven colons between them 39. The
    // requirement before it has shown that expanded holds a value.
    if (v6) require(expanded->size() == 39, "an expanded IPv6 address has 39 characters");

    (void)V::Domain::Tiny::domain_meets_basic_requirements(text, true);
    const auto valid = V::Domain::Tiny::validdomainname(text, true);
    require(valid.ok || !valid.reason.empty(), "a refused domain says why");
    (void)V::Domain::valid_wild_domainname(text, true);
    (void)V::Domain::validwildcarddomain(text, true);
    (void)V::Domain::is_valid_wildcard_domain(text);
    (void)V::Domain::is_disallowed_domain(text);
    (void)V::Domain::is_orvane_only_domain(text);
    (void)V::Domain::has_disallowed_tld(text);
    std::optional<std::string> why;
    (void)V::Domain::is_valid_orvane_domain(text, &why);
    accepted([&] { V::Domain::valid_rfc_domainname_or_die(text); });
    accepted([&] { V::Domain::valid_wild_domainname_or_die(text); });
    accepted([&] { V::Domain::valid_domainname_for_customer_or_die(text); });
    (void)V::EmailLocalPart::is_valid(text);
    (void)V::EmailLocalPart::get_name_and_domain(text);
    (void)V::EmailOrvane::is_valid(text);
    (void)V::EmailLocalPart::is_reserved(text);
    (void)V::EmailOrvane::get_name_and_domain(text);
    (void)V::EmailOrvane::has_email_separator(text);
    (void)V::EmailOrvane::is_domain_valid(text);
    for (const bool creation : {false, true}) {
        // This valid hides the domain result of the same name. The same flag picks the plain check
        // and its or-die form, so like is compared with like.
        const bool valid = creation ? V::VirtualUsername::is_valid_for_creation(text) : V::VirtualUsername::is_valid(text);
        const bool passed = accepted([&] {
            (void)(creation ? V::VirtualUsername::validate_for_creation_or_die(text)
                            : V::VirtualUsername::validate_or_die(text));
        });
        require(valid == passed, "a virtual user name's check agrees with its or-die form");
        // Just one direction is required: an @ alone doesn't make the text valid.
        require(!valid || text.find('@') != std::string_view::npos, "a virtual user name has an @");
    }

    (void)V::Username::Core::is_valid(text);
    (void)V::Username::Core::is_valid_system_username(text);
    (void)V::Username::Core::normalize(text);
    (void)V::Username::Core::scrub(text);
    (void)V::Username::Core::reserved_username_check(text);
    (void)V::Username::is_strictly_valid(text);
    // Both calls get the same text, so an error from the one must go with false from the other.
    require(accepted([&] { (void)V::Username::validate_or_die(text); }) == V::Username::Core::is_valid(text),
            "validate_or_die agrees with is_valid");

    const bool node = V::FilesystemNodeName::is_valid(text);
    require(!node || text.find('/') == std::string_view::npos, "a node name holds no slash");
    // The view carries its length, so a NUL inside the input is searched for like any other byte
    // and doesn't end the text.
    require(!node || text.find('\0') == std::string_view::npos, "a node name holds no NUL byte");
    require(accepted([&] { V::FilesystemNodeName::validate_or_die(text); }) == node, "validate_or_die agrees");
    return 0;
}
