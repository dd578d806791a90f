#include "net/HTTPClient.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../support/Child.hpp"
#include "HttpTestSupport.hpp"
#include "config/ConfigFiles.hpp"
#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "core/WriteAll.hpp"

using Orvane::HTTP::Client;
using Orvane::HTTP::RequestArgs;
using Orvane::HTTP::Tiny::Options;
namespace fs = std::filesystem;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The exception a call throws; fails the test when it throws nothing.
template <class Call>
Orvane::Exception::Ptr thrown(Call&& call) {
    try {
        call();
    } catch (const Orvane::Exception& e) {
        return e.clone();
    }
    ADD_FAILURE() << "nothing was thrown";
    return Orvane::Exception::create_raw("Orvane::Exception", "(nothing thrown)");
}

Options tls_options() {
    auto& bed = HttpTest::bed();
    return Options{.timeout = 20, .SSL_ca_file = bed.ca_file(), .resolve = bed.resolve()};
}

}  // namespace

TEST(HTTPClient, AGetOfAStaticFileGivesTheStatusBodyHeadersAndProtocol) {
    auto& bed = HttpTest::bed();
    Client http;
    auto res = http.get(bed.http_url("/small.txt"));
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(res.reason(), "OK");
    EXPECT_TRUE(res.success());
    EXPECT_EQ(res.content(), "small file\n");
    EXPECT_EQ(res.header("Content-Type"), "text/plain");
    EXPECT_EQ(res.header("content-length"), "11");
    EXPECT_EQ(res.protocol(), "HTTP/1.1");
    EXPECT_EQ(res.url(), bed.http_url("/small.txt"));
    EXPECT_TRUE(res.redirects().empty());

    auto head = http.head(bed.http_url("/small.txt"));
    EXPECT_EQ(head.status(), 200);
    EXPECT_EQ(head.content(), "");
}

TEST(HTTPClient, A404IsReturnedByDefaultAndThrowsAfterDieOnHttpError) {
    auto& bed = HttpTest::bed();
    Client http;
    auto res = http.get(bed.http_url("/missing?key=secret"));
    EXPECT_EQ(res.status(), 404);
    EXPECT_FALSE(res.success());

    auto e = thrown([&] { http.die_on_http_error().get(bed.http_url("/missing?key=secret")); });
    EXPECT_EQ(e->type(), "NetworkError");
    EXPECT_EQ(e->get("status"), 404);
    EXPECT_EQ(e->get("reason"), "Not Found");
    EXPECT_EQ(e->get("content_type"), "text/html");
    EXPECT_EQ(e->get("url"), bed.http_url("/missing?redacted"));
    EXPECT_EQ(e->to_en_string_no_id(), "The server answered the HTTP “GET” request to “" +
                                           bed.http_url("/missing?redacted") + "” with the status 404 “Not Found”.");

    EXPECT_EQ(http.return_on_http_error().get(bed.http_url("/missing")).status(), 404);
}

TEST(HTTPClient, ATwoHopRedirectChainKeepsEachHopInOrder) {
    auto& bed = HttpTest::bed();
    Client http;
    auto res = http.get(bed.http_url("/r1"));
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(res.content(), "small file\n");
    EXPECT_EQ(res.url(), bed.http_url("/small.txt"));
    auto hops = res.redirects();
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(hops[0].url(), bed.http_url("/r1"));
    EXPECT_EQ(hops[0].status(), 302);
    EXPECT_EQ(hops[0].header("location"), bed.http_url("/r2"));
    EXPECT_EQ(hops[1].url(), bed.http_url("/r2"));
    EXPECT_EQ(hops[1].reason(), "Moved Temporarily");

    auto json = res.TO_JSON();
    ASSERT_EQ(json["redirects"].size(), 2u);
    EXPECT_EQ(json["redirects"][0]["url"], bed.http_url("/r1"));
    EXPECT_EQ(json["redirects"][1]["url"], bed.http_url("/r2"));
    EXPECT_EQ(json["status"], 200);
    EXPECT_FALSE(json.contains("_ov_redirects"));
}

TEST(HTTPClient, RedirectLoopsAndRedirectsToOtherProtocolsThrow) {
    auto& bed = HttpTest::bed();
    Client http({.max_redirect = 3});
    auto loop = thrown([&] { http.get(bed.http_url("/loop")); });
    EXPECT_EQ(loop->get("error"), "Redirect loop detected (max_redirect: 3)");
    EXPECT_EQ(loop->get("redirects").size(), 4u);

    auto ftp = thrown([&] { http.get(bed.http_url("/to-ftp")); });
    EXPECT_EQ(ftp->get("error"), "Redirect to a URL that is neither http nor https refused");

    // A direct request for another protocol is refused by the transfer itself.
    auto file = thrown([&] { http.get("file:///etc/passwd"); });
    EXPECT_EQ(file->type(), "NetworkError");
}

TEST(HTTPClient, A303TurnsAPostIntoAGetAndDefaultHeadersAreSent) {
    auto& bed = HttpTest::bed();
    Client http;
    EXPECT_EQ(http.set_default_header("X_Test", "one"), 1);
    EXPECT_EQ(http.set_default_header("x-test", "two"), 1);
    EXPECT_EQ(http.options().default_headers.size(), 1u);
    auto res = http.post(bed.http_url("/see-other"), {.content = "a=1"});
    EXPECT_EQ(res.content(), "GET|two||");
    ASSERT_EQ(res.redirects().size(), 1u);
    EXPECT_EQ(res.redirects()[0].status(), 303);

    // A request's own header replaces the default of the same name, any case.
    EXPECT_EQ(http.get(bed.http_url("/echo"), {.headers = {{"X-TEST", "mine"}, {"X-Api-Key", "k"}}}).content(),
              "GET|mine|k|");
    EXPECT_EQ(http.delete_default_header("X-Test"), "two");
    EXPECT_EQ(http.delete_default_header("X-Test"), std::nullopt);
    EXPECT_EQ(http.get(bed.http_url("/echo")).content(), "GET|||");
}

TEST(HTTPClient, CredentialsFollowARedirectOnlyWithinTheSameOrigin) {
    auto& bed = HttpTest::bed();
    Client http(tls_options());
    const RequestArgs args{.headers = {{"Authorization", "Basic c2VjcmV0"}, {"X-Test", "kept"}}};
    EXPECT_EQ(http.get(bed.http_url("/to-echo"), args).content(), "GET|kept||Basic c2VjcmV0");
    auto other = http.get(bed.http_url("/to-tls"), args);
    EXPECT_EQ(other.url(), bed.https_url("/echo"));
    EXPECT_EQ(other.content(), "GET|kept||");
}

TEST(HTTPClient, LineBreaksInHeadersOrMethodAreRefusedBeforeSending) {
    auto& bed = HttpTest::bed();
    Client http;
    struct Case {
        const char* what;
        std::string name, value;
    } cases[] = {
        {"CR LF in a value", "X-Test", "a\r\nX-Evil: 1"},
        {"LF in a value", "X-Test", "a\nb"},
        {"CR in a value", "X-Test", "a\rb"},
        {"NUL in a value", "X-Test", std::string("a\0b", 3)},
        {"LF in a name", "X-Evil\nX-Test", "v"},
        {"colon in a name", "X-Evil: 1\r\nX", "v"},
        {"empty name", "", "v"},
    };
    for (const auto& c : cases) {
        auto e = thrown([&] { http.get(bed.http_url("/echo"), {.headers = {{c.name, c.value}}}); });
        EXPECT_EQ(e->type(), "InvalidParameter") << c.what;
        EXPECT_THROW(http.set_default_header(c.name, c.value), Orvane::Exception::InvalidParameter) << c.what;
    }
    EXPECT_THROW(http.request("GET /x HTTP/1.1\r\nHost: y\r\n\r\n", bed.http_url("/")),
                 Orvane::Exception::InvalidParameter);
    EXPECT_THROW(Client({.default_headers = {{"X-A", "1\r\n"}}}), Orvane::Exception::InvalidParameter);
}

TEST(HTTPClient, ARefusedConnectionThrowsWithTheErrorTextAndARedactedUrl) {
    const int port = HttpTest::free_port();
    const std::string url = "http://user:pass@127.0.0.1:" + std::to_string(port) + "/x?token=s3cret#frag";
    const std::string shown = "http://127.0.0.1:" + std::to_string(port) + "/x?redacted";
    Client http;
    auto e = thrown([&] { http.get(url); });
    EXPECT_EQ(e->type(), "NetworkError");
    EXPECT_EQ(e->get("url"), shown);
    const std::string error = e->get("error").get<std::string>();
    EXPECT_TRUE(contains(error, "Failed to connect to 127.0.0.1 port " + std::to_string(port))) << error;
    EXPECT_NE(error.back(), '\n');
    const std::string text = e->to_en_string_no_id();
    EXPECT_EQ(text, "The system failed to send the HTTP “GET” request to “" + shown + "”: " + error);
    EXPECT_FALSE(contains(text, "pass") || contains(text, "s3cret") || contains(text, "frag")) << text;
}

TEST(HTTPClient, TheConnectTimeOutEndsTheConnectionStepBeforeTheRequestTimeOut) {
    HttpTest::FullListener full;
    Client http({.connect_timeout = 1, .timeout = 60});
    const auto start = std::chrono::steady_clock::now();
    auto e = thrown([&] { http.get("http://127.0.0.1:" + std::to_string(full.port()) + "/"); });
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 15.0);
    const std::string error = e->get("error").get<std::string>();
    EXPECT_TRUE(contains(error, "port " + std::to_string(full.port()) + " after 1")) << error;
    EXPECT_TRUE(contains(error, "Timeout was reached")) << error;
}

TEST(HTTPClient, UrlsInMessagesLoseUserInfoQueryAndFragment) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://u:p@host.example/a/b?x=1&y=2#top", "https://host.example/a/b?redacted"},
        {"http://host.example:8080/", "http://host.example:8080/"},
        {"http://user@host.example/p", "http://host.example/p"},
        {"not a url", "(a URL that cannot be parsed)"},
    };
    for (const auto& c : cases) EXPECT_EQ(Orvane::HTTP::redact_url(c.in), c.out) << c.in;
}

TEST(HTTPClientTLS, TheTestAuthorityIsTrustedAndTheSystemStoreIsNot) {
    auto& bed = HttpTest::bed();
    Client http(tls_options());
    auto res = http.get(bed.https_url("/small.txt"));
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(res.content(), "small file\n");

    Client system_store({.timeout = 20, .resolve = bed.resolve()});
    auto e = thrown([&] { system_store.get(bed.https_url("/small.txt")); });
    EXPECT_TRUE(contains(e->get("error").get<std::string>(), "SSL certificate problem")) << e->get("error");
}

TEST(HTTPClientTLS, AWildcardCertificateOverAPublicSuffixIsRefused) {
    auto& bed = HttpTest::bed();
    Client http(tls_options());
    auto e = thrown([&] { http.get(bed.wildcard_url("shop.co.uk", "/small.txt")); });
    EXPECT_EQ(e->get("error"),
              "The certificate name “*.co.uk” is a wildcard over the public suffix “co.uk” and does not identify "
              "“shop.co.uk”");
    // A wildcard one label below the suffix names one registrant: accepted.
    EXPECT_EQ(http.get(bed.narrow_wildcard_url("shop.example.co.uk", "/small.txt")).status(), 200);
}

TEST(HTTPClientTLS, VerificationIsOffOnlyWhenAskedAndThenWarns) {
    auto& bed = HttpTest::bed();
    OrvaneTest::TempDir tmp;
    Orvane::Paths::ScopedTestRoot root(tmp.path());
    Options no_ca{.timeout = 20, .resolve = bed.resolve()};

    Client off({.timeout = 20, .verify_SSL = false, .resolve = bed.resolve()});
    testing::internal::CaptureStderr();
    auto res = off.get(bed.https_url("/small.txt?k=v"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.status(), 200);
    EXPECT_TRUE(contains(err, "TLS certificate verification is off for the request to “" +
                                  bed.https_url("/small.txt?redacted") + "”"))
        << err;
    // A client that did not ask keeps checking.
    EXPECT_THROW(Client(no_ca).get(bed.https_url("/small.txt")), Orvane::Exception::NetworkError);
}

TEST(HTTPClientTLS, TheMarkerFileCountsOnlyWhenRootOwnsItAndItsDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the marker file away";
    auto& bed = HttpTest::bed();
    OrvaneTest::TempDir tmp;
    Orvane::Paths::ScopedTestRoot root(tmp.path());
    const std::string marker = Orvane::ConfigFiles::disable_tls_verification_marker();
    const std::string dir = fs::path(marker).parent_path();
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    HttpTest::write_file(marker, "");
    Client http({.timeout = 20, .resolve = bed.resolve()});

    struct Case {
        const char* what;
        uid_t file_owner;
        mode_t dir_mode;
        bool verifies;
    } cases[] = {
        {"root's file in root's directory", 0, 0755, false},
        {"a user's file", 65534, 0755, true},
        {"a directory others may write", 0, 0777, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::chown(marker.c_str(), c.file_owner, 0), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(http.verifies_tls(), c.verifies) << c.what;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(contains(err, c.verifies ? "is ignored" : "TLS certificate verification is off")) << c.what << err;
        if (c.verifies)
            EXPECT_THROW(http.get(bed.https_url("/small.txt")), Orvane::Exception::NetworkError) << c.what;
        else
            EXPECT_EQ(http.get(bed.https_url("/small.txt")).status(), 200) << c.what;
    }
    fs::remove(marker);
    EXPECT_TRUE(http.verifies_tls());
}

namespace {

// Answers one connection per scripted response on 127.0.0.1 with exactly
// those bytes (nginx cannot send a malformed head), then closes it.
class RawHttpServer {
public:
    explicit RawHttpServer(std::vector<std::string> responses) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(::listen(listen_, 4), 0);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        server_ = std::thread([this, responses = std::move(responses)] {
            for (const std::string& response : responses) {
                const int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) return;
                std::string head;
                char buf[4096];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::read(conn, buf, sizeof buf);
                    if (n <= 0) break;
                    head.append(buf, static_cast<size_t>(n));
                }
                (void)Orvane::write_all_fd(conn, response);
                ::close(conn);
            }
        });
    }
    ~RawHttpServer() {
        server_.join();
        ::close(listen_);
    }
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int listen_ = -1;
    int port_ = 0;
    std::thread server_;
};

}  // namespace

// A response whose first header line is folded (a continuation with nothing
// to continue), after an earlier request of the same client: libcurl 7.88
// kept a pointer to the earlier transfer's freed headers on a reused handle
// and appended the line to them. Each transfer now has a handle of its own:
// the response is refused as malformed, and the client goes on working.
TEST(HttpRawServer, AFoldedFirstHeaderAfterAnEarlierRequestIsRefusedNotAppendedToFreedMemory) {
    RawHttpServer server({
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi",
        "HTTP/1.1 200 OK\r\n Folded: 5\r\nX-After: yes\r\nContent-Length: 3\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\nX-After: yes\r\nContent-Length: 3\r\n\r\nabc",
    });
    Client client({.timeout = 20, .max_redirect = 0});
    EXPECT_EQ(client.get(server.url()).content(), "hi");
    EXPECT_THROW(client.get(server.url()), Orvane::Exception);
    const auto third = client.get(server.url());
    EXPECT_EQ(third.content(), "abc");
    EXPECT_EQ(third.header("x-after"), "yes");
}
