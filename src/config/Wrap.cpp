#include "config/Wrap.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "config/ConfigFiles.hpp"
#include "config/UserState.hpp"
#include "core/App.hpp"
#include "core/Exception.hpp"
#include "core/ErrnoGuard.hpp"
#include "core/Logger.hpp"
#include "core/StackTrace.hpp"
#include "core/Text.hpp"
#include "core/WriteAll.hpp"
#include "files/UniqueFd.hpp"
#include "net/SocketMicro.hpp"
#include "process/AdminBinCall.hpp"

namespace Orvane::Wrap {
namespace {

using Clock = std::chrono::steady_clock;

Json failure(std::string message) { return Json{{"status", 0}, {"error", 1}, {"statusmsg", std::move(message)}}; }
Json success() { return Json{{"status", 1}, {"error", 0}}; }

std::string call_name(const Request& r) { return AdminBin::Utils::Exit::call_name(r.namespace_, r.module, r.function); }

void record_error(const Request& r, const std::string& message) {
    if (r.no_overror) return;
    std::string& context = App::context();
    if (context.empty()) context = std::string(DEFAULT_CONTEXT);
    OVERROR()[context] = message;
}

// A failure that is warned about and, unless asked otherwise, kept in the
// error map.
Json fail(const Request& r, const std::string& message) {
    Debug::log_warn(message);
    record_error(r, message);
    return failure(message);
}

// Milliseconds left until `deadline`, for poll (never negative).
int millis_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

Clock::time_point deadline_in(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) seconds = DEFAULT_TIMEOUT;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Waits until `fd` is ready for `events`; false with errno ETIMEDOUT when
// the deadline passes first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int rc = ::poll(&p, 1, millis_left(deadline));
        if (rc > 0) return true;
        if (rc == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

// Sends all of `data` (the descriptor `pass`, when given, rides with the
// first byte). MSG_NOSIGNAL: a daemon that went away is an error here, not
// a signal that ends the caller.
bool send_all(int fd, std::string_view data, std::optional<int> pass, Clock::time_point deadline) {
    while (!data.empty()) {
        if (!wait_for(fd, POLLOUT, deadline)) return false;
        struct iovec iov = {const_cast<char*>(data.data()), data.size()};
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (pass) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &*pass, sizeof(int));
        }
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        pass.reset();
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

enum class ReadEnd { Eof, Error, Timeout, TooLong };

// Reads the answer to end of file, at most MAX_RESPONSE_LENGTH bytes.
ReadEnd read_answer(int fd, std::string& out, Clock::time_point deadline) {
    char buf[65536];
    for (;;) {
        if (!wait_for(fd, POLLIN, deadline)) return errno == ETIMEDOUT ? ReadEnd::Timeout : ReadEnd::Error;
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return ReadEnd::Error;
        }
        if (n == 0) return ReadEnd::Eof;
        if (out.size() + static_cast<size_t>(n) > MAX_RESPONSE_LENGTH) return ReadEnd::TooLong;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Copies the answer to `to` in chunks; the deadline is for each chunk.
ReadEnd copy_answer(int fd, int to, double timeout) {
    std::string buf(STREAM_CHUNK, '\0');
    for (;;) {
        if (!wait_for(fd, POLLIN, deadline_in(timeout))) return errno == ETIMEDOUT ? ReadEnd::Timeout : ReadEnd::Error;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return ReadEnd::Error;
        }
        if (n == 0) return ReadEnd::Eof;
        if (!write_all_fd(to, std::string_view(buf.data(), static_cast<size_t>(n)))) return ReadEnd::Error;
    }
}

// A value for a log line, with secrets masked. The daemon's texts need not
// be UTF-8: a byte that is not shows as U+FFFD rather than failing the dump.
std::string shown(const Json& value) {
    return StackTrace::mask_sensitive(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Debug copies of what goes over the socket.
void debug_dump(std::string_view what, const Json& value) {
    if (Debug::debug_level() <= 2) return;
    ErrnoGuard keep;
    std::string text = fmt::format("[ovwrapd {}] {}\n", what, shown(value));
    (void)write_all_fd(STDERR_FILENO, text);
}

void debug_dump_raw(std::string_view what, const std::string& raw) {
    if (Debug::debug_level() <= 2) return;
    Json decoded;
    try {
        decoded = AdminBin::Serializer::SafeLoad(raw);
    } catch (...) {
        decoded = fmt::format("({} bytes that do not decode)", raw.size());
    }
    debug_dump(what, decoded);
}

// The text an error value stands for: a map's statusmsg, message or error;
// a list's first element; a text as it is.
std::string error_text(const Json& value) {
    if (value.is_object()) {
        for (const char* key : {"statusmsg", "message", "error"})
            if (auto it = value.find(key); it != value.end() && Text::truthy(*it)) return error_text(*it);
        return {};
    }
    if (value.is_array()) return value.empty() ? std::string() : error_text(value.front());
    return Text::to_text(value);
}

std::optional<uid_t> peer_uid(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

Json request_object(const Request& r) {
    Json obj = r.extra.is_object() ? r.extra : Json::object();
    obj["version"] = SERIALIZER_VERSION;
    obj["namespace"] = r.namespace_;
    obj["module"] = r.module;
    obj["function"] = r.function;
    obj["action"] = r.action;
    obj["env"] = r.env;
    obj["data"] = r.data;
    return obj;
}

Json decode_answer(const Request& r, const std::string& raw) {
    Json answer;
    try {
        answer = AdminBin::Serializer::SafeLoad(raw);
    } catch (...) {
        answer = nullptr;
    }
    if (!answer.is_object()) {
        constexpr size_t kExcerpt = 256;
        std::string excerpt = raw.substr(0, kExcerpt);
        return fail(r, fmt::format("The privileged call “{}” returned an answer that is not a record ({} bytes): {}",
                                   call_name(r), raw.size(), excerpt));
    }
    const std::string context = App::context();
    Json call = {{"namespace", r.namespace_.empty() ? std::string("Orvane") : r.namespace_},
                 {"module", r.module},
                 {"function", r.function}};
    std::string exit_message;
    if (auto it = answer.find("exit_code"); it != answer.end() && it->is_number_integer() && it->get<int>() != 0) {
        exit_message = AdminBin::Utils::Exit::exit_msg_for_code(it->get<int>(), call);
        Debug::log_warn(fmt::format("The privileged call “{}” (context “{}”) ended with an error: {}. Answer: {}",
                                    call_name(r), context, exit_message,
                                    shown(answer)));
        record_error(r, exit_message);
    }
    if (auto it = answer.find("error"); it != answer.end() && Text::truthy(*it)) {
        std::string statusmsg = error_text(answer.value("statusmsg", Json()));
        Debug::log_warn(fmt::format("The privileged call “{}” (context “{}”) failed: {}. Answer: {}", call_name(r),
                                    context, statusmsg, shown(answer)));
        std::string text = error_text(answer.value("data", Json()));
        if (text.empty()) text = statusmsg;
        // An error that is more than a flag may be the message itself.
        if (text.empty() && (it->is_string() || it->is_structured())) text = error_text(*it);
        if (text.empty()) text = exit_message;
        if (text.empty()) text = fmt::format("The privileged call “{}” failed.", call_name(r));
        record_error(r, text);
    }
    if (Text::truthy(answer.value("status", Json()))) answer["response_ref"] = raw;
    return answer;
}

}  // namespace

std::string OVWRAPD_SOCKET_PATH() { return ConfigFiles::ovwrapd_socket(); }

std::string failure_message(const Json& record) {
    if (record.is_object() && !Text::truthy(record.value("status", Json())) && record.contains("statusmsg"))
        return Text::to_text(record["statusmsg"]);
    return {};
}

Json send_ovwrapd_request_no_overror(Request request) {
    request.no_overror = true;
    return send_ovwrapd_request(request);
}

Json send_ovwrapd_request(const Request& r) {
    const std::string path = OVWRAPD_SOCKET_PATH();
    UniqueFd sock;
    bool connected = false;
    try {
        connected = Socket::UNIX::Micro::connect(sock, path);
    } catch (const std::exception& e) {
        return fail(r, fmt::format("The system could not connect to the privileged wrapper at “{}”: {}", path,
                                   get_string(e)));
    }
    if (!connected) {
        int err = errno;
        return fail(r, fmt::format("The system could not connect to the privileged wrapper at “{}”: {}", path,
                                   std::strerror(err)));
    }
    // Whoever listens there gets the request and is believed only if it
    // is root's.
    auto uid = peer_uid(sock.get());
    if (!uid) {
        int err = errno;
        return fail(r, fmt::format("The system could not identify the privileged wrapper at “{}”: {}", path,
                                   std::strerror(err)));
    }
    if (*uid != 0)
        return fail(r, fmt::format("The privileged wrapper at “{}” does not run as root (its user id is {}).", path,
                                   *uid));

    const Json object = request_object(r);
    std::string wire;
    try {
        wire = AdminBin::Serializer::Dump(object);
    } catch (const std::exception& e) {
        return fail(r, fmt::format("The system could not encode the privileged call “{}”: {}", call_name(r),
                                   get_string(e)));
    }
    wire += REQUEST_TERMINATOR;
    debug_dump("request", object);

    const auto deadline = deadline_in(r.timeout);
    bool sent = send_all(sock.get(), wire, r.fdpass, deadline);
    int send_errno = errno;
    if (!sent)
        Debug::log_warn(fmt::format("The system could not send the privileged call “{}” to “{}”: {}", call_name(r),
                                    path, std::strerror(send_errno)));
    ::shutdown(sock.get(), SHUT_WR);

    if (r.nowait) {
        if (!sent)
            return fail(r, fmt::format("The system could not send the privileged call “{}”: {}", call_name(r),
                                       std::strerror(send_errno)));
        return success();
    }
    if (r.stream) {
        ReadEnd end = copy_answer(sock.get(), *r.stream, r.timeout);
        if (end == ReadEnd::Timeout)
            return fail(r, fmt::format("The privileged call “{}” sent nothing for {} seconds.", call_name(r),
                                       r.timeout));
        if (end != ReadEnd::Eof)
            return fail(r, fmt::format("The system could not copy the answer of the privileged call “{}”: {}",
                                       call_name(r), std::strerror(errno)));
        return success();
    }

    std::string raw;
    ReadEnd end = read_answer(sock.get(), raw, deadline);
    if (end == ReadEnd::Timeout)
        return fail(r, fmt::format("The privileged call “{}” did not answer within {} seconds.", call_name(r),
                                   r.timeout));
    if (end == ReadEnd::TooLong)
        return fail(r, fmt::format("The answer of the privileged call “{}” is longer than {} bytes.", call_name(r),
                                   MAX_RESPONSE_LENGTH));
    if (end == ReadEnd::Error)
        return fail(r, fmt::format("The system could not read the answer of the privileged call “{}”: {}",
                                   call_name(r), std::strerror(errno)));
    debug_dump_raw("response", raw);
    if (raw.empty()) {
        if (!sent) Debug::log_warn(fmt::format("The privileged call “{}” was not sent whole.", call_name(r)));
        return fail(r, fmt::format("The privileged call “{}” ended without an answer.", call_name(r)));
    }
    return decode_answer(r, raw);
}

}  // namespace Orvane::Wrap
