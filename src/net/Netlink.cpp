// Contents:
//   Socket                 the owned netlink socket, whole-datagram reads
//   Requests and replies   send_request, the reply loop, acknowledgements
//   Attributes             the routing-netlink attribute walk
//   Connection lookup      one TCP socket through the socket-diagnostics family
#include "net/Netlink.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/Exception.hpp"
#include "files/UniqueFd.hpp"
#include "net/NetlinkConstants.hpp"
#include "net/SocketMicro.hpp"

namespace Orvane::Linux::Netlink {

namespace C = NetlinkConstants;

// ---- Socket ----

Socket::Socket(int bus) {
    nl_ = ::mnl_socket_open2(bus, SOCK_CLOEXEC);
    if (!nl_) throw_exception("IO::SocketError", Json{{"error", errno}});
    if (::mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
        int err = errno;
        ::mnl_socket_close(std::exchange(nl_, nullptr));
        throw_exception("IO::SocketError", Json{{"error", err}});
    }
}

Socket::~Socket() {
    if (nl_) ::mnl_socket_close(nl_);
}

Socket::Socket(Socket&& other) noexcept
    : nl_(std::exchange(other.nl_, nullptr)), sequence_(other.sequence_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (nl_) ::mnl_socket_close(nl_);
        nl_ = std::exchange(other.nl_, nullptr);
        sequence_ = other.sequence_;
    }
    return *this;
}

int Socket::fd() const { return ::mnl_socket_get_fd(nl_); }
uint32_t Socket::portid() const { return ::mnl_socket_get_portid(nl_); }

void Socket::send(std::string_view datagram) const {
    ssize_t n = retry_eintr([&] { return ::mnl_socket_sendto(nl_, datagram.data(), datagram.size()); });
    if (n < 0) throw_exception("IO::SocketError", Json{{"error", errno}});
}

Socket::Datagram Socket::receive() const {
    // Learn the datagram's size first (MSG_TRUNC makes the peek report the
    // whole length), so that a reply larger than a read never loses its
    // end.
    ssize_t size = retry_eintr([&] { return ::recv(fd(), nullptr, 0, MSG_PEEK | MSG_TRUNC); });
    if (size < 0) throw_exception("IO::SocketError", Json{{"error", errno}});
    Datagram d;
    d.bytes.resize(std::max(static_cast<size_t>(size), C::READ_SIZE));
    sockaddr_nl from{};
    iovec iov{d.bytes.data(), d.bytes.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = retry_eintr([&] { return ::recvmsg(fd(), &msg, 0); });
    if (n < 0) throw_exception("IO::SocketError", Json{{"error", errno}});
    if (n == 0) throw_exception("IO::SocketError", Json{{"error", ENODATA}});
    if (msg.msg_flags & MSG_TRUNC) throw_exception("IO::SocketError", Json{{"error", EMSGSIZE}});
    d.bytes.resize(static_cast<size_t>(n));
    d.sender = from.nl_pid;
    return d;
}

// ---- Requests and replies ----

namespace {

[[noreturn]] void bad_length(size_t length, size_t offset, size_t datagram) {
    throw_exception("Orvane::Exception",
                    "The netlink reply holds a message of [_1] bytes at offset [_2] of a datagram of [_3] bytes.",
                    {std::to_string(length), std::to_string(offset), std::to_string(datagram)});
}

// Calls `each` for every message header of a datagram. Throws for a
// message length below the header size or past the datagram's end: the
// kernel never sends one, and walking on would read garbage.
template <class Each>
void walk_headers(std::string_view datagram, Each&& each) {
    size_t offset = 0;
    while (offset < datagram.size()) {
        size_t left = datagram.size() - offset;
        if (left < sizeof(nlmsghdr)) bad_length(left, offset, datagram.size());
        nlmsghdr h;
        std::memcpy(&h, datagram.data() + offset, sizeof h);
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > left) bad_length(h.nlmsg_len, offset, datagram.size());
        each(h);
        offset += std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), left);
    }
}

// Whether a datagram answers request `sequence` of `portid`: a kernel
// reply carries the sequence and port id of the request in every message.
bool answers(std::string_view datagram, uint32_t sequence, uint32_t portid) {
    bool all = !datagram.empty();
    walk_headers(datagram, [&](const nlmsghdr& h) {
        if (h.nlmsg_seq != sequence || (h.nlmsg_pid != 0 && h.nlmsg_pid != portid)) all = false;
    });
    return all;
}

Socket::Datagram next_from_kernel(Socket& socket, const std::function<Socket::Datagram()>& read) {
    for (;;) {
        Socket::Datagram d = read ? read() : socket.receive();
        // Another process may send to our port id; only the kernel answers.
        if (d.sender == 0) return d;
    }
}

struct LoopState {
    const TransactionOptions* options;
    size_t index = 0;
    std::exception_ptr failure;
};

// Called by libmnl for each data message; exceptions must not cross its C
// frames, so they are kept and rethrown after.
int on_data(const nlmsghdr* nlh, void* data) {
    auto* state = static_cast<LoopState*>(data);
    const auto& opt = *state->options;
    try {
        size_t payload = ::mnl_nlmsg_get_payload_len(nlh);
        if (payload >= opt.receive_size && opt.payload_parser) {
            const char* base = static_cast<const char*>(::mnl_nlmsg_get_payload(nlh));
            size_t fixed_room = std::min(payload, static_cast<size_t>(MNL_ALIGN(opt.receive_size)));
            opt.payload_parser(Reply{.index = state->index,
                                     .header = nlh,
                                     .fixed = std::string_view(base, opt.receive_size),
                                     .attributes = std::string_view(base + fixed_room, payload - fixed_room)});
        }
    } catch (...) {
        state->failure = std::current_exception();
        return MNL_CB_ERROR;
    }
    if (!(nlh->nlmsg_flags & NLM_F_MULTI)) return MNL_CB_STOP;
    ++state->index;
    return MNL_CB_OK;
}

}  // namespace

uint32_t send_request(Socket& socket, const Request& request) {
    std::string buf(MNL_NLMSG_HDRLEN + MNL_ALIGN(request.message.size()), '\0');
    nlmsghdr* nlh = ::mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = request.type;
    nlh->nlmsg_flags = static_cast<uint16_t>(request.flags | NLM_F_REQUEST);
    nlh->nlmsg_seq = socket.take_sequence();
    nlh->nlmsg_pid = socket.portid();
    void* body = ::mnl_nlmsg_put_extra_header(nlh, request.message.size());
    if (!request.message.empty()) std::memcpy(body, request.message.data(), request.message.size());
    socket.send(std::string_view(buf.data(), nlh->nlmsg_len));
    return nlh->nlmsg_seq;
}

void netlink_transaction(const TransactionOptions& options) {
    Socket& socket = options.socket;
    const uint32_t sequence = send_request(socket, options.request);
    LoopState state{&options};
    for (;;) {
        Socket::Datagram d = next_from_kernel(socket, options.read);
        // A late answer to an earlier request on this socket.
        if (!answers(d.bytes, sequence, socket.portid())) continue;
        errno = 0;
        int rc = ::mnl_cb_run(d.bytes.data(), d.bytes.size(), sequence, socket.portid(), on_data, &state);
        if (state.failure) std::rethrow_exception(state.failure);
        if (rc == MNL_CB_ERROR)
            throw_exception("SystemCall", Json{{"name", "netlink"}, {"error", errno ? errno : EPROTO}});
        if (rc == MNL_CB_STOP) return;
    }
}

std::optional<std::string> expect_acknowledgment(Socket& socket, uint32_t sequence,
                                                 const std::function<Socket::Datagram()>& read) {
    for (;;) {
        Socket::Datagram d;
        try {
            d = next_from_kernel(socket, read);
            walk_headers(d.bytes, [](const nlmsghdr&) {});
        } catch (const Orvane::Exception& e) {
            return fmt::format("The netlink acknowledgement could not be read: {}", e.to_en_string_no_id());
        }
        const auto* nlh = reinterpret_cast<const nlmsghdr*>(d.bytes.data());
        int left = static_cast<int>(d.bytes.size());
        for (; ::mnl_nlmsg_ok(nlh, left); nlh = ::mnl_nlmsg_next(nlh, &left)) {
            if (nlh->nlmsg_seq != sequence) continue;
            if (nlh->nlmsg_type == NLMSG_OVERRUN) return "The netlink reply overran its buffer.";
            if (nlh->nlmsg_type == NLMSG_DONE) return "The netlink reply ended without an acknowledgement.";
            if (nlh->nlmsg_type != NLMSG_ERROR) continue;
            if (::mnl_nlmsg_get_payload_len(nlh) < sizeof(int32_t))
                return "The netlink acknowledgement is too short.";
            int32_t code;
            std::memcpy(&code, ::mnl_nlmsg_get_payload(nlh), sizeof code);
            if (code == 0) return std::nullopt;
            // The kernel sends a negated errno. Anything else (a positive
            // code, or INT32_MIN, whose negation overflows) names no error
            // and is given as the number it is.
            if (code < 0 && code != INT32_MIN)
                return fmt::format("The kernel refused the netlink request: {}", std::strerror(-code));
            return fmt::format("The kernel refused the netlink request: error code {}", code);
        }
    }
}

// ---- Attributes ----

void for_each_attribute(std::string_view attributes,
                        const std::function<void(uint16_t type, std::string_view value)>& each) {
    const auto* attr = reinterpret_cast<const nlattr*>(attributes.data());
    int left = static_cast<int>(attributes.size());
    while (left > 0 && ::mnl_attr_ok(attr, left)) {
        each(::mnl_attr_get_type(attr), std::string_view(static_cast<const char*>(::mnl_attr_get_payload(attr)),
                                                         ::mnl_attr_get_payload_len(attr)));
        int step = MNL_ALIGN(attr->nla_len);
        if (step >= left) break;
        left -= step;
        attr = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(attr) + step);
    }
}

// ---- Connection lookup ----

namespace {

// The address as the kernel's four 32-bit words, in network byte order.
void put_address(uint32_t (&words)[4], int family, std::string_view text, const char* what) {
    std::string t(text);
    if (::inet_pton(family, t.c_str(), words) != 1)
        throw_exception("InvalidParameter", Json{{"name", what}, {"value", t}});
}

std::string address_text(uint8_t family, const uint32_t (&words)[4]) {
    std::string_view raw(reinterpret_cast<const char*>(words), family == AF_INET6 ? 16 : 4);
    return family == AF_INET6 ? Orvane::Socket::Micro::inet6_ntoa(raw) : Orvane::Socket::Micro::inet_ntoa(raw);
}

}  // namespace

std::optional<Connection> connection_lookup(std::string_view source_address, uint16_t source_port,
                                            std::string_view destination_address, uint16_t destination_port) {
    if (source_port == 0) throw_exception("MissingParameter", Json{{"name", "source_port"}});
    if (destination_port == 0) throw_exception("MissingParameter", Json{{"name", "destination_port"}});
    const bool v6 = destination_address.find(':') != std::string_view::npos;
    std::string source(source_address);
    // With an IPv6 destination an IPv4 source is its IPv4-mapped address.
    if (v6 && source.find(':') == std::string::npos) source = "::ffff:" + source;

    inet_diag_req req{};
    req.idiag_family = v6 ? AF_INET6 : AF_INET;
    req.id.idiag_sport = htons(source_port);
    req.id.idiag_dport = htons(destination_port);
    put_address(req.id.idiag_src, req.idiag_family, source, "source_address");
    put_address(req.id.idiag_dst, req.idiag_family, destination_address, "destination_address");
    req.id.idiag_cookie[0] = C::kINET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = C::kINET_DIAG_NOCOOKIE;
    req.idiag_states = ~0u;

    Socket socket(NETLINK_INET_DIAG);
    std::optional<Connection> found;
    try {
        netlink_transaction({.socket = socket,
                             .request = {.type = TCPDIAG_GETSOCK, .message = bytes_of(req)},
                             .receive_size = sizeof(inet_diag_msg),
                             .payload_parser = [&](const Reply& r) {
                                 if (found) return;
                                 inet_diag_msg m;
                                 std::memcpy(&m, r.fixed.data(), sizeof m);
                                 Connection c;
                                 c.family = m.idiag_family;
                                 c.state = m.idiag_state;
                                 c.timer = m.idiag_timer;
                                 c.retrans = m.idiag_retrans;
                                 c.source_port = ntohs(m.id.idiag_sport);
                                 c.destination_port = ntohs(m.id.idiag_dport);
                                 c.source = address_text(m.idiag_family, m.id.idiag_src);
                                 c.destination = address_text(m.idiag_family, m.id.idiag_dst);
                                 c.interface = m.id.idiag_if;
                                 c.cookie = static_cast<uint64_t>(m.id.idiag_cookie[1]) << 32 | m.id.idiag_cookie[0];
                                 c.expires = m.idiag_expires;
                                 c.rqueue = m.idiag_rqueue;
                                 c.wqueue = m.idiag_wqueue;
                                 c.uid = m.idiag_uid;
                                 c.inode = m.idiag_inode;
                                 found = c;
                             }});
    } catch (const Orvane::Exception::SystemCall& e) {
        // The kernel's way of saying that no such connection exists.
        if (e.error() == ENOENT) return std::nullopt;
        throw;
    }
    return found;
}

}  // namespace Orvane::Linux::Netlink
