#include "net/FastCGI.hpp"

#include <cerrno>
#include <unistd.h>

#include <system_error>

#include "core/Exception.hpp"
#include "files/UniqueFd.hpp"

namespace Orvane::Net::FastCGI {

namespace Fast {

namespace {

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

}  // namespace

std::string encode_length(std::size_t length) {
    std::string out;
    if (length < 128) {
        out.push_back(static_cast<char>(length));
        return out;
    }
    // Bit 31 marks the long form, so a length that needs it cannot be sent.
    if (length > MAX_PAIR_LEN)
        throw_exception("InvalidParameter", Json{{"name", "length"}, {"value", std::to_string(length)}});
    put32(out, static_cast<std::uint32_t>(length) | 0x80000000u);
    return out;
}

std::string build_params(const std::map<std::string, std::string>& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        out += encode_length(name.size());
        out += encode_length(value.size());
        out += name;
        out += value;
    }
    return out;
}

std::string build_record(std::uint8_t type, std::uint16_t request_id, std::string_view content) {
    if (content.size() > MAX_CONTENT_LEN)
        throw_exception("InvalidParameter", Json{{"name", "content length"}, {"value", std::to_string(content.size())}});
    const auto padding = static_cast<std::uint8_t>((8 - content.size() % 8) % 8);
    std::string out;
    out.reserve(HEADER_LEN + content.size() + padding);
    out.push_back(static_cast<char>(VERSION_1));
    out.push_back(static_cast<char>(type));
    put16(out, request_id);
    put16(out, static_cast<std::uint16_t>(content.size()));
    out.push_back(static_cast<char>(padding));
    out.push_back('\0');
    out.append(content);
    out.append(padding, '\0');
    return out;
}

std::string build_stream(std::uint8_t type, std::uint16_t request_id, std::string_view data) {
    std::string out;
    while (!data.empty()) {
        auto piece = data.substr(0, MAX_CONTENT_LEN);
        out += build_record(type, request_id, piece);
        data.remove_prefix(piece.size());
    }
    out += build_record(type, request_id, {});
    return out;
}

std::string build_params_stream(std::uint16_t request_id, const std::map<std::string, std::string>& params) {
    std::string out, pending;
    auto flush = [&] {
        if (pending.empty()) return;
        // A single pair longer than a record goes out in pieces.
        std::string_view rest = pending;
        while (rest.size() > MAX_CONTENT_LEN) {
            out += build_record(PARAMS, request_id, rest.substr(0, MAX_CONTENT_LEN));
            rest.remove_prefix(MAX_CONTENT_LEN);
        }
        out += build_record(PARAMS, request_id, rest);
        pending.clear();
    };
    for (const auto& [name, value] : params) {
        std::string pair = encode_length(name.size()) + encode_length(value.size()) + name + value;
        if (pending.size() + pair.size() > MAX_CONTENT_LEN) flush();
        pending += pair;
        if (pending.size() > MAX_CONTENT_LEN) flush();
    }
    flush();
    out += build_record(PARAMS, request_id, {});
    return out;
}

std::string begin_request_body(std::uint16_t role, std::uint8_t flags) {
    std::string out;
    put16(out, role);
    out.push_back(static_cast<char>(flags));
    out.append(5, '\0');
    return out;
}

EndRequest parse_end_request(std::string_view content) {
    if (content.size() < 8)
        throw_exception("InvalidParameter", Json{{"name", "end request"}, {"value", std::to_string(content.size())}});
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(content[i])); };
    return EndRequest{.app_status = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3),
                      .protocol_status = static_cast<std::uint8_t>(b(4))};
}

}  // namespace Fast

namespace IO {

namespace {

[[noreturn]] void read_failed(int error, std::size_t missing) {
    throw_exception("IO::SocketError",
                    "The system failed to read a FastCGI record, with [_1] bytes still missing, because of an error: [_2]",
                    {std::to_string(missing), std::generic_category().message(error)},
                    Json{{"error", error}, {"missing", missing}});
}

// Appends exactly `count` bytes to `buf`. False when the stream ends before
// the first of them and `may_end` is set; a later end throws EPIPE.
bool read_exactly(int fd, std::string& buf, std::size_t count, bool may_end) {
    std::size_t done = 0;
    while (done < count) {
        const std::size_t old = buf.size();
        buf.resize(old + (count - done));
        const ssize_t n = retry_eintr([&] { return ::read(fd, buf.data() + old, count - done); });
        const int error = errno;
        buf.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n < 0) read_failed(error, count - done);
        if (n == 0) {
            if (may_end && done == 0) return false;
            read_failed(EPIPE, count - done);
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<Record> read_record(int fd) {
    std::string buf;
    buf.reserve(Fast::HEADER_LEN);
    if (!read_exactly(fd, buf, Fast::HEADER_LEN, true)) return std::nullopt;
    auto u = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(buf[i])); };
    const std::size_t content_len = (u(4) << 8) | u(5);
    const std::size_t padding = u(6);
    // From here an end of stream is an error whatever the count still missing.
    if (!read_exactly(fd, buf, content_len + padding, false)) return std::nullopt;
    Record rec;
    rec.type = static_cast<std::uint8_t>(u(1));
    rec.request_id = static_cast<std::uint16_t>((u(2) << 8) | u(3));
    rec.content = buf.substr(Fast::HEADER_LEN, content_len);
    return rec;
}

}  // namespace IO

}  // namespace Orvane::Net::FastCGI
