// FastCGI records (protocol version 1) for the client side: name-value
// parameter encoding, record framing and reading one whole record from a
// socket.
//
//   std::string out = Fast::build_record(Fast::BEGIN_REQUEST, 1, Fast::begin_request_body(Fast::RESPONDER, 0));
//   out += Fast::build_params_stream(1, {{"SCRIPT_FILENAME", "/x.php"}});
//   out += Fast::build_stream(Fast::STDIN, 1, "");
//   ...write out...
//   while (auto rec = IO::read_record(fd)) { if (rec->type == Fast::END_REQUEST) ... }
//
// A record's content is at most 65535 bytes: a parameter or input stream is
// split over as many records as it needs and ended by an empty record
// (build_stream, build_params_stream). A name or value length must stay
// below 2^31.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Orvane::Net::FastCGI {

namespace Fast {

inline constexpr std::uint8_t VERSION_1 = 1;

// Record types.
inline constexpr std::uint8_t BEGIN_REQUEST = 1;
inline constexpr std::uint8_t ABORT_REQUEST = 2;
inline constexpr std::uint8_t END_REQUEST = 3;
inline constexpr std::uint8_t PARAMS = 4;
inline constexpr std::uint8_t STDIN = 5;
inline constexpr std::uint8_t STDOUT = 6;
inline constexpr std::uint8_t STDERR = 7;

// Roles of a begin-request record, and its flag that keeps the connection.
inline constexpr std::uint16_t RESPONDER = 1;
inline constexpr std::uint8_t KEEP_CONN = 1;

// Protocol status of an end-request record.
inline constexpr std::uint8_t REQUEST_COMPLETE = 0;
inline constexpr std::uint8_t CANT_MPX_CONN = 1;
inline constexpr std::uint8_t OVERLOADED = 2;
inline constexpr std::uint8_t UNKNOWN_ROLE = 3;

inline constexpr std::size_t HEADER_LEN = 8;
inline constexpr std::size_t MAX_CONTENT_LEN = 65535;
// A name or value length is 31 bits wide.
inline constexpr std::size_t MAX_PAIR_LEN = 0x7fffffff;

// The length prefix of a name or value: one byte below 128, else four bytes
// big-endian with the top bit set. Throws InvalidParameter from 2^31 on.
std::string encode_length(std::size_t length);

// The concatenated name-value pairs of `params` in the map's order; an empty
// map gives "". Lengths are byte lengths.
std::string build_params(const std::map<std::string, std::string>& params);

// One record; `content` of more than 65535 bytes throws InvalidParameter.
// Padding brings the record to a multiple of 8 bytes.
std::string build_record(std::uint8_t type, std::uint16_t request_id, std::string_view content);

// A whole stream (parameters, standard input): `data` split over records of
// at most 65535 content bytes, always ended by the empty record.
std::string build_stream(std::uint8_t type, std::uint16_t request_id, std::string_view data);

// The parameters stream of a request: the pairs of `params` packed whole
// into records of at most 65535 content bytes (some servers parse each
// record on its own and reset a connection whose pair spans two), ended by
// the empty record. Only a pair longer than a record is split.
std::string build_params_stream(std::uint16_t request_id, const std::map<std::string, std::string>& params);

// The 8-byte body of a begin-request record.
std::string begin_request_body(std::uint16_t role, std::uint8_t flags);

struct EndRequest {
    std::uint32_t app_status = 0;
    std::uint8_t protocol_status = 0;
};
// The body of an end-request record; fewer than 8 bytes throws InvalidParameter.
EndRequest parse_end_request(std::string_view content);

}  // namespace Fast

namespace IO {

struct Record {
    std::uint8_t type = 0;
    std::uint16_t request_id = 0;
    std::string content;  // padding dropped
};

// Reads exactly one record from `fd`, retrying reads interrupted by a
// signal. nullopt when the stream ends before the first byte of a record. A
// stream that ends inside a record throws IO::SocketError with errno EPIPE,
// and a failed read with its errno; both carry `missing`, the bytes still
// outstanding.
std::optional<Record> read_record(int fd);

}  // namespace IO

}  // namespace Orvane::Net::FastCGI
