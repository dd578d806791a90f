// The TLS material of the server's services: a certificate file's facts
// (parsed once per path per process), a service's installed certificate
// information, the key, certificate and CA bundle to use for a service and
// domain, and the best host name to present for an object (a domain, an
// e-mail address or a user) given the certificates installed.
//
//   auto best = Orvane::SSL::Domain::get_best_ssldomain_for_object("bob@example.com", {.service = "mail"});
//   best.ssldomain;              // "mail.example.com"
//   best.is_currently_valid;     // authority-issued, matching, not expired
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct x509_st;

namespace Orvane::SSL {

namespace Objects::Certificate {

// The DNS alternative names of a certificate, lower-cased; its common name
// when it has none. The one reading of a certificate's names, for the
// facts below and the HTTP client's peer check alike.
std::vector<std::string> dns_names(x509_st* cert);

class File {
public:
    // The facts of the first certificate in the PEM file at `path`, parsed
    // once per path per process; nullptr when it cannot be read or parsed.
    static std::shared_ptr<const File> load(const std::string& path);
    // The same for PEM text (not cached).
    static std::shared_ptr<const File> parse(const std::string& pem);

    // Issued by itself: its issuer is its subject and its own key signs it.
    bool is_self_signed() const { return self_signed_; }
    std::optional<std::time_t> not_after() const { return not_after_; }
    std::optional<std::time_t> not_before() const { return not_before_; }
    // Its DNS alternative names, lower-cased; the common name when there are none.
    const std::vector<std::string>& domains() const { return domains_; }

private:
    bool self_signed_ = false;
    std::optional<std::time_t> not_after_, not_before_;
    std::vector<std::string> domains_;
};

}  // namespace Objects::Certificate

namespace Domain {

// The self-signed status of a result; the first two are the certificate's
// own flag (issued by an authority 0, self-signed 1).
inline constexpr int SIGNED_WITH_MATCHING_DOMAIN = 0;
inline constexpr int SELF_SIGNED = 1;
inline constexpr int SIGNED_WITHOUT_MATCHING_DOMAIN = 2;

// The label a leading "*" of a store entry becomes, and the prefixes of the
// matching rules.
inline constexpr const char* WWW_LABEL = "www";
inline constexpr const char* MAIL_LABEL = "mail";

// What the server knows of its domains (accounts and local addresses).
struct DomainFacts {
    std::function<std::optional<std::string>(const std::string& user)> user_primary_domain;
    std::function<bool(const std::string& domain)> domain_has_owner;
    std::function<bool(const std::string& name)> domain_or_ip_is_on_local_server;
    std::function<bool(const std::string& mail_subdomain)> mail_subdomain_exists;
    std::function<std::optional<std::string>()> hostname;
};
// The facts in use: the account layer's answers (primary domains, domain
// owners, local names and addresses, mail subdomains) and the system's host
// name. Tests replace them.
DomainFacts& domain_facts();

struct ServiceCertificateInfo {
    bool is_self_signed = true;
    std::vector<std::string> domains;
    std::optional<std::time_t> not_after;
};

struct ServiceInfoResult {
    bool ok = false;
    std::string message;  // when not ok
    ServiceCertificateInfo info;
};

// From the service's certificate directory: "verified" (holds 1 when the
// chain was verified), "expiry" (its first number), "domains" (one per
// line). A missing file reads as empty. An empty service name, or one with
// "/", NUL or only dots, gives (false, message).
ServiceInfoResult load_service_certificate_info(const std::string& service);

// The service certificate directory of a checked service name.
std::string service_certificate_dir(const std::string& service);

struct CertificateAssets {
    std::string crt, key, cab;
};
// From the domain's TLS entry when it holds a private key and a certificate
// that belongs to that key (blocks told apart by their PEM labels, the
// certificate chosen with the key's public half; the other certificates,
// joined, are the CA bundle); otherwise from the service's installed files
// ("service.key", "service.crt", "service.cab" in its directory). Throws
// MissingParameter for a missing option, and an exception naming the domain
// and the service when no usable key and certificate are found.
CertificateAssets get_certificate_assets_for_service(const std::optional<std::string>& service,
                                                     const std::optional<std::string>& domain);

// The domain of an object: after the last "@" of an e-mail address; a user
// name (no dot) becomes the user's primary domain when there is one; else the
// object itself. Lower-cased.
std::string get_domain_from_object(const std::string& object);

struct BestDomain {
    std::string ssldomain;
    int is_self_signed = SELF_SIGNED;
    bool is_wild_card_match = false;
    bool ssldomain_matches_cert = false;
    std::string cert_match_method;
    std::optional<std::time_t> cert_valid_not_after;
    bool is_currently_valid = false;
};

struct BestOptions {
    std::optional<std::string> service;
    bool add_mail_subdomain = false;
};
BestDomain get_best_ssldomain_for_object(const std::string& object, const BestOptions& options = {});
// The best name for the server's host name and `service`, else the host name.
std::string get_best_ssldomain_for_service(const std::string& service);

// A wildcard name "*.b.c" covers exactly one label before "b.c".
bool wildcard_domains_match(const std::string& wildcard, const std::string& name);
// The wildcard names that cover `name` ("*.example.com" for "mail.example.com").
std::vector<std::string> to_wildcards(const std::string& name);

}  // namespace Domain

}  // namespace Orvane::SSL
