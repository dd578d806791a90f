// The client of the WordPress management tool's web API, which the tool
// serves as a FastCGI responder on a local Unix socket. One object speaks for
// one panel account (and optionally one of the tool's instances) and sends
// one request at a time over a connection it keeps (KEEP_CONN), with a new
// request id for each. Only root may use it: the check comes before any
// socket is made.
//
//   Overdesk::Quillbox::Fcgi api({.user = "bob", .instance_id = 7});
//   auto r = api.get("/features", Json{{"fields", Json::array({"a", "b"})}});
//   if (!r.is_success()) ... r.error() ...;
//   auto r2 = api.post("/plugins", Json{{"slug", "akismet"}});
//   Json outcome = r2.monitor_task(api);          // follows the task it started
//
// Transport and protocol failures throw (socket, connect, write, read, time-
// outs, FastCGI statuses, a stream that ends before the end-request record, a
// record of another request); after any of them the connection is closed and
// the next request connects again. Failures of the application come back in
// the response's `error`.
//
// The record layer is Orvane::Net::FastCGI (records of at most 65535 bytes,
// the name-value encoding).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/Json.hpp"
#include "files/UniqueFd.hpp"
#include "net/FastCGI.hpp"

namespace Overdesk::Quillbox {

using Json = Orvane::Json;

class Fcgi;

// The parsed CGI reply of one request.
class FcgiResponse {
public:
    // The nine fields of the JSON form, in this order.
    static constexpr std::array<std::string_view, 9> PUBLIC_FIELDS = {
        "stdout", "stderr", "exit", "runtime", "uri", "headers", "data", "error", "status"};

    // What a request gathered; the constructor parses it as a CGI reply.
    struct Raw {
        std::string stdout_text;
        std::string stderr_text;
        long long exit = 0;  // the application status shifted left by 8
        double runtime = 0;
        std::string uri;
    };

    FcgiResponse() = default;
    // Parses `raw.stdout_text`: the headers up to the first empty line (names
    // in lower case, "status_code" the leading number of "status"), the body
    // as JSON into `data` when a content type is given (an empty record when
    // it does not decode), and `error`: for a status of 400 or more the
    // body's meta.message or else the status header; otherwise, for a non-
    // zero exit, standard output and standard error joined by a newline.
    explicit FcgiResponse(Raw raw);

    // A record (one made by to_json, typically from another process) as a
    // response, taken as it is: missing fields get their defaults, `status`
    // is is_success() when absent. nullopt for anything but an object.
    static std::optional<FcgiResponse> adopt(const Json& record);
    // The same for a JSON text; nullopt when it does not decode to an object.
    static std::optional<FcgiResponse> from_json(std::string_view text);

    const std::string& stdout_text() const { return stdout_; }
    const std::string& stderr_text() const { return stderr_; }
    long long exit() const { return exit_; }
    double runtime() const { return runtime_; }
    const std::string& uri() const { return uri_; }
    const Json& headers() const { return headers_; }
    const Json& data() const { return data_; }
    const std::string& error() const { return error_; }
    bool status() const { return status_; }

    // True when `error` is empty.
    [[nodiscard]] bool is_success() const { return error_.empty(); }

    // The public fields as canonical JSON; for a successful response without
    // "stdout" (its body is already in "data").
    std::string to_json() const;
    std::string TO_JSON() const { return to_json(); }
    Json to_record() const;

    // Follows the task that this (successful) response started: its data
    // must hold task.id and task.code. Waits up to `timeout` seconds through
    // `api` for the task to finish and returns the task's final record.
    // Throws with data.url for an unsuccessful response, with the URL for a
    // response without a task, and whatever the wait throws.
    Json monitor_task(Fcgi& api, int timeout = 300) const;

private:
    void parse_cgi();

    std::string stdout_;
    std::string stderr_;
    long long exit_ = 0;
    double runtime_ = 0;
    std::string uri_;
    Json headers_ = Json::object();
    Json data_ = Json::object();
    std::string error_;
    bool status_ = true;
};

struct FcgiOptions {
    // The account on whose behalf the calls are made; required.
    std::string user;
    // The tool's instance the calls address; 0 addresses none.
    std::int64_t instance_id = 0;
    // The tool's socket; empty for the paths table's default.
    std::string quillbox_swengine_socket;
    // How long sending one request may take, and waiting for its reply.
    std::chrono::milliseconds send_timeout = std::chrono::seconds(60);
    std::chrono::milliseconds read_timeout = std::chrono::seconds(300);
};

class Fcgi {
public:
    using Response = FcgiResponse;
    using Options = FcgiOptions;

    static constexpr int MAX_ATTEMPTS = 3;
    // The errno of an interrupted call (EINTR itself is a macro).
    static constexpr int EINTR_ERRNO = 4;
    static constexpr std::array<std::string_view, 5> SUPPORTED_ACTIONS = {"GET", "POST", "PUT", "PATCH", "DELETE"};
    // Bodies above the panel's upload limit are refused before anything is sent.
    static constexpr std::uint64_t MAX_UPLOAD_SIZE = 1099511627776ULL;

    // The FastCGI constants of the standard.
    static constexpr std::uint8_t FCGI_BEGIN_REQUEST = Orvane::Net::FastCGI::Fast::BEGIN_REQUEST;
    static constexpr std::uint8_t FCGI_ABORT_REQUEST = Orvane::Net::FastCGI::Fast::ABORT_REQUEST;
    static constexpr std::uint8_t FCGI_END_REQUEST = Orvane::Net::FastCGI::Fast::END_REQUEST;
    static constexpr std::uint8_t FCGI_PARAMS = Orvane::Net::FastCGI::Fast::PARAMS;
    static constexpr std::uint8_t FCGI_STDIN = Orvane::Net::FastCGI::Fast::STDIN;
    static constexpr std::uint8_t FCGI_STDOUT = Orvane::Net::FastCGI::Fast::STDOUT;
    static constexpr std::uint8_t FCGI_STDERR = Orvane::Net::FastCGI::Fast::STDERR;
    static constexpr std::uint16_t FCGI_RESPONDER = Orvane::Net::FastCGI::Fast::RESPONDER;
    static constexpr std::uint8_t FCGI_KEEP_CONN = Orvane::Net::FastCGI::Fast::KEEP_CONN;
    static constexpr std::uint8_t FCGI_REQUEST_COMPLETE = Orvane::Net::FastCGI::Fast::REQUEST_COMPLETE;
    static constexpr std::uint8_t FCGI_CANT_MPX_CONN = Orvane::Net::FastCGI::Fast::CANT_MPX_CONN;
    static constexpr std::uint8_t FCGI_OVERLOADED = Orvane::Net::FastCGI::Fast::OVERLOADED;
    static constexpr std::uint8_t FCGI_UNKNOWN_ROLE = Orvane::Net::FastCGI::Fast::UNKNOWN_ROLE;

    // The request URI of every call starts with BASE_PATH; with an instance
    // INSTANCE_SEGMENT and the id follow, then the call's path.
    static constexpr std::string_view BASE_PATH = "/api/v1";
    static constexpr std::string_view INSTANCE_SEGMENT = "/instances/";

    // Throws MissingParameter ("user") without a user. Makes no socket.
    explicit Fcgi(Options options);
    Fcgi(const Fcgi&) = delete;
    Fcgi& operator=(const Fcgi&) = delete;

    // `query` (an object, or null for none) goes as the query string.
    Response get(std::string_view path, const Json& query = nullptr);
    Response delete_(std::string_view path, const Json& query = nullptr);
    // `data` goes as a JSON body; null sends an empty body.
    Response post(std::string_view path, const Json& data = nullptr);
    Response put(std::string_view path, const Json& data = nullptr);
    Response patch(std::string_view path, const Json& data = nullptr);

    // True for the five methods, in upper or lower case.
    static bool supports(std::string_view method);
    // The call by method name ("GET" or "get"); throws InvalidParameter
    // naming any other method.
    Response request(std::string_view method, std::string_view path, const Json& data = nullptr);

    const std::string& user() const { return user_; }
    std::int64_t instance_id() const { return instance_id_; }
    void set_instance_id(std::int64_t id) { instance_id_ = id; }
    const std::string& quillbox_swengine_socket() const { return socket_path_; }
    // The request id of the last request (0 before the first).
    std::uint16_t fcgi_record_id() const { return record_id_; }
    // The method and request URI of the current or last request.
    const std::string& uri() const { return uri_; }
    std::chrono::steady_clock::time_point start() const { return start_; }
    // Whether a connection is open now.
    bool connected() const { return socket_.valid(); }

    // ---- The steps of a request, for callers and tests ----

    // The query string of `data`: keys sorted; an array adds "key[]" once per
    // element, a boolean "true" or "false", other values themselves, all
    // percent-encoded and joined by "&". Anything but an object gives "".
    // Throws InvalidParameter naming the type of a nested object (or array).
    static std::string _data_to_query_string(const Json& data);
    // The eight CGI parameters of a request. Throws PlainError for a missing
    // or negative length and for an empty or unsupported method (naming it;
    // methods are upper case here).
    std::map<std::string, std::string> _get_default_env(std::optional<long long> content_length,
                                                        std::string_view method) const;

    // Writes all of `buffer` to `fd` before `deadline`: an interrupted or
    // would-block send waits and goes on; a failure throws IO::SocketError
    // naming the system error (never the data); a send that writes 0 bytes
    // throws too; the deadline passing throws Timeout naming `timeout`.
    // `send_fn` replaces send(2) for tests. Returns the bytes written.
    using SendFn = std::function<ssize_t(int fd, const void* buf, std::size_t len, int flags)>;
    static std::size_t _write_to_fastcgi_socket(int fd, std::string_view buffer,
                                                std::chrono::steady_clock::time_point deadline,
                                                std::chrono::milliseconds timeout, const SendFn& send_fn = {});

private:
    Response query_(std::string_view method, std::string_view path, const Json& data);
    Response exchange_(std::string_view method, std::string_view path, const Json& data);
    int socket_connection_();
    Response get_response_();

    std::string user_;
    std::int64_t instance_id_ = 0;
    std::string socket_path_;
    std::chrono::milliseconds send_timeout_;
    std::chrono::milliseconds read_timeout_;
    Orvane::UniqueFd socket_;
    std::uint16_t record_id_ = 0;
    std::chrono::steady_clock::time_point start_{};
    std::string uri_;
};

// The management tool's monitor of one long-running task: polls the task's
// status through the endpoint until the task finishes or the time runs out.
//
//   Json outcome = Overdesk::Quillbox::TaskMonitor(api, "42").wait(300);
class TaskMonitor {
public:
    // The status path of a task: TASKS_PATH + "/" + id.
    static constexpr std::string_view TASKS_PATH = "/tasks";

    // Waits default_interval() between two status requests.
    TaskMonitor(Fcgi& api, std::string task_id);

    // The task's record (data.task of the status reply) once its status is
    // "finished"; throws with the task's error for "failed", with the URI
    // and error for an unsuccessful status request, and Timeout after
    // `timeout` seconds.
    Json wait(int timeout);

    // How long monitors wait between two status requests (1 s; tests
    // shorten it).
    static std::chrono::milliseconds& default_interval();

private:
    Fcgi& api_;
    std::string task_id_;
    std::chrono::milliseconds interval_;
};

}  // namespace Overdesk::Quillbox
