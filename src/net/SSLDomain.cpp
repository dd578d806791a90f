// Contents:
//   1. Certificate files (OpenSSL), cached per path
//   2. Service certificate information and assets
//   3. Objects to domains, and the best name for an object
#include "net/SSLDomain.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "accounts/DomainLocal.hpp"
#include "accounts/DomainOwner.hpp"
#include "config/ConfigFiles.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "files/LoadFile.hpp"
#include "net/DomainTLS.hpp"
#include "net/PEM.hpp"
#include "os/Hostname.hpp"

namespace Orvane::SSL {

namespace {

// Changes only the bytes A to Z, whatever the locale, so UTF-8 bytes pass through untouched. Name
// comparisons below are plain string equality and depend on both sides having gone through here.
std::string lowercase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Deleters for unique_ptr, so that the OpenSSL objects below are released on every return path,
// early ones included.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The memory BIO reads straight from pem's buffer without copying it, so pem has to outlive the
// BIO, as it does within this call. The PEM reader skips text and blocks of other kinds before the
// first certificate, and gives null when it finds none it can decode.
X509Ptr read_cert(const std::string& pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Takes any key type OpenSSL can decode, and gives null when the block can't be read, which
// pair_from_blocks treats as having no pair.
PkeyPtr read_key(const std::string& pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The null test has to come first, since ASN1_TIME_to_tm fills in the current time for a null
// argument. Certificate times are UTC, hence timegm; mktime would shift the result by the local
// zone's offset.
std::optional<std::time_t> asn1_time(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    return timegm(&tm);
}

}  // namespace

// ======== 1. Certificate files ========

namespace Objects::Certificate {

std::vector<std::string> dns_names(X509* cert) {
    // ASN.1 strings carry their length and need not end in NUL, so the text is built from pointer
    // and length.
    auto text = [](const ASN1_STRING* s) {
        return lowercase(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                     static_cast<size_t>(ASN1_STRING_length(s))));
    };
    std::vector<std::string> names;
    // Decodes the extension into a newly allocated list that this function owns, or null when the
    // certificate has no such extension. The names are copied out before the list is freed.
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (sans) {
        for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
            const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
            if (gn->type == GEN_DNS) names.push_back(text(gn->d.dNSName));
        }
        GENERAL_NAMES_free(sans);
    }
    // Decided by the DNS names collected, not by the presence of the extension: a certificate
    // whose alternative names are all IP addresses also falls back to its common name.
    if (names.empty()) {
        X509_NAME* subject = X509_get_subject_name(cert);
        // Starting from -1 searches from the first entry. The entry and its data still belong to
        // the certificate, so nothing is freed here.
        int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        if (idx >= 0) names.push_back(text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx))));
    }
    return names;
}

// Copies every fact out of the X509 object, which is freed on return, so a File holds no OpenSSL
// state. The argument 1 to X509_self_signed asks for the signature to be verified as well, not
// just for issuer and subject to be compared.
std::shared_ptr<const File> File::parse(const std::string& pem) {
    X509Ptr x = read_cert(pem);
    if (!x) return nullptr;
    auto f = std::make_shared<File>();
    f->self_signed_ = X509_self_signed(x.get(), 1) == 1;
    f->not_after_ = asn1_time(X509_get0_notAfter(x.get()));
    f->not_before_ = asn1_time(X509_get0_notBefore(x.get()));
    f->domains_ = dns_names(x.get());
    return f;
}

std::shared_ptr<const File> File::load(const std::string& path) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const File>> cache;
    // Held across the file read and the parse as well as the lookup, so two threads asking for the
    // same path can't both parse it. Loads of different paths wait for each other too.
    std::lock_guard lock(mutex);
    if (auto it = cache.find(path); it != cache.end()) return it->second;
    auto text = LoadFile::load_nofollow_if_exists(path);
    auto f = text ? parse(*text) : nullptr;
    // A null result is stored like any other, so a path that failed once keeps answering nullptr
    // for the life of the process. Callers share the one const object.
    cache[path] = f;
    return f;
}

}  // namespace Objects::Certificate

// ======== 2. Service certificates ========

namespace Domain {

// One mutable set for the whole process, built on first use. Assigning to a member through the
// reference changes the answers for all later calls; nothing here locks, so replace members before
// other threads use them.
DomainFacts& domain_facts() {
    static DomainFacts facts{
        .user_primary_domain = [](const std::string& user) { return Orvane::AcctUtils::Domain::getdomain(user); },
        .domain_has_owner =
            [](const std::string& domain) { return Orvane::AcctUtils::DomainOwner::Tiny::domain_has_owner(domain); },
        .domain_or_ip_is_on_local_server =
            [](const std::string& name) { return Orvane::Domain::Local::domain_or_ip_is_on_local_server(name); },
        // Asked with the mail subdomain's name; the account layer answers for
        // the domain it belongs to.
        .mail_subdomain_exists =
            [](const std::string& mail_subdomain) {
                // Removes the label that mail_of adds: "mail.example.com" asks about
                // "example.com". A name without the prefix is passed on as it is.
                const std::string prefix = std::string(MAIL_LABEL) + ".";
                const std::string domain =
                    mail_subdomain.starts_with(prefix) ? mail_subdomain.substr(prefix.size()) : mail_subdomain;
                return Orvane::Domain::Mail::mail_subdomain_exists(domain);
            },
        .hostname = [] { return Hostname::gethostname(); },
    };
    return facts;
}

namespace {

// The name becomes a single path component. A slash would reach into another directory, "." and
// ".." name the directory itself and its parent, and a NUL would end the path early in C calls.
bool bad_service_name(const std::string& s) {
    return s.empty() || s.find('/') != std::string::npos || s.find('\0') != std::string::npos ||
           std::all_of(s.begin(), s.end(), [](char c) { return c == '.'; });
}

std::string read_or_empty(const std::string& path) { return LoadFile::load_nofollow_if_exists(path).value_or(""); }

}  // namespace

// Throws for a bad name, whereas load_service_certificate_info reports one in its result; that
// function therefore makes the same check before calling this one.
std::string service_certificate_dir(const std::string& service) {
    if (bad_service_name(service))
        throw_exception("InvalidParameter", Json{{"name", "service"}, {"value", service.substr(0, 100)}});
    return ConfigFiles::service_certs_dir() + "/" + service;
}

ServiceInfoResult load_service_certificate_info(const std::string& service) {
    ServiceInfoResult r;
    if (bad_service_name(service)) {
        r.message = "The service name “" + service.substr(0, 100) + "” is not valid.";
        return r;
    }
    const std::string dir = service_certificate_dir(service);
    const std::string verified = read_or_empty(dir + "/verified");
    // A missing or empty file holds no 1, so without evidence of verification the certificate
    // counts as self-signed.
    r.info.is_self_signed = verified.find('1') == std::string::npos;
    const std::string expiry = read_or_empty(dir + "/expiry");
    size_t digits = expiry.find_first_of("0123456789");
    if (digits != std::string::npos) {
        // Takes the first run of digits: "expiry 1700000000\n" gives 1700000000. When the digits
        // reach the end of the text, end is npos and the oversized count is cut to the string's
        // length by substr.
        size_t end = expiry.find_first_not_of("0123456789", digits);
        // stoll throws when the number doesn't fit a long long; not_after then stays empty and the
        // rest of the information is still returned.
        try {
            r.info.not_after = static_cast<std::time_t>(std::stoll(expiry.substr(digits, end - digits)));
        } catch (const std::exception&) {
        }
    }
    const std::string domains = read_or_empty(dir + "/domains");
    size_t pos = 0;
    // The last line needs no newline. For "A.com\r\nb.com" the first newline is at 6, so pos moves
    // to 7; the second search finds none and pos becomes 12, the size, which ends the loop. The
    // names stored are "a.com" and "b.com".
    while (pos < domains.size()) {
        size_t nl = domains.find('\n', pos);
        std::string line = domains.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? domains.size() : nl + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) r.info.domains.push_back(lowercase(line));
    }
    // Only a bad name leaves ok false. A directory without any of the files still succeeds, giving
    // a self-signed certificate with no names and no expiry.
    r.ok = true;
    return r;
}

namespace {

// The key and its certificate among PEM blocks, the other certificates
// joined as the CA bundle; nullopt when there is no matching pair.
std::optional<CertificateAssets> pair_from_blocks(const std::vector<std::string>& blocks) {
    // Points into blocks, as do the entries of cas, so the vector must stay unchanged until the
    // result is built. The first private key found is the one used.
    const std::string* key_pem = nullptr;
    for (const auto& b : blocks)
        if (PEM::is_private_key(b)) {
            key_pem = &b;
            break;
        }
    if (!key_pem) return std::nullopt;
    PkeyPtr key = read_key(*key_pem);
    if (!key) return std::nullopt;
    std::optional<CertificateAssets> out;
    std::vector<const std::string*> cas;
    // The certificate is picked by its public key, not by its position. With the blocks root,
    // leaf, key, intermediate and a key belonging to leaf, crt is leaf and cab is root followed by
    // intermediate.
    for (const auto& b : blocks) {
        if (!PEM::is_certificate(b)) continue;
        X509Ptr x = read_cert(b);
        if (!out && x && X509_check_private_key(x.get(), key.get()) == 1)
            out = CertificateAssets{.crt = b, .key = *key_pem, .cab = ""};
        else
            cas.push_back(&b);
    }
    if (!out) return std::nullopt;
    for (const auto* ca : cas) {
        // Without the line break, one block's END line and the next one's BEGIN line would run
        // together and the bundle could not be parsed.
        if (!out->cab.empty() && out->cab.back() != '\n') out->cab += "\n";
        out->cab += *ca;
    }
    return out;
}

}  // namespace

CertificateAssets get_certificate_assets_for_service(const std::optional<std::string>& service,
                                                     const std::optional<std::string>& domain) {
    if (!service || service->empty()) throw_exception("MissingParameter", Json{{"name", "service"}});
    if (!domain || domain->empty()) throw_exception("MissingParameter", Json{{"name", "domain"}});
    // Key and certificate come from the same source: a domain entry lacking either half is passed
    // over entirely instead of being completed from the service's files.
    if (auto pair = pair_from_blocks(Orvane::Domain::TLS::get_tls(*domain))) return *pair;

    const std::string dir = service_certificate_dir(*service);
    // The three files are pooled before pairing, so a file that holds several blocks works as
    // well, and a missing one merely adds none.
    std::vector<std::string> blocks;
    for (const char* name : {"service.key", "service.crt", "service.cab"})
        for (auto& b : PEM::split(read_or_empty(dir + "/" + name))) blocks.push_back(std::move(b));
    if (auto pair = pair_from_blocks(blocks)) return *pair;
    throw_raw("Orvane::Exception", "Neither the domain “" + *domain + "” nor the service “" + *service +
                                       "” has a private key with its certificate.",
              Json{{"domain", *domain}, {"service", *service}});
}

// ======== 3. Objects and their best names ========

bool wildcard_domains_match(const std::string& wildcard, const std::string& name) {
    // "*.example.com" covers "mail.example.com", whose text after the first dot is "example.com".
    // It covers neither "a.b.example.com", which leaves "b.example.com", nor "example.com", which
    // leaves "com".
    if (!wildcard.starts_with("*.")) return false;
    const std::string base = lowercase(wildcard.substr(2));
    const std::string n = lowercase(name);
    auto dot = n.find('.');
    return dot != std::string::npos && dot > 0 && n.substr(dot + 1) == base;
}

// Needs a second dot, so "example.com" gives an empty list and never "*.com".
std::vector<std::string> to_wildcards(const std::string& name) {
    auto dot = name.find('.');
    if (dot == std::string::npos || dot == 0 || name.find('.', dot + 1) == std::string::npos) return {};
    return {"*" + name.substr(dot)};
}

std::string get_domain_from_object(const std::string& object) {
    // The last "@": a local part may itself hold a quoted "@".
    auto at = object.rfind('@');
    if (at != std::string::npos) return lowercase(object.substr(at + 1));
    // A name without a dot that belongs to no user, or to a user without a primary domain, falls
    // through and is returned itself.
    if (object.find('.') == std::string::npos) {
        if (auto d = domain_facts().user_primary_domain(object)) return lowercase(*d);
    }
    return lowercase(object);
}

namespace {

std::string mail_of(const std::string& domain) { return std::string(MAIL_LABEL) + "." + domain; }
bool is_mail_subdomain(const std::string& domain) { return domain.starts_with(std::string(MAIL_LABEL) + "."); }

// The outcome of one matching rule: the name to present, and in cert_match_method the rule that
// produced it.
struct Match {
    std::string ssldomain;
    bool is_wild_card_match = false;
    bool ssldomain_matches_cert = false;
    std::string cert_match_method;
};

bool owned_or_local(const std::string& bare, const std::string& prefixed) {
    auto& f = domain_facts();
    return f.domain_has_owner(bare) || f.domain_or_ip_is_on_local_server(prefixed);
}

// Tries the rules from the object's own names outward to names that merely belong to this server;
// the first hit wins, so reordering them changes which name is presented. Expects domain in lower
// case, as get_domain_from_object returns it.
std::optional<Match> best_match(const std::string& domain, std::vector<std::string> cert_domains, bool add_mail) {
    for (auto& d : cert_domains) d = lowercase(d);
    std::vector<std::string> tests;
    if (add_mail && !is_mail_subdomain(domain) && domain_facts().mail_subdomain_exists(mail_of(domain)))
        tests.push_back(mail_of(domain));
    tests.push_back(domain);
    // Both tests run for the mail name before the domain is looked at. With an existing mail
    // subdomain and a certificate for "example.com" and "*.example.com", the result is
    // "mail.example.com" by "mail_wildcard", not the exact "example.com".
    for (const auto& t : tests) {
        if (!t.starts_with("*") && std::find(cert_domains.begin(), cert_domains.end(), t) != cert_domains.end())
            return Match{t, false, true, "exact"};
        for (const auto& cd : cert_domains)
            if (wildcard_domains_match(cd, t))
                return Match{t, true, true, is_mail_subdomain(t) ? "mail_wildcard" : "wildcard"};
    }
    const std::string www = std::string(WWW_LABEL) + "." + domain;
    for (const auto& cd : cert_domains)
        if (wildcard_domains_match(cd, www)) return Match{www, true, true, "www_wildcard"};
    // From here on the name presented need not relate to the object: first the server's own host
    // name, then any certificate name that is owned or local.
    if (auto host = domain_facts().hostname()) {
        const std::string h = lowercase(*host);
        for (const auto& cd : cert_domains) {
            if (cd == h) return Match{h, false, true, "hostname"};
            if (wildcard_domains_match(cd, h)) return Match{h, true, true, "hostname_wildcard"};
        }
    }
    // With add_mail, an owned "*.example.org" yields "mail.example.org" and the method
    // "owned_wildcard_mail"; otherwise the www label is used in both.
    const std::string prefix = add_mail ? MAIL_LABEL : WWW_LABEL;
    for (const auto& cd : cert_domains) {
        if (cd.starts_with("*.")) {
            const std::string bare = cd.substr(2);
            const std::string prefixed = prefix + "." + bare;
            if (owned_or_local(bare, prefixed)) return Match{prefixed, true, true, "owned_wildcard_" + prefix};
        } else if (owned_or_local(cd, cd)) {
            return Match{cd, false, true, "owned"};
        }
    }
    return std::nullopt;
}

}  // namespace

BestDomain get_best_ssldomain_for_object(const std::string& object, const BestOptions& options) {
    const std::string domain = get_domain_from_object(object);
    // Keeps an object already under the mail label from becoming "mail.mail.example.com".
    const bool add_mail = options.add_mail_subdomain && !is_mail_subdomain(domain);
    const bool mail_exists = add_mail && domain_facts().mail_subdomain_exists(mail_of(domain));
    BestDomain best;
    std::optional<ServiceCertificateInfo> info;

    if (options.service) {
        // Ordered by preference. For "example.com" with an existing mail subdomain:
        // "*.example.com", "mail.example.com", "example.com".
        std::vector<std::string> candidates;
        if (mail_exists) {
            for (auto& w : to_wildcards(mail_of(domain))) candidates.push_back(w);
            if (mail_of(domain) != domain) candidates.push_back(mail_of(domain));
        }
        candidates.push_back(domain);
        try {
            for (const auto& c : candidates) {
                const std::string path = Orvane::Domain::TLS::get_certificates_path(c);
                // The first candidate with a certificate file settles the search, even if that
                // certificate is then rejected; later candidates aren't examined.
                struct stat st {};
                if (::stat(path.c_str(), &st) != 0) continue;
                best.ssldomain = c.starts_with("*") ? std::string(WWW_LABEL) + c.substr(1) : c;
                auto cert = Objects::Certificate::File::load(path);
                // Only an unexpired certificate that isn't self-signed fills info; otherwise info
                // stays empty and the service's own certificate is consulted next.
                if (cert && !cert->is_self_signed() && cert->not_after() && *cert->not_after() > std::time(nullptr))
                    info = ServiceCertificateInfo{false, cert->domains(), cert->not_after()};
                break;
            }
        } catch (const std::exception& e) {
            Debug::log_warn("The installed certificate of “" + domain + "” could not be read: " + get_string(e));
        }
        if (!info) {
            auto loaded = load_service_certificate_info(*options.service);
            if (loaded.ok) {
                info = loaded.info;
                // With no names recorded, the object's domain stands in, so best_match finds an
                // exact match. A service directory without files is thus reported as SELF_SIGNED
                // for an ordinary domain, not as lacking a matching name.
                if (info->domains.empty()) info->domains = {domain};
            }
        }
    }
    if (info) {
        best.is_self_signed = info->is_self_signed ? SELF_SIGNED : SIGNED_WITH_MATCHING_DOMAIN;
        best.cert_valid_not_after = info->not_after;
        if (auto m = best_match(domain, info->domains, add_mail)) {
            best.ssldomain = m->ssldomain;
            best.is_wild_card_match = m->is_wild_card_match;
            best.ssldomain_matches_cert = m->ssldomain_matches_cert;
            best.cert_match_method = m->cert_match_method;
        }
    }
    // Reached with an empty name when no service was given, or when neither a certificate file nor
    // a matching rule supplied one.
    if (best.ssldomain.empty()) best.ssldomain = mail_exists ? mail_of(domain) : domain;
    // Must follow the matching, because it replaces the status set from the certificate's own
    // flag: without a match, even a self-signed certificate is reported as 2. The validity test
    // below reads this final status.
    if (!best.ssldomain_matches_cert) best.is_self_signed = SIGNED_WITHOUT_MATCHING_DOMAIN;
    best.is_currently_valid = best.is_self_signed == SIGNED_WITH_MATCHING_DOMAIN && best.ssldomain_matches_cert &&
                              best.cert_valid_not_after && *best.cert_valid_not_after > std::time(nullptr);
    return best;
}

// An empty string means the host name is unknown. Mail names aren't requested, so the www label
// applies to owned wildcards. An invalid service name doesn't throw; it just contributes no
// certificate.
std::string get_best_ssldomain_for_service(const std::string& service) {
    auto host = domain_facts().hostname();
    if (!host) return "";
    auto best = get_best_ssldomain_for_object(*host, {.service = service});
    return best.ssldomain.empty() ? *host : best.ssldomain;
}

}  // namespace Domain

}  // namespace Orvane::SSL
