#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/Child.hpp"
#include "HttpTestSupport.hpp"
#include "config/ConfigFiles.hpp"
#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "net/DomainTLS.hpp"
#include "net/PEM.hpp"
#include "net/SSLDomain.hpp"
#include "process/SafeRun.hpp"

namespace TLS = Orvane::Domain::TLS;
namespace SD = Orvane::SSL::Domain;
using Orvane::SSL::Objects::Certificate::File;
namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) { return OrvaneTest::slurp(path); }

// Certificates made once per program: CA-signed, self-signed, expired, and
// one covering a wildcard.
struct Certs {
    OrvaneTest::TempDir tmp;
    HttpTest::Pki pki{tmp.path()};
    Certs() {
        pki.issue("good", "example.com", {"example.com", "www.example.com"});
        pki.issue("wild", "*.example.com", {"*.example.com"});
        pki.issue("other", "other.test", {"other.test"});
        pki.self_signed("self", "self.example");
        pki.issue_dated("old", "old.example", "20200101000000Z", "20200201000000Z");
    }
    std::string crt(const std::string& n) const { return slurp(pki.file(n + ".crt")); }
    std::string key(const std::string& n) const { return slurp(pki.file(n + ".key")); }
    std::string path(const std::string& n) const { return pki.file(n + ".crt"); }
};

Certs& certs() {
    static Certs c;
    return c;
}

// A test root with the TLS store and the service directory.
struct Store {
    OrvaneTest::TempDir tmp;
    Orvane::Paths::ScopedTestRoot root{tmp.path()};
    void put(const std::string& domain, const std::string& combined, const std::string& certificates) {
        fs::create_directories(TLS::BASE_PATH() + "/" + domain);
        HttpTest::write_file(TLS::get_tls_path(domain), combined);
        HttpTest::write_file(TLS::get_certificates_path(domain), certificates);
    }
    void pending_delete(const std::string& domain) {
        fs::create_directories(TLS::BASE_PATH() + "/" + TLS::PENDING_DELETE_DIR);
        HttpTest::write_file(TLS::BASE_PATH() + "/" + TLS::PENDING_DELETE_DIR + "/" + domain, "");
    }
    void service_file(const std::string& service, const std::string& name, const std::string& text) {
        const std::string dir = Orvane::ConfigFiles::service_certs_dir() + "/" + service;
        fs::create_directories(dir);
        HttpTest::write_file(dir + "/" + name, text);
    }
};

// notAfter as the openssl tool reports it, and whether issuer and subject agree.
struct ToolFacts {
    std::time_t not_after = 0;
    bool self_issued = false;
};
ToolFacts openssl_facts(const std::string& path) {
    auto out = Orvane::SafeRun::Simple::saferun(
        {"/usr/bin/openssl", "x509", "-in", path, "-noout", "-dates", "-issuer", "-subject"});
    ToolFacts f;
    if (!out) return f;
    std::string issuer, subject;
    size_t pos = 0;
    while (pos < out->size()) {
        size_t nl = out->find('\n', pos);
        std::string line = out->substr(pos, nl - pos);
        pos = nl == std::string::npos ? out->size() : nl + 1;
        if (line.starts_with("notAfter=")) {
            struct tm tm {};
            strptime(line.c_str() + 9, "%b %d %H:%M:%S %Y GMT", &tm);
            f.not_after = timegm(&tm);
        } else if (line.starts_with("issuer=")) {
            issuer = line.substr(7);
        } else if (line.starts_with("subject=")) {
            subject = line.substr(8);
        }
    }
    f.self_issued = !issuer.empty() && issuer == subject;
    return f;
}

}  // namespace

TEST(PEM, BundlesSplitIntoBlocksAtLineEndsBetweenThemAlsoWithCRLF) {
    const std::string a = "-----BEGIN PRIVATE KEY-----\nAAAA\nBBBB\n-----END PRIVATE KEY-----";
    const std::string b = "-----BEGIN CERTIFICATE-----\nCCCC\n-----END CERTIFICATE-----";
    EXPECT_EQ(Orvane::PEM::split(a + "\n\n" + b), (std::vector<std::string>{a, b}));
    EXPECT_EQ(Orvane::PEM::split(a + "\n" + b + "\n"), (std::vector<std::string>{a, b + "\n"}));
    std::string crlf_a = "-----BEGIN PRIVATE KEY-----\r\nAAAA\r\n-----END PRIVATE KEY-----";
    std::string crlf_b = "-----BEGIN CERTIFICATE-----\r\nCCCC\r\n-----END CERTIFICATE-----";
    auto blocks = Orvane::PEM::split(crlf_a + "\r\n\r\n" + crlf_b);
    EXPECT_EQ(blocks, (std::vector<std::string>{crlf_a, crlf_b}));
    EXPECT_EQ(Orvane::PEM::strip_pem_formatting(crlf_a), "AAAA");
    EXPECT_EQ(Orvane::PEM::strip_pem_formatting(a), "AAAABBBB");
    EXPECT_EQ(Orvane::PEM::strip_pem_formatting("no pem here"), std::nullopt);
    EXPECT_EQ(Orvane::PEM::label(b), "CERTIFICATE");
    EXPECT_TRUE(Orvane::PEM::is_private_key(crlf_a));
    EXPECT_FALSE(Orvane::PEM::is_private_key(b));
}

TEST(DomainTLS, EntriesPendingDeletionHaveNoTlsButStillRead) {
    Store s;
    EXPECT_TRUE(TLS::get_tls_domains().empty());  // no store at all
    s.put("a.example", "K\n-\n-C", "-C");
    s.put("b.example", "-KEY-\n\n-CERT-", "-CERT-");
    s.pending_delete("b.example");
    EXPECT_TRUE(TLS::has_tls("a.example"));
    EXPECT_FALSE(TLS::has_tls("b.example"));
    EXPECT_FALSE(TLS::has_tls("c.example"));
    EXPECT_EQ(TLS::get_tls_domains(), (std::vector<std::string>{"a.example"}));
    EXPECT_EQ(TLS::get_tls("b.example"), (std::vector<std::string>{"-KEY-", "-CERT-"}));
    EXPECT_TRUE(TLS::get_tls("c.example").empty());
    EXPECT_EQ(TLS::get_mtime_path(), TLS::BASE_PATH());
}

TEST(DomainTLS, EntryNamesThatAreNotOneFileNameAreRefused) {
    Store s;
    for (const std::string& bad : std::vector<std::string>{"a/b", "..", ".", "...", ".hidden", std::string("a\0b", 3)})
        EXPECT_THROW(TLS::get_tls_path(bad), Orvane::Exception::InvalidParameter) << bad;
    try {
        TLS::has_tls("");
        ADD_FAILURE() << "an empty name was taken";
    } catch (const Orvane::Exception& e) {
        EXPECT_EQ(e.to_en_string_no_id(), "The domain entry name is empty (programming error).");
        EXPECT_TRUE(e.has_trace());
    }
}

TEST(CertificateFile, ExpiryAndSelfSignedFlagsAgreeWithTheOpensslTool) {
    auto& c = certs();
    for (const char* name : {"good", "self", "old", "wild"}) {
        auto f = File::load(c.path(name));
        ASSERT_TRUE(f) << name;
        auto tool = openssl_facts(c.path(name));
        EXPECT_EQ(f->not_after(), tool.not_after) << name;
        EXPECT_EQ(f->is_self_signed(), tool.self_issued) << name;
    }
    EXPECT_EQ(File::load(c.path("good"))->domains(), (std::vector<std::string>{"example.com", "www.example.com"}));
    EXPECT_EQ(File::load(c.path("self"))->domains(), (std::vector<std::string>{"self.example"}));
    EXPECT_EQ(File::load(c.path("good")), File::load(c.path("good")));  // parsed once per path
    EXPECT_EQ(File::load(c.path("missing")), nullptr);
}

TEST(CertificateAssets, KeyAndCertificateAreFoundByLabelAndMatchedByKey) {
    auto& c = certs();
    Store s;
    // CA first, then the key, then the certificate: order does not decide.
    s.put("example.com", c.crt("other") + "\n" + c.key("good") + "\n" + c.crt("good"), c.crt("good"));
    auto a = SD::get_certificate_assets_for_service("web", "example.com");
    EXPECT_EQ(a.key, c.key("good").substr(0, c.key("good").size() - 1));
    EXPECT_EQ(a.crt, c.crt("good"));
    EXPECT_EQ(a.cab, c.crt("other").substr(0, c.crt("other").size() - 1));

    // A key that belongs to no certificate of the entry: the service's files.
    s.put("mismatch.example", c.key("good") + "\n" + c.crt("other"), c.crt("other"));
    s.service_file("web", "service.key", c.key("self"));
    s.service_file("web", "service.crt", c.crt("self"));
    auto fallback = SD::get_certificate_assets_for_service("web", "mismatch.example");
    EXPECT_EQ(fallback.crt, c.crt("self"));

    s.put("lonely.example", c.key("good") + "\n" + c.crt("other"), c.crt("other"));
    try {
        SD::get_certificate_assets_for_service("imap", "lonely.example");
        ADD_FAILURE() << "a mismatched pair was used";
    } catch (const Orvane::Exception& e) {
        EXPECT_EQ(e.to_en_string_no_id(),
                  "Neither the domain “lonely.example” nor the service “imap” has a private key with its certificate.");
    }
    EXPECT_THROW(SD::get_certificate_assets_for_service(std::nullopt, "x.example"), Orvane::Exception::MissingParameter);
    EXPECT_THROW(SD::get_certificate_assets_for_service("web", std::nullopt), Orvane::Exception::MissingParameter);
}

TEST(ServiceCertificateInfo, FilesAreReadMissingOnesAsEmptyAndBadNamesRefused) {
    Store s;
    s.service_file("mail", "verified", "1\n");
    s.service_file("mail", "expiry", "1900000000 extra\n");
    s.service_file("mail", "domains", "Mail.Example.com\r\n*.example.com\n\n");
    auto r = SD::load_service_certificate_info("mail");
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.info.is_self_signed);
    EXPECT_EQ(r.info.not_after, 1900000000);
    EXPECT_EQ(r.info.domains, (std::vector<std::string>{"mail.example.com", "*.example.com"}));

    auto empty = SD::load_service_certificate_info("ftp");
    ASSERT_TRUE(empty.ok);
    EXPECT_TRUE(empty.info.is_self_signed);
    EXPECT_TRUE(empty.info.domains.empty());
    EXPECT_FALSE(empty.info.not_after);

    for (const std::string& bad : std::vector<std::string>{"", "a/b", "..", ".", std::string("x\0y", 3), "../../etc"}) {
        auto refused = SD::load_service_certificate_info(bad);
        EXPECT_FALSE(refused.ok) << bad;
        EXPECT_TRUE(refused.message.find("is not valid") != std::string::npos) << refused.message;
    }
}

TEST(SSLDomain, ObjectsBecomeDomainsAtTheLastAtSign) {
    auto& facts = SD::domain_facts();
    auto saved = facts.user_primary_domain;
    facts.user_primary_domain = [](const std::string& u) -> std::optional<std::string> {
        if (u == "bob") return "Bob.Example";
        return std::nullopt;
    };
    struct Case {
        const char* object;
        const char* domain;
    } cases[] = {{"user@Example.COM", "example.com"},
                 {"\"a@b\"@mail.example.org", "mail.example.org"},
                 {"bob", "bob.example"},
                 {"nobody", "nobody"},
                 {"Example.Net", "example.net"}};
    for (const auto& c : cases) EXPECT_EQ(SD::get_domain_from_object(c.object), c.domain) << c.object;
    facts.user_primary_domain = saved;
}

TEST(SSLDomain, BestNamesFollowTheCertificateAndItsValidity) {
    auto& c = certs();
    Store s;
    auto& facts = SD::domain_facts();
    auto saved = facts;
    facts.hostname = [] { return std::optional<std::string>("host.server.test"); };
    facts.mail_subdomain_exists = [](const std::string& n) { return n == "mail.example.com"; };
    const std::time_t future = std::time(nullptr) + 86400;
    s.service_file("mail", "verified", "1\n");
    s.service_file("mail", "expiry", std::to_string(future) + "\n");
    s.service_file("mail", "domains", "*.example.com\n");

    auto mail = SD::get_best_ssldomain_for_object("user@example.com", {.service = "mail", .add_mail_subdomain = true});
    EXPECT_EQ(mail.ssldomain, "mail.example.com");
    EXPECT_TRUE(mail.is_wild_card_match);
    EXPECT_TRUE(mail.ssldomain_matches_cert);
    EXPECT_EQ(mail.cert_match_method, "mail_wildcard");
    EXPECT_EQ(mail.is_self_signed, SD::SIGNED_WITH_MATCHING_DOMAIN);
    EXPECT_TRUE(mail.is_currently_valid);

    auto uncovered = SD::get_best_ssldomain_for_object("other.test", {.service = "mail"});
    EXPECT_EQ(uncovered.ssldomain, "other.test");
    EXPECT_EQ(uncovered.is_self_signed, SD::SIGNED_WITHOUT_MATCHING_DOMAIN);
    EXPECT_FALSE(uncovered.is_currently_valid);

    // An expired authority-issued certificate in the store: the name comes
    // from it, but it is not valid (the service's files then speak).
    s.put("old.example", c.key("old") + "\n" + c.crt("old"), c.crt("old"));
    s.service_file("web", "domains", "old.example\n");
    s.service_file("web", "verified", "1\n");
    s.service_file("web", "expiry", "1580515200\n");
    auto old = SD::get_best_ssldomain_for_object("old.example", {.service = "web"});
    EXPECT_EQ(old.ssldomain, "old.example");
    EXPECT_TRUE(old.ssldomain_matches_cert);
    EXPECT_FALSE(old.is_currently_valid);

    // A valid one in the store is taken over the service's files.
    s.put("example.com", c.key("good") + "\n" + c.crt("good"), c.crt("good"));
    auto good = SD::get_best_ssldomain_for_object("example.com", {.service = "web"});
    EXPECT_EQ(good.ssldomain, "example.com");
    EXPECT_EQ(good.cert_match_method, "exact");
    EXPECT_EQ(good.cert_valid_not_after, File::load(c.path("good"))->not_after());
    EXPECT_TRUE(good.is_currently_valid);

    // A self-signed service certificate that matches: flag 1, not valid.
    s.service_file("ftp", "domains", "self.example\n");
    s.service_file("ftp", "expiry", std::to_string(future) + "\n");
    auto self = SD::get_best_ssldomain_for_object("self.example", {.service = "ftp"});
    EXPECT_EQ(self.is_self_signed, SD::SELF_SIGNED);
    EXPECT_TRUE(self.ssldomain_matches_cert);
    EXPECT_FALSE(self.is_currently_valid);
    facts = saved;
}
