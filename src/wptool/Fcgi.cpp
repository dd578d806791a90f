// The management tool's FastCGI endpoint client.
//
// Contents:
//   1. Waiting on the socket (poll deadlines on the monotonic clock)
//   2. The request's pieces: query string, CGI environment
//   3. Connecting, writing and reading
//   4. The CGI reply
//   5. The task monitor
#include "wptool/Fcgi.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/ConfigFiles.hpp"
#include "core/Exception.hpp"
#include "core/Text.hpp"
#include "files/codec/JSON.hpp"
#include "net/SocketMicro.hpp"
#include "util/Encoder.hpp"
#include "util/StringFunc.hpp"

namespace Overdesk::Quillbox {

namespace {

using Clock = std::chrono::steady_clock;
namespace Fast = Orvane::Net::FastCGI::Fast;
using Orvane::throw_exception;

std::string system_error_text(int error) { return std::strerror(error); }

// Rounds up, so that a limit below one second is not reported as 0: 1500 ms gives 2, 200 ms gives
// 1.
long long whole_seconds(std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(999)).count();
}

// `timeout` only fills the message and the exception's data; whether time is up has already been
// decided by the caller against its deadline.
[[noreturn]] void timed_out(std::string_view what, std::chrono::milliseconds timeout) {
    throw_exception("Timeout", "The management tool’s endpoint did not [_1] within [_2] seconds.",
                    {std::string(what), std::to_string(whole_seconds(timeout))},
                    Orvane::Json{{"timeout", whole_seconds(timeout)}});
}

// ---- 1. Waiting on the socket ----------------------------------------------

// Waits until `fd` is ready for `events` or `deadline` passes (Timeout,
// naming `what`). Interruptions wait again for what is left.
void wait_for(int fd, short events, Clock::time_point deadline, std::chrono::milliseconds timeout,
              std::string_view what) {
    for (;;) {
        // Recomputed on each pass, so repeated signals cannot stretch the wait beyond the
        // deadline. Rounding up matters for the last fraction: 0.4 ms left still polls for 1 ms,
        // where truncation would give 0 and report a timeout early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) timed_out(what, timeout);
        struct pollfd p = {fd, events, 0};
        // poll() takes its wait as an int of milliseconds; the cap keeps a very long timeout from
        // overflowing it.
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (rc > 0) return;  // ready, or an error or hang-up the next call reports
        if (rc == 0) timed_out(what, timeout);
        if (errno != EINTR)
            throw_exception("IO::SocketError", "The system failed to wait on the FastCGI socket because of an error: [_1]",
                            {system_error_text(errno)}, Orvane::Json{{"error", errno}});
    }
}

// Bounds each read of the current record by what is left of the deadline, so
// that a server that stops in the middle of a record cannot hold us forever.
void set_receive_timeout(int fd, Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    // A zero timeval would switch the socket's receive timeout off, so a deadline that has already
    // passed becomes the shortest possible wait instead.
    if (left.count() <= 0) left = std::chrono::microseconds(1);
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        throw_exception("IO::SocketError", "The system failed to set the FastCGI socket’s read time-out because of an error: [_1]",
                        {system_error_text(errno)}, Orvane::Json{{"error", errno}});
}

std::string upper(std::string_view method) { return Orvane::StringFunc::Case::ToUpper(method); }

}  // namespace

// ---- 2. The request's pieces -------------------------------------------------

Fcgi::Fcgi(Options options)
    : user_(std::move(options.user)),
      instance_id_(options.instance_id),
      socket_path_(options.quillbox_swengine_socket.empty() ? Orvane::ConfigFiles::quillbox_swengine_socket()
                                                            : std::move(options.quillbox_swengine_socket)),
      send_timeout_(options.send_timeout),
      read_timeout_(options.read_timeout) {
    // The name goes out as REMOTE_USER with each request, so an empty one is refused at
    // construction. No socket is opened here; the first request does that.
    if (user_.empty()) throw_exception("MissingParameter", Orvane::Json{{"name", "user"}});
}

// Accepts any letter case, unlike _get_default_env(), which compares the method as given.
// request() therefore converts the name to upper case before passing it on.
bool Fcgi::supports(std::string_view method) {
    const std::string m = upper(method);
    return std::find(SUPPORTED_ACTIONS.begin(), SUPPORTED_ACTIONS.end(), m) != SUPPORTED_ACTIONS.end();
}

// Turns an object's members into "name=value" pairs joined with "&". An array gives one pair for
// each element under the name with "[]" appended, so {"ids": [1, 2], "all": true} yields all=true
// followed by two pairs for ids. An empty array yields no pair, and anything that is not an object
// yields an empty string.
std::string Fcgi::_data_to_query_string(const Json& data) {
    using Orvane::Encoder::URI::uri_encode_str;
    if (!data.is_object()) return "";
    auto plain = [](const std::string& key, const Json& value) -> std::string {
        if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
        // Arrays are unfolded one level only. An object, or an array inside an array, reaches this
        // test and is refused.
        if (value.is_object() || value.is_array())
            throw_exception("InvalidParameter",
                            "The query parameter “[_1]” has a value of the unsupported type “[_2]”.",
                            {key, value.type_name()}, Orvane::Json{{"name", key}});
        return uri_encode_str(Orvane::Text::to_text(value));
    };
    std::vector<std::string> pairs;
    // Object keys come sorted bytewise.
    for (const auto& [key, value] : data.items()) {
        if (value.is_array()) {
            // The brackets are added before encoding, so they are encoded as part of the name.
            const std::string name = uri_encode_str(key + "[]");
            for (const auto& element : value) pairs.push_back(name + "=" + plain(key, element));
        } else {
            pairs.push_back(uri_encode_str(key) + "=" + plain(key, value));
        }
    }
    return Orvane::Text::join(pairs, "&");
}

// Builds the variables that GET, DELETE and the body-carrying methods have in common; exchange_()
// adds QUERY_STRING and REQUEST_URI. The optional length lets a forgotten value be told apart from
// a real 0, which is what GET and DELETE pass.
std::map<std::string, std::string> Fcgi::_get_default_env(std::optional<long long> content_length,
                                                          std::string_view method) const {
    if (!content_length) throw Orvane::PlainError("The content length of a request is required.");
    if (*content_length < 0)
        throw Orvane::PlainError(fmt::format("The content length of a request must not be negative: {}", *content_length));
    if (method.empty()) throw Orvane::PlainError("The method of a request is required.");
    if (std::find(SUPPORTED_ACTIONS.begin(), SUPPORTED_ACTIONS.end(), method) == SUPPORTED_ACTIONS.end())
        throw Orvane::PlainError(fmt::format("The request method “{}” is not supported.", method));
    return {
        {"REMOTE_USER", user_},
        {"REQUEST_METHOD", std::string(method)},
        {"CONTENT_LENGTH", std::to_string(*content_length)},
        {"CONTENT_TYPE", "application/json"},
        {"HTTP_ACCEPT", "application/json"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"SERVER_NAME", "localhost"},
    };
}

Fcgi::Response Fcgi::get(std::string_view path, const Json& query) { return query_("GET", path, query); }
Fcgi::Response Fcgi::delete_(std::string_view path, const Json& query) { return query_("DELETE", path, query); }
Fcgi::Response Fcgi::post(std::string_view path, const Json& data) { return query_("POST", path, data); }
Fcgi::Response Fcgi::put(std::string_view path, const Json& data) { return query_("PUT", path, data); }
Fcgi::Response Fcgi::patch(std::string_view path, const Json& data) { return query_("PATCH", path, data); }

// An unsupported method is refused before query_() is entered, so this error leaves an open
// connection in place.
Fcgi::Response Fcgi::request(std::string_view method, std::string_view path, const Json& data) {
    if (!supports(method))
        throw_exception("InvalidParameter", "The management tool’s endpoint client has no method “[_1]”.",
                        {std::string(method)}, Orvane::Json{{"name", "method"}, {"value", std::string(method)}});
    return query_(upper(method), path, data);
}

// ---- 3. Connecting, writing and reading ----------------------------------------

int Fcgi::socket_connection_() {
    // One connection serves successive requests: exchange_() asks the server to keep it open, and
    // query_() drops it after a failure. The privilege check and the connect below therefore run
    // only when there is no connection yet.
    if (socket_) return socket_.get();
    // Both the effective and the real user must be root; a process that merely gained an effective
    // uid of 0 is turned away.
    if (::geteuid() != 0 || ::getuid() != 0) throw_exception("RootRequired");
    int last_error = 0;
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        Orvane::UniqueFd fd;
        if (Orvane::Socket::UNIX::Micro::connect(fd, socket_path_)) {
            socket_ = std::move(fd);
            return socket_.get();
        }
        // Saved at once, because later calls may overwrite errno before the message is built.
        last_error = errno;
        // A failed attempt that left a descriptor could create the socket but not connect, and is
        // tried again up to MAX_ATTEMPTS times. Without a descriptor even the creation failed,
        // which ends the attempts immediately.
        if (!fd)
            throw_exception("IO::SocketError", "The system failed to create a Unix socket because of an error: [_1]",
                            {system_error_text(last_error)}, Orvane::Json{{"error", last_error}});
    }
    throw_exception("IO::SocketError",
                    "The system failed to connect to the management tool’s socket “[_1]” because of an error: [_2]",
                    {socket_path_, system_error_text(last_error)},
                    Orvane::Json{{"path", socket_path_}, {"error", last_error}});
}

// Sends the whole buffer or throws, so a normal return equals buffer.size(). The deadline comes
// from the caller and is shared by all the records of a request; it is not restarted for each
// call. `send_fn`, when set, stands in for ::send and must follow its conventions for the return
// value and errno.
std::size_t Fcgi::_write_to_fastcgi_socket(int fd, std::string_view buffer, Clock::time_point deadline,
                                           std::chrono::milliseconds timeout, const SendFn& send_fn) {
    std::size_t written = 0;
    while (written < buffer.size()) {
        const char* at = buffer.data() + written;
        const std::size_t left = buffer.size() - written;
        // MSG_NOSIGNAL: a reader gone away is EPIPE here, not a SIGPIPE.
        const int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
        // MSG_DONTWAIT makes a full socket buffer return EAGAIN instead of blocking, which hands
        // the waiting to wait_for() and so to the deadline.
        const ssize_t n = send_fn ? send_fn(fd, at, left, flags) : ::send(fd, at, left, flags);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        // `left` is never 0 inside the loop, so a result of 0 means no progress; trying again
        // could spin forever.
        if (n == 0)
            throw_exception("IO::SocketError",
                            "The system wrote nothing to the FastCGI socket, with [_1] bytes still to write.",
                            {std::to_string(left)}, Orvane::Json{{"missing", left}});
        const int error = errno;
        if (error == EINTR_ERRNO) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            wait_for(fd, POLLOUT, deadline, timeout, "take the request");
            continue;
        }
        throw_exception("IO::SocketError", "The system failed to write to the FastCGI socket because of an error: [_1]",
                        {system_error_text(error)}, Orvane::Json{{"error", error}});
    }
    return written;
}

// Any exception drops the connection, even one raised before a byte was sent, such as a body over
// the limit. A reply with an HTTP error status is no exception: it comes back as a Response and
// the connection stays open for the next request.
Fcgi::Response Fcgi::query_(std::string_view method, std::string_view path, const Json& data) {
    try {
        return exchange_(method, path, data);
    } catch (...) {
        // The reply of a failed request may still be on its way: reading it
        // as the next request's would mix the two, so the next one connects
        // afresh.
        socket_.reset();
        throw;
    }
}

Fcgi::Response Fcgi::exchange_(std::string_view method, std::string_view path, const Json& data) {
    // Id 0 belongs to management records: after 65535 the ids begin again at 1.
    record_id_ = record_id_ == 0xffff ? 1 : static_cast<std::uint16_t>(record_id_ + 1);
    start_ = Clock::now();

    std::string body;
    std::map<std::string, std::string> env;
    if (method == "GET" || method == "DELETE") {
        // GET and DELETE carry their data in the query string and announce a length of 0; the
        // other methods send it as a JSON body with an empty query string.
        env = _get_default_env(0, method);
        env["QUERY_STRING"] = _data_to_query_string(data);
    } else {
        // Null data means no body at all, with length 0, and not the JSON text "null".
        if (!data.is_null()) body = Orvane::JSON::Dump(data);
        if (body.size() > MAX_UPLOAD_SIZE)
            throw_exception("Limit", "The request body is larger than the upload limit of [_1] bytes.",
                            {std::to_string(MAX_UPLOAD_SIZE)}, Orvane::Json{{"limit", MAX_UPLOAD_SIZE}});
        env = _get_default_env(static_cast<long long>(body.size()), method);
        env["QUERY_STRING"] = "";
    }
    std::string request_uri(BASE_PATH);
    // Instance 0 stands for no particular instance and adds no segment. The path is then appended
    // unchanged, with no separator put in.
    if (instance_id_ != 0) request_uri += fmt::format("{}{}", INSTANCE_SEGMENT, instance_id_);
    request_uri += path;
    env["REQUEST_URI"] = request_uri;
    uri_ = fmt::format("{} {}", method, request_uri);

    const int fd = socket_connection_();
    // Taken after connecting, so the time spent there does not count. This single deadline covers
    // the head, every body record and the closing record.
    const auto send_deadline = Clock::now() + send_timeout_;
    std::string head = Fast::build_record(Fast::BEGIN_REQUEST, record_id_,
                                          Fast::begin_request_body(Fast::RESPONDER, Fast::KEEP_CONN));
    // The opening record and the parameters are gathered into one buffer, so they normally leave
    // in a single send.
    head += Fast::build_params_stream(record_id_, env);
    _write_to_fastcgi_socket(fd, head, send_deadline, send_timeout_);
    // Record by record, so that a large body is never copied whole.
    std::string_view rest = body;
    while (!rest.empty()) {
        // A record's length field has 16 bits, so a larger body has to be split over several STDIN
        // records.
        const auto piece = rest.substr(0, Fast::MAX_CONTENT_LEN);
        _write_to_fastcgi_socket(fd, Fast::build_record(Fast::STDIN, record_id_, piece), send_deadline, send_timeout_);
        rest.remove_prefix(piece.size());
    }
    // An empty STDIN record marks the end of the body. It is needed for GET and DELETE too, since
    // the server may otherwise go on waiting for input.
    _write_to_fastcgi_socket(fd, Fast::build_record(Fast::STDIN, record_id_, {}), send_deadline, send_timeout_);

    return get_response_();
}

// Collects records until END_REQUEST arrives, which is the only normal way out of the loop.
// Reading up to that record also leaves the connection at a record boundary, so the next request
// can use it.
Fcgi::Response Fcgi::get_response_() {
    namespace IO = Orvane::Net::FastCGI::IO;
    const int fd = socket_.get();
    // One deadline for the entire reply: a server that keeps sending small records does not gain
    // time with each of them.
    const auto deadline = Clock::now() + read_timeout_;
    Response::Raw raw;
    for (;;) {
        wait_for(fd, POLLIN, deadline, read_timeout_, "answer");
        // poll() only promises that some bytes are there, while a record may arrive in pieces; the
        // reads inside read_record() need a limit of their own, renewed here because less time is
        // left for each record.
        set_receive_timeout(fd, deadline);
        std::optional<IO::Record> rec;
        try {
            rec = IO::read_record(fd);
        } catch (const Orvane::Exception::IO::SocketError& e) {
            const Json error = e.get("error");
            // With a receive timeout set, an expired read reports EAGAIN or EWOULDBLOCK. It is
            // turned into the same Timeout that wait_for() throws, so callers see one kind of
            // error for a slow server.
            if (error == EAGAIN || error == EWOULDBLOCK) timed_out("answer", read_timeout_);
            throw;
        }
        if (!rec)
            throw_exception("IO::SocketError",
                            "The management tool’s endpoint closed the connection before it ended request [_1].",
                            {std::to_string(record_id_)}, Orvane::Json{{"error", EPIPE}});
        // Requests run one at a time on this connection, so a record with another id cannot belong
        // to this reply. The exception makes query_() drop the connection.
        if (rec->request_id != record_id_)
            throw_exception("NetworkError",
                            "The management tool’s endpoint sent a record of request [_1] during request [_2].",
                            {std::to_string(rec->request_id), std::to_string(record_id_)});
        if (rec->type == Fast::STDOUT) {
            // Output may be spread over many records, and the two streams may alternate; each is
            // appended in order of arrival and parsed only once complete.
            raw.stdout_text += rec->content;
        } else if (rec->type == Fast::STDERR) {
            raw.stderr_text += rec->content;
        } else if (rec->type == Fast::END_REQUEST) {
            const auto end = Fast::parse_end_request(rec->content);
            // The protocol status tells whether the server handled the request at all. The
            // program's own result is app_status, which is passed on below without being judged
            // here.
            switch (end.protocol_status) {
                case Fast::REQUEST_COMPLETE:
                    break;
                case Fast::CANT_MPX_CONN:
                    throw_exception("NetworkError", "The management tool’s endpoint cannot multiplex connections.");
                case Fast::OVERLOADED:
                    throw_exception("NetworkError", "The management tool’s endpoint is overloaded.");
                case Fast::UNKNOWN_ROLE:
                    throw_exception("NetworkError", "The management tool’s endpoint does not know the responder role.");
                default:
                    throw_exception("NetworkError",
                                    "The management tool’s endpoint ended the request with the unknown protocol status [_1].",
                                    {std::to_string(end.protocol_status)});
            }
            // Shifted into the form of a wait status, where the exit code sits above the low eight
            // bits: an app_status of 2 is stored as 512.
            raw.exit = static_cast<long long>(end.app_status) << 8;
            break;
        } else {
            throw_exception("NetworkError", "The management tool’s endpoint sent a record of the unknown type [_1].",
                            {std::to_string(rec->type)});
        }
    }
    // Counted from start_, set at the beginning of exchange_(), so it includes encoding the data,
    // connecting and sending as well as the server's own time.
    raw.runtime = std::chrono::duration<double>(Clock::now() - start_).count();
    raw.uri = uri_;
    return Response(std::move(raw));
}

// ---- 4. The CGI reply -----------------------------------------------------------

FcgiResponse::FcgiResponse(Raw raw)
    : stdout_(std::move(raw.stdout_text)),
      stderr_(std::move(raw.stderr_text)),
      exit_(raw.exit),
      runtime_(raw.runtime),
      uri_(std::move(raw.uri)) {
    // Has to come before is_success(), so that the headers, the data and the error text are
    // already filled in when the result is judged.
    parse_cgi();
    status_ = is_success();
}

void FcgiResponse::parse_cgi() {
    using Orvane::StringFunc::Trim::ws_trim;
    if (!stdout_.empty()) {
        // Empty lines are kept because the first one separates the headers from the body, and
        // those in the body must survive the joining below.
        const auto lines = Orvane::Text::split(stdout_, '\n', Orvane::Text::KeepEmpty::Yes);
        std::size_t i = 0;
        for (; i < lines.size(); ++i) {
            std::string_view line = lines[i];
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // The blank line between headers and body is dropped with them.
            if (line.empty()) {
                ++i;
                break;
            }
            const auto colon = line.find(':');
            // Names are stored in lower case, so the lookups of "content-type" and "status" work
            // however the server spells them. A line without a colon becomes a name with an empty
            // value, and a repeated header keeps its last value.
            const std::string name = Orvane::StringFunc::Case::ToLower(ws_trim(line.substr(0, colon)));
            headers_[name] = colon == std::string_view::npos ? "" : ws_trim(line.substr(colon + 1));
        }
        // The body is decoded only if the reply has a Content-Type header, whatever type that
        // names. Text that does not parse as JSON gives an empty object, not an exception; the raw
        // text remains in stdout_.
        if (headers_.contains("content-type")) {
            std::vector<std::string> body(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
            try {
                data_ = Orvane::JSON::Load(Orvane::Text::join(body, "\n"));
            } catch (const std::exception&) {
                data_ = Json::object();
            }
        }
    }

    long long code = 0;
    if (headers_.contains("status") && headers_["status"].is_string()) {
        const std::string& status = headers_["status"].get_ref<const std::string&>();
        // Reads the leading digits only, so "404 Not Found" gives 404. The limit of six digits
        // keeps a malformed header from overflowing the number, and text that starts with no digit
        // gives 0.
        for (std::size_t k = 0; k < status.size() && k < 6 && status[k] >= '0' && status[k] <= '9'; ++k)
            code = code * 10 + (status[k] - '0');
    }
    // Stored for every reply, with 0 when there was no usable Status header, so readers of the
    // headers always find a number here.
    headers_["status_code"] = code;

    // The HTTP status takes precedence over the exit status. From 400 upwards the text comes from
    // meta.message in the body or, if that is missing or empty, from the Status header. Below 400
    // a non-zero exit status makes both output streams the error text.
    if (code >= 400) {
        const Json* message = nullptr;
        if (data_.is_object() && data_.contains("meta") && data_["meta"].is_object() && data_["meta"].contains("message"))
            message = &data_["meta"]["message"];
        if (message && !Orvane::Text::to_text(*message).empty())
            error_ = Orvane::Text::to_text(*message);
        else
            error_ = Orvane::Text::to_text(headers_["status"]);
    } else if (exit_ != 0) {
        error_ = stdout_ + "\n" + stderr_;
    }
}

// Rebuilds a response from a stored record without running parse_cgi(): headers, data and error
// are taken as stored. Members that are missing or of an unusable type keep their defaults, and
// only a record that is no object gives nothing.
std::optional<FcgiResponse> FcgiResponse::adopt(const Json& record) {
    if (!record.is_object()) return std::nullopt;
    FcgiResponse r;
    auto text = [&](const char* key, std::string& out) {
        if (record.contains(key) && !record[key].is_null()) out = Orvane::Text::to_text(record[key]);
    };
    text("stdout", r.stdout_);
    text("stderr", r.stderr_);
    text("uri", r.uri_);
    text("error", r.error_);
    // A stored exit status is a whole number; any other number has no
    // status to stand for (and may not fit one).
    if (record.contains("exit") && record["exit"].is_number_integer()) r.exit_ = record["exit"].get<long long>();
    if (record.contains("runtime") && record["runtime"].is_number()) r.runtime_ = record["runtime"].get<double>();
    if (record.contains("headers") && record["headers"].is_object()) r.headers_ = record["headers"];
    if (record.contains("data") && !record["data"].is_null()) r.data_ = record["data"];
    // A stored status wins over a fresh judgement. It is worked out from the restored fields only
    // when the record has none, which is why this comes last.
    r.status_ = record.contains("status") ? Orvane::Text::truthy(record["status"]) : r.is_success();
    return r;
}

// Text that is not valid JSON and JSON that is not an object both give nothing, so a caller can
// treat a damaged record like an absent one.
std::optional<FcgiResponse> FcgiResponse::from_json(std::string_view text) {
    Json decoded;
    try {
        decoded = Orvane::JSON::Load(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return adopt(decoded);
}

Json FcgiResponse::to_record() const {
    Json out = {
        {"stdout", stdout_}, {"stderr", stderr_}, {"exit", exit_},   {"runtime", runtime_}, {"uri", uri_},
        {"headers", headers_}, {"data", data_},   {"error", error_}, {"status", status_ ? 1 : 0},
    };
    // A successful reply is stored without its raw output, since the headers and data already hold
    // what was parsed from it. A response restored by adopt() from such a record therefore has no
    // stdout text, while a failed one keeps it.
    if (status_) out.erase("stdout");
    return out;
}

std::string FcgiResponse::to_json() const { return Orvane::JSON::canonical_dump(to_record()); }

// For replies that start a background task: takes the task's id from the data and blocks until the
// task ends, returning its final description. `api` is used for the polling and may be a different
// client from the one that made the request.
Json FcgiResponse::monitor_task(Fcgi& api, int timeout) const {
    // Used only in the error messages; the address in the data is preferred, with the request's
    // method and URI as the substitute.
    const Json url = data_.is_object() && data_.contains("url") ? data_["url"] : Json(uri_);
    if (!is_success())
        throw_exception("Orvane::Exception", "The management tool’s request “[_1]” failed: [_2]",
                        {Orvane::Text::to_text(url), error_});
    const Json task = data_.is_object() && data_.contains("task") && data_["task"].is_object() ? data_["task"]
                                                                                                 : Json::object();
    const std::string id = task.contains("id") ? Orvane::Text::to_text(task["id"]) : "";
    const std::string code = task.contains("code") ? Orvane::Text::to_text(task["code"]) : "";
    // The code is required as proof that the reply describes a task, although only the id is used
    // for polling.
    if (id.empty() || code.empty())
        throw_exception("Orvane::Exception", "The management tool’s reply to “[_1]” does not name a task.",
                        {Orvane::Text::to_text(url)});
    return TaskMonitor(api, id).wait(timeout);
}

// ---- 5. The task monitor ----------------------------------------------------------

std::chrono::milliseconds& TaskMonitor::default_interval() {
    static std::chrono::milliseconds interval = std::chrono::seconds(1);
    return interval;
}

// Keeps a reference to the client, which must outlive the monitor.
TaskMonitor::TaskMonitor(Fcgi& api, std::string task_id)
    : api_(api), task_id_(std::move(task_id)), interval_(default_interval()) {}

// Asks at least once, even with a timeout of 0. The timeout is checked only between requests, and
// each request has the client's own send and read limits, so the call can last longer than
// `timeout` seconds.
Json TaskMonitor::wait(int timeout) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeout);
    // The id comes from a server reply, so it is encoded to stay a single path segment.
    const std::string path = fmt::format("{}/{}", TASKS_PATH, Orvane::Encoder::URI::uri_encode_str(task_id_));
    for (;;) {
        // A failed request ends the wait at once; it is not taken as a task that is still running.
        const auto r = api_.get(path);
        if (!r.is_success())
            throw_exception("Orvane::Exception", "The management tool’s request “[_1]” failed: [_2]",
                            {r.uri(), r.error()});
        const Json& data = r.data();
        const Json task = data.is_object() && data.contains("task") && data["task"].is_object() ? data["task"]
                                                                                                 : Json::object();
        const std::string status = task.contains("status") ? Orvane::Text::to_text(task["status"]) : "";
        // Only "finished" and "failed" end the wait. Any other status, including a missing one or
        // a reply without a task, counts as still running until the deadline.
        if (status == "finished") return task;
        if (status == "failed")
            throw_exception("Orvane::Exception", "The management tool’s task “[_1]” failed: [_2]",
                            {task_id_, task.contains("error") ? Orvane::Text::to_text(task["error"]) : ""});
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            throw_exception("Timeout", "The management tool’s task “[_1]” did not finish within [_2] seconds.",
                            {task_id_, std::to_string(timeout)}, Orvane::Json{{"timeout", timeout}});
        // The pause never goes past the deadline, so one last request is made at about that
        // moment: with an interval of 1 s and 0.3 s left, it sleeps 0.3 s and asks again before
        // giving up.
        std::this_thread::sleep_for(std::min<Clock::duration>(interval_, left));
    }
}

}  // namespace Overdesk::Quillbox
