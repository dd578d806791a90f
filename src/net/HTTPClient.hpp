// The system's client for outgoing HTTP and HTTPS requests: one blocking
// request at a time over libcurl, redirects followed by our own loop (each
// hop's response kept), a connect time-out of its own, and TLS peers checked
// by OpenSSL with the public-suffix rule for wildcard names (a certificate
// for "*.co.uk" is refused for "shop.co.uk").
//
//   Orvane::HTTP::Client http({.connect_timeout = 5, .timeout = 60});
//   auto res = http.die_on_http_error().get("https://example.com/x.json");
//   res.status(); res.content(); res.header("content-type");
//   for (auto& hop : res.redirects()) hop.url();
//
// Transport failures (refused, time-out, TLS) always throw NetworkError; an
// HTTP error status throws only after die_on_http_error(). Only http and
// https URLs are fetched, also as redirect targets, and no proxy is used.
// URLs in exceptions and log lines lose their user name, password and query.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"

namespace Orvane::HTTP {

// The record of one response: as the transfer gives it, also for a hop of a
// redirect chain. Status 599 is a failure before any HTTP answer, with the
// error text (ending in a newline) as content.
struct ResponseRecord {
    int status = 0;
    std::string reason;
    std::string content;
    // Lower-case name to value; a header sent more than once is a list.
    Json headers = Json::object();
    std::string url;
    std::string protocol;  // "HTTP/1.1"
    bool success = false;  // 2xx
    std::vector<ResponseRecord> redirects;  // the hops before this one, in order
};

struct RequestArgs {
    std::map<std::string, std::string> headers;
    std::optional<std::string> content;
};

namespace Tiny {

struct Options {
    // Seconds for establishing a connection; `timeout` when not given.
    std::optional<double> connect_timeout;
    // Seconds for the whole of one request (each hop of a redirect chain).
    double timeout = 60;
    int max_redirect = 5;
    std::string agent = "Orvane-HTTP-Client/1.0";
    // Turning this off is logged with a warning on every request.
    bool verify_SSL = true;
    // A PEM file of trusted authorities instead of the system's.
    std::optional<std::string> SSL_ca_file;
    std::map<std::string, std::string> default_headers;
    // "host:port:address" entries that bypass name resolution.
    std::vector<std::string> resolve;
};

class FastSSLVerify {
public:
    explicit FastSSLVerify(Options options = {});
    virtual ~FastSSLVerify();
    FastSSLVerify(const FastSSLVerify&) = delete;
    FastSSLVerify& operator=(const FastSSLVerify&) = delete;

    // One request with the redirects followed; transport failures are a 599
    // record. Header names or values with CR, LF or NUL, or a name with ":"
    // or blanks, throw InvalidParameter before anything is sent.
    ResponseRecord request(const std::string& method, const std::string& url, const RequestArgs& args = {});

    const Options& options() const { return options_; }
    // Whether requests check certificates: off when asked for, or when the
    // marker file exists, belongs to root and lies in a directory only root
    // may write (then with a warning).
    bool verifies_tls() const;

protected:
    Options options_;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Tiny

class Client : public Tiny::FastSSLVerify {
public:
    class Response;

    explicit Client(Tiny::Options options = {});

    Client& die_on_http_error();
    Client& return_on_http_error();

    Response request(const std::string& method, const std::string& url, const RequestArgs& args = {});
    Response get(const std::string& url, const RequestArgs& args = {});
    Response head(const std::string& url, const RequestArgs& args = {});
    Response post(const std::string& url, const RequestArgs& args = {});
    Response put(const std::string& url, const RequestArgs& args = {});
    Response del(const std::string& url, const RequestArgs& args = {});

    // The name is lower-cased with "_" read as "-", so "X_Api_Key" and
    // "x-api-key" are one header. Returns 1.
    int set_default_header(std::string_view name, std::string value);
    // The removed value, nullopt when there was none.
    std::optional<std::string> delete_default_header(std::string_view name);
    static std::string normalize_header_name(std::string_view name);

private:
    bool die_on_http_error_ = false;
};

class Client::Response {
public:
    explicit Response(ResponseRecord record) : record_(std::move(record)) {}

    int status() const { return record_.status; }
    const std::string& reason() const { return record_.reason; }
    const std::string& content() const { return record_.content; }
    const Json& headers() const { return record_.headers; }
    // The value of one header (any case); values of a repeated one joined by ", ".
    std::optional<std::string> header(std::string_view name) const;
    const std::string& url() const { return record_.url; }
    const std::string& protocol() const { return record_.protocol; }
    bool success() const { return record_.success; }
    const ResponseRecord& record() const { return record_; }

    // One Response per redirect followed, in order.
    std::vector<Response> redirects() const;
    // The record for JSON output, the hops under "redirects".
    Json TO_JSON() const;

private:
    ResponseRecord record_;
};

// `url` without user name, password and fragment, its query replaced by
// "redacted": for messages and logs.
std::string redact_url(const std::string& url);

Json to_json(const ResponseRecord& record);

}  // namespace Orvane::HTTP
