// The client of the panel's privileged wrapper daemon: one request over a
// Unix stream socket, one answer read until the daemon closes.
//
//   Orvane::Wrap::Request req{.namespace_ = "Orvane", .module = "Cpanel", .function = "fetch"};
//   Json r = Orvane::Wrap::send_ovwrapd_request(req);
//   if (Orvane::Text::truthy(r["status"])) use(r["data"]);
//
// Wire form: the request is one serialised object (AdminBin::Serializer)
// followed by REQUEST_TERMINATOR; the writing side is then shut down and the
// answer, one serialised object, is read until end of file.
//
// The daemon is trusted only when the socket's peer is root: arguments are
// not sent to, nor answers taken from, anything else that listens there.
// Every wait has a deadline and the answer a size cap, so a daemon that
// never answers, or answers without end, cannot hold the caller.
//
// Transport failures never throw: they are warned about and come back as
// a failure record {status: 0, error: 1, statusmsg: text}; unless
// `no_overror`, the text is also kept in the error map (Orvane::OVERROR)
// under the current context name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/Json.hpp"
#include "files/codec/AdminBinSerializer.hpp"

namespace Orvane::Wrap {

// Where the daemon listens.
std::string OVWRAPD_SOCKET_PATH();

// Ends the serialised request (the serialiser never writes a raw line feed).
inline constexpr std::string_view REQUEST_TERMINATOR = "\n";
// The serialiser version every request names.
inline constexpr int SERIALIZER_VERSION = 1;
// The longest answer read; a longer one is refused.
inline constexpr std::size_t MAX_RESPONSE_LENGTH = AdminBin::Serializer::MAX_PRIV_LOAD_LENGTH;
// Seconds to wait for the whole answer (a stream: for each next chunk).
inline constexpr double DEFAULT_TIMEOUT = 300;
// Bytes per read when an answer is streamed to a handle.
inline constexpr std::size_t STREAM_CHUNK = 262144;
// The context name errors are kept under when none is set.
inline constexpr std::string_view DEFAULT_CONTEXT = "main";

struct Request {
    std::string namespace_;
    std::string module;
    std::string function;
    std::string action;
    Json env = Json::object();
    Json data;
    // Further top-level fields of the request object (never replacing the
    // ones above).
    Json extra = Json::object();
    // Copy the raw answer to this descriptor instead of decoding it.
    std::optional<int> stream;
    // Send and return without reading an answer.
    bool nowait = false;
    // A descriptor passed to the daemon along with the request.
    std::optional<int> fdpass;
    // Keep errors out of the error map.
    bool no_overror = false;
    double timeout = DEFAULT_TIMEOUT;
};

// The answer record (with `response_ref`, the raw answer, when its status is
// true), a success record {status: 1, error: 0} for a stream or a request
// sent without waiting, or a failure record.
Json send_ovwrapd_request(const Request& request);
Json send_ovwrapd_request_no_overror(Request request);

// The message of a failure record (statusmsg), "" for any other record.
std::string failure_message(const Json& record);

}  // namespace Orvane::Wrap
