// Contents:
//   1. Checks of what the caller sends (headers, method) and URL redaction
//   2. The TLS peer check: the public-suffix rule for wildcard names
//   3. The callbacks of one transfer (a hop) over libcurl
//   4. The transfer handle and the redirect loop (FastSSLVerify)
//   5. Client and Response
#include "net/HTTPClient.hpp"

#include <curl/curl.h>
#include <libpsl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "config/ConfigFiles.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "net/PublicSuffix.hpp"
#include "net/SSLDomain.hpp"

namespace Orvane::HTTP {

namespace {

// ======== 1. Checks and redaction ========

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

[[noreturn]] void refuse(const std::string& name, const std::string& value) {
    throw_exception("InvalidParameter", Json{{"name", name}, {"value", value}});
}

// A header line is built from the name and value: a line break in either
// would let the caller's data add headers or a whole request.
void check_header(const std::string& name, const std::string& value) {
    if (name.empty() || name.find_first_of(std::string_view("\r\n\0: \t", 6)) != std::string::npos)
        refuse("header name", name.substr(0, 100));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        refuse("header value of “" + name + "”", "(a value with a line break or NUL)");
}

void check_method(const std::string& method) {
    if (method.empty() || method.size() > 32 ||
        !std::all_of(method.begin(), method.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '-'; }))
        refuse("method", method.substr(0, 32));
}

struct UrlHandle {
    CURLU* u = curl_url();
    ~UrlHandle() { curl_url_cleanup(u); }
    std::optional<std::string> part(CURLUPart what) const {
        char* out = nullptr;
        if (curl_url_get(u, what, &out, 0) != CURLUE_OK || !out) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

// scheme://host:port of `url`, lower-cased; nullopt when it does not parse.
std::optional<std::string> origin_of(const std::string& url) {
    UrlHandle h;
    if (!h.u || curl_url_set(h.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* port = nullptr;
    std::string p;
    if (curl_url_get(h.u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
        p = port;
        curl_free(port);
    }
    return lowercase(h.part(CURLUPART_SCHEME).value_or("") + "://" + h.part(CURLUPART_HOST).value_or("") + ":" + p);
}

std::string host_of(const std::string& url) {
    UrlHandle h;
    if (!h.u || curl_url_set(h.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
    std::string host = lowercase(h.part(CURLUPART_HOST).value_or(""));
    if (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

// ======== 2. The TLS peer check ========
//
// The library's own host-name check lets "*.co.uk" match "shop.co.uk". A
// wildcard directly above a public suffix names every registrant's domain at
// once, so a host matched only by such a name is refused.

struct PeerCheck {
    std::string url;
    std::string host;  // of url, found when a certificate is checked
    std::optional<std::string> refused_name;  // the wildcard that was refused
};
thread_local PeerCheck* current_check = nullptr;

bool host_matches(std::string_view pattern, std::string_view host, bool& wildcard_on_suffix) {
    wildcard_on_suffix = false;
    std::string p = lowercase(pattern);
    if (!p.empty() && p.back() == '.') p.pop_back();
    if (!p.starts_with("*.")) return p == host;
    std::string base = p.substr(2);
    auto dot = host.find('.');
    if (dot == std::string_view::npos || dot == 0 || host.substr(dot + 1) != base) return false;
    const psl_ctx_t* psl = PublicSuffix::get_io_socket_ssl_publicsuffix_handle().ctx();
    wildcard_on_suffix = psl_is_public_suffix(psl, base.c_str()) != 0;
    return true;
}

int verify_peer(int preverify_ok, X509_STORE_CTX* store) {
    if (!preverify_ok || X509_STORE_CTX_get_error_depth(store) != 0 || !current_check) return preverify_ok;
    try {
        X509* cert = X509_STORE_CTX_get_current_cert(store);
        if (current_check->host.empty()) current_check->host = host_of(current_check->url);
        bool exact = false;
        std::optional<std::string> on_suffix;
        for (const auto& name : SSL::Objects::Certificate::dns_names(cert)) {
            bool bad = false;
            if (!host_matches(name, current_check->host, bad)) continue;
            if (bad)
                on_suffix = name;
            else
                exact = true;
        }
        if (on_suffix && !exact) {
            current_check->refused_name = on_suffix;
            X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
            return 0;
        }
        return 1;
    } catch (...) {
        // No exception may cross the TLS library; refuse the peer instead.
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void*) {
    SSL_CTX_set_verify(static_cast<SSL_CTX*>(ssl_ctx), SSL_VERIFY_PEER, verify_peer);
    return CURLE_OK;
}

// ======== 3. One transfer ========

struct HopSink {
    ResponseRecord rec;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    try {
        static_cast<HopSink*>(user)->rec.content.append(data, size * n);
        return size * n;
    } catch (...) {
        return 0;  // the transfer ends with a write error
    }
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    const size_t len = size * n;
    try {
        auto& rec = static_cast<HopSink*>(user)->rec;
        std::string_view line(data, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new status line: an interim answer (100) is replaced by the next.
            rec.headers = Json::object();
            auto sp = line.find(' ');
            rec.protocol = std::string(line.substr(0, sp));
            rec.reason.clear();
            if (sp != std::string_view::npos) {
                auto sp2 = line.find(' ', sp + 1);
                if (sp2 != std::string_view::npos) rec.reason = std::string(line.substr(sp2 + 1));
            }
            return len;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return len;
        std::string name = lowercase(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        auto it = rec.headers.find(name);
        if (it == rec.headers.end()) {
            rec.headers[name] = std::string(value);
        } else {
            if (!it->is_array()) *it = Json::array({*it});
            it->push_back(std::string(value));
        }
        return len;
    } catch (...) {
        return 0;
    }
}

struct Slist {
    curl_slist* list = nullptr;
    Slist() = default;
    ~Slist() { curl_slist_free_all(list); }
    Slist(const Slist&) = delete;
    Slist& operator=(const Slist&) = delete;
    void add(const std::string& s) {
        curl_slist* next = curl_slist_append(list, s.c_str());
        if (!next) throw std::bad_alloc();
        list = next;
    }
};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long millis(double seconds) {
    if (!(seconds > 0)) return 0;
    return static_cast<long>(std::ceil(seconds * 1000));
}

ResponseRecord transport_failure(const std::string& url, const std::string& text) {
    ResponseRecord rec;
    rec.status = 599;
    rec.reason = "Internal Exception";
    rec.content = text + "\n";
    rec.url = url;
    rec.headers = Json::object({{"content-type", "text/plain"}, {"content-length", std::to_string(text.size() + 1)}});
    return rec;
}

}  // namespace

std::string redact_url(const std::string& url) {
    UrlHandle h;
    if (!h.u || curl_url_set(h.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return "(a URL that cannot be parsed)";
    curl_url_set(h.u, CURLUPART_USER, nullptr, 0);
    curl_url_set(h.u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(h.u, CURLUPART_OPTIONS, nullptr, 0);
    curl_url_set(h.u, CURLUPART_FRAGMENT, nullptr, 0);
    if (h.part(CURLUPART_QUERY)) curl_url_set(h.u, CURLUPART_QUERY, "redacted", 0);
    return h.part(CURLUPART_URL).value_or("(a URL that cannot be parsed)");
}

Json to_json(const ResponseRecord& r) {
    Json hops = Json::array();
    for (const auto& hop : r.redirects) hops.push_back(to_json(hop));
    return Json{{"status", r.status},   {"reason", r.reason},     {"content", r.content},
                {"headers", r.headers}, {"url", r.url},           {"protocol", r.protocol},
                {"success", r.success}, {"redirects", std::move(hops)}};
}

// ======== 4. The transfer handle and the redirect loop ========

namespace Tiny {

struct FastSSLVerify::State {
    CURL* easy = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    Slist resolve;
    ~State() {
        if (easy) curl_easy_cleanup(easy);
    }

    const Options* options = nullptr;

    void configure(const Options& o) {
        for (const auto& r : o.resolve) resolve.add(r);
        options = &o;
        new_transfer();
    }

    // Every transfer gets a handle of its own: libcurl 7.88 keeps a pointer
    // to the previous transfer's last header on the handle after freeing
    // it, and a response whose first header line is folded (starts with a
    // blank) is then appended to freed memory.
    void new_transfer() {
        CURL* fresh = curl_easy_init();
        if (!fresh) throw_raw("Orvane::Exception", "The system failed to set up an HTTP transfer.");
        if (easy) curl_easy_cleanup(easy);
        easy = fresh;
        apply(*options);
    }

    // What stays the same for every request of the client.
    void apply(const Options& o) {
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never a proxy from the environment
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, o.agent.c_str());
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, millis(o.timeout));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, millis(o.connect_timeout.value_or(o.timeout)));
        if (resolve.list) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.list);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        if (o.SSL_ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, o.SSL_ca_file->c_str());
    }

    ResponseRecord perform(bool verify, const std::string& method, const std::string& url,
                           const std::map<std::string, std::string>& headers, const std::optional<std::string>& content) {
        HopSink sink;
        new_transfer();
        errbuf[0] = '\0';
        Slist header_list;
        for (const auto& [name, value] : headers) header_list.add(value.empty() ? name + ";" : name + ": " + value);

        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.list);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sink);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, verify ? on_ssl_ctx : nullptr);
        PeerCheck check{url, "", std::nullopt};
        // The previous request's method and body are undone first.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
        curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);

        if (method == "GET" && !content) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            if (content) {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content->size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, content->data());
            } else if (method == "POST") {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
            }
            if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        current_check = &check;
        const CURLcode rc = curl_easy_perform(easy);
        current_check = nullptr;
        if (rc != CURLE_OK) {
            std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
            if (check.refused_name)
                text = "The certificate name “" + *check.refused_name + "” is a wildcard over the public suffix “" +
                       check.refused_name->substr(2) + "” and does not identify “" + check.host + "”";
            return transport_failure(url, text);
        }
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        sink.rec.status = static_cast<int>(code);
        sink.rec.success = code >= 200 && code < 300;
        sink.rec.url = url;
        return std::move(sink.rec);
    }

    std::optional<std::string> redirect_url() {
        char* loc = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &loc) != CURLE_OK || !loc) return std::nullopt;
        return std::string(loc);
    }
};

FastSSLVerify::FastSSLVerify(Options options) : options_(std::move(options)), state_(std::make_unique<State>()) {
    global_init();
    state_->configure(options_);
    std::map<std::string, std::string> checked;
    for (const auto& [name, value] : options_.default_headers) {
        check_header(name, value);
        checked[lowercase(name)] = value;
    }
    options_.default_headers = std::move(checked);
}

FastSSLVerify::~FastSSLVerify() = default;

bool FastSSLVerify::verifies_tls() const {
    if (!options_.verify_SSL) return false;
    const std::string marker = ConfigFiles::disable_tls_verification_marker();
    struct stat st {};
    if (::lstat(marker.c_str(), &st) != 0) return true;
    const std::string dir = marker.substr(0, marker.rfind('/'));
    struct stat dst {};
    // Only root may turn the checks off for root's requests.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || ::stat(dir.c_str(), &dst) != 0 || dst.st_uid != 0 ||
        (dst.st_mode & 022) != 0) {
        Debug::log_warn("The marker file “" + marker +
                        "” is ignored: it is not a file of root's in a directory only root may write.");
        return true;
    }
    Debug::log_warn("TLS certificate verification is off because the marker file “" + marker + "” exists.");
    return false;
}

ResponseRecord FastSSLVerify::request(const std::string& method_in, const std::string& url, const RequestArgs& args) {
    check_method(method_in);
    std::map<std::string, std::string> headers = options_.default_headers;
    for (const auto& [name, value] : args.headers) {
        check_header(name, value);
        headers[lowercase(name)] = value;
    }
    const bool verify = verifies_tls();
    if (!options_.verify_SSL)
        Debug::log_warn("TLS certificate verification is off for the request to “" + redact_url(url) + "”.");

    std::vector<ResponseRecord> hops;
    std::string method = method_in, current = url;
    std::optional<std::string> content = args.content;
    for (;;) {
        ResponseRecord rec = state_->perform(verify, method, current, headers, content);
        const int s = rec.status;
        const bool redirect = s == 303 || ((s == 301 || s == 302 || s == 307 || s == 308) &&
                                           (method == "GET" || method == "HEAD"));
        std::optional<std::string> next = redirect ? state_->redirect_url() : std::nullopt;
        if (!next) {
            rec.redirects = std::move(hops);
            return rec;
        }
        if (static_cast<int>(hops.size()) >= options_.max_redirect) {
            hops.push_back(std::move(rec));
            ResponseRecord fail = transport_failure(
                current, "Redirect loop detected (max_redirect: " + std::to_string(options_.max_redirect) + ")");
            fail.redirects = std::move(hops);
            return fail;
        }
        const std::string scheme = lowercase(next->substr(0, next->find(':')));
        if (scheme != "http" && scheme != "https") {
            hops.push_back(std::move(rec));
            ResponseRecord fail = transport_failure(current, "Redirect to a URL that is neither http nor https refused");
            fail.redirects = std::move(hops);
            return fail;
        }
        // Credentials meant for one site are not handed to the next.
        if (origin_of(*next) != origin_of(current)) {
            headers.erase("authorization");
            headers.erase("cookie");
            headers.erase("proxy-authorization");
        }
        if (s == 303 && method != "HEAD") {
            method = "GET";
            content.reset();
        }
        hops.push_back(std::move(rec));
        current = *next;
    }
}

}  // namespace Tiny

// ======== 5. Client and Response ========

Client::Client(Tiny::Options options) : Tiny::FastSSLVerify(std::move(options)) {}

Client& Client::die_on_http_error() {
    die_on_http_error_ = true;
    return *this;
}
Client& Client::return_on_http_error() {
    die_on_http_error_ = false;
    return *this;
}

namespace {

Json redacted_hops(const std::vector<ResponseRecord>& hops) {
    Json out = Json::array();
    for (const auto& h : hops) out.push_back(Json{{"status", h.status}, {"reason", h.reason}, {"url", redact_url(h.url)}});
    return out;
}

// A bounded part of a body for an error's metadata.
std::string excerpt(const std::string& s) { return s.size() <= 512 ? s : s.substr(0, 512) + "…"; }

}  // namespace

Client::Response Client::request(const std::string& method, const std::string& url, const RequestArgs& args) {
    Response res(Tiny::FastSSLVerify::request(method, url, args));
    if (res.status() == 599) {
        std::string error = res.content();
        if (!error.empty() && error.back() == '\n') error.pop_back();
        const std::string shown = redact_url(url);
        throw_exception("NetworkError", "The system failed to send the HTTP “[_1]” request to “[_2]”: [_3]",
                        {method, shown, error},
                        Json{{"method", method}, {"url", shown}, {"error", error},
                             {"redirects", redacted_hops(res.record().redirects)}});
    }
    if (die_on_http_error_ && res.status() >= 400) {
        const std::string shown = redact_url(res.url());
        throw_exception("NetworkError", "The server answered the HTTP “[_1]” request to “[_2]” with the status [_3] “[_4]”.",
                        {method, shown, std::to_string(res.status()), res.reason()},
                        Json{{"method", method},
                             {"content_type", res.header("content-type").value_or("")},
                             {"status", res.status()},
                             {"reason", res.reason()},
                             {"url", shown},
                             {"protocol", res.protocol()},
                             {"success", res.success()},
                             {"content", excerpt(res.content())}});
    }
    return res;
}

Client::Response Client::get(const std::string& url, const RequestArgs& args) { return request("GET", url, args); }
Client::Response Client::head(const std::string& url, const RequestArgs& args) { return request("HEAD", url, args); }
Client::Response Client::post(const std::string& url, const RequestArgs& args) { return request("POST", url, args); }
Client::Response Client::put(const std::string& url, const RequestArgs& args) { return request("PUT", url, args); }
Client::Response Client::del(const std::string& url, const RequestArgs& args) { return request("DELETE", url, args); }

std::string Client::normalize_header_name(std::string_view name) {
    std::string out = lowercase(name);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

int Client::set_default_header(std::string_view name, std::string value) {
    std::string n = normalize_header_name(name);
    check_header(n, value);
    options_.default_headers[n] = std::move(value);
    return 1;
}

std::optional<std::string> Client::delete_default_header(std::string_view name) {
    auto it = options_.default_headers.find(normalize_header_name(name));
    if (it == options_.default_headers.end()) return std::nullopt;
    std::string v = std::move(it->second);
    options_.default_headers.erase(it);
    return v;
}

std::optional<std::string> Client::Response::header(std::string_view name) const {
    auto it = record_.headers.find(lowercase(name));
    if (it == record_.headers.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    std::string joined;
    for (const auto& v : *it) {
        if (!joined.empty()) joined += ", ";
        joined += v.get<std::string>();
    }
    return joined;
}

std::vector<Client::Response> Client::Response::redirects() const {
    std::vector<Response> out;
    for (const auto& hop : record_.redirects) out.emplace_back(hop);
    return out;
}

Json Client::Response::TO_JSON() const { return to_json(record_); }

}  // namespace Orvane::HTTP
