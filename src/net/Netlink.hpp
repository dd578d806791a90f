// The netlink protocol over a datagram socket (libmnl underneath): a request
// is a netlink header and a message sent in one datagram; the replies are
// read, split and checked (length, sender, sequence and port id) and each
// reply's fixed structure and attribute payload go to a callback. Also a TCP
// connection lookup through the socket-diagnostics family.
//
//   Orvane::Linux::Netlink::Socket nl(NETLINK_ROUTE);
//   ifaddrmsg ifa{.ifa_family = AF_INET};
//   Orvane::Linux::Netlink::netlink_transaction({
//       .socket = nl,
//       .request = {.type = RTM_GETADDR, .flags = NLM_F_ROOT, .message = Orvane::Linux::Netlink::bytes_of(ifa)},
//       .receive_size = sizeof(ifaddrmsg),
//       .payload_parser = [&](const Orvane::Linux::Netlink::Reply& r) { ... r.fixed, r.attributes ... }});
//
// Only datagrams from the kernel (sender port 0) that answer this request
// (its sequence number) are read; any other is dropped unread. A kernel
// error ends the transaction with an Orvane::Exception::SystemCall carrying
// the kernel's errno; an error code of 0 is the kernel's acknowledgement
// and ends it as a success.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct mnl_socket;

namespace Orvane::Linux::Netlink {

// The bytes of a kernel structure, to build a request message from.
template <class Struct>
std::string bytes_of(const Struct& s) {
    return std::string(reinterpret_cast<const char*>(&s), sizeof s);
}

// One netlink socket of a bus (NETLINK_ROUTE, NETLINK_SOCK_DIAG), bound to a
// port id of its own, close-on-exec. Move-only owner.
class Socket {
public:
    // Throws Orvane::Exception::IO::SocketError with the system error text
    // when the socket cannot be opened or bound.
    explicit Socket(int bus);
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const;
    uint32_t portid() const;
    // The sequence number the next request will carry.
    uint32_t next_sequence() const { return sequence_; }
    uint32_t take_sequence() { return sequence_++; }

    // Sends one datagram to the kernel; throws SocketError on failure.
    void send(std::string_view datagram) const;

    struct Datagram {
        std::string bytes;
        uint32_t sender = 0;  // the sender's port id; 0 is the kernel
    };
    // Reads one whole datagram, however large (the buffer grows past
    // READ_SIZE to the datagram's size). A failed or empty read throws
    // SocketError with the system error text.
    Datagram receive() const;

private:
    mnl_socket* nl_ = nullptr;
    uint32_t sequence_ = 1;
};

struct Request {
    uint16_t type = 0;
    uint16_t flags = 0;   // NLM_F_REQUEST is always added
    std::string message;  // the fixed structure and any attributes, packed
};

// Sends `request` with a fresh sequence number (returned) and this socket's
// port id in its header.
uint32_t send_request(Socket& socket, const Request& request);

// One reply message: its header, its fixed structure (receive_size bytes)
// and the attribute bytes after it.
struct Reply {
    size_t index = 0;  // 0 for the first data message of the reply, then 1, 2, ...
    const nlmsghdr* header = nullptr;
    std::string_view fixed;
    std::string_view attributes;
};
using PayloadParser = std::function<void(const Reply&)>;

struct TransactionOptions {
    Socket& socket;
    Request request;
    // The size of each reply message's fixed structure; a message shorter
    // than that carries none and is passed over.
    size_t receive_size = 0;
    PayloadParser payload_parser;
    // Where datagrams come from; the socket's receive() when empty.
    std::function<Socket::Datagram()> read;
};

// Sends the request and reads replies until the kernel is done: after
// NLMSG_DONE of a multi-part reply, after a reply without NLM_F_MULTI, or
// after an acknowledgement. Throws SystemCall with the kernel's errno for an
// error reply, and Orvane::Exception (naming the offset) for a message
// whose length is below the header size or beyond the datagram.
void netlink_transaction(const TransactionOptions& options);

// Reads (through `read`, or the socket) until the reply to `sequence`: no
// value for an acknowledgement (error code 0), else a text naming the
// kernel's error, an overrun or an end without acknowledgement. Messages of
// other sequences and datagrams not from the kernel are skipped.
std::optional<std::string> expect_acknowledgment(Socket& socket, uint32_t sequence,
                                                 const std::function<Socket::Datagram()>& read = {});

// Calls `each(type, value)` for each attribute of a routing-netlink
// attribute payload, in order, stopping at a malformed one.
void for_each_attribute(std::string_view attributes,
                        const std::function<void(uint16_t type, std::string_view value)>& each);

// The kernel's diagnostic record of one TCP connection.
struct Connection {
    uint8_t family = 0, state = 0, timer = 0, retrans = 0;
    uint16_t source_port = 0, destination_port = 0;  // host order
    std::string source, destination;                 // address texts
    uint32_t interface = 0;
    uint64_t cookie = 0;
    uint32_t expires = 0, rqueue = 0, wqueue = 0, uid = 0, inode = 0;
};

// The TCP connection from source address and port to destination address
// and port, as the kernel reports it; nothing when there is none. An IPv6
// destination makes both addresses IPv6 (an IPv4 source in its mapped
// form). Ports must be given (non-zero) and addresses valid, else throws
// MissingParameter or InvalidParameter.
std::optional<Connection> connection_lookup(std::string_view source_address, uint16_t source_port,
                                            std::string_view destination_address, uint16_t destination_port);

}  // namespace Orvane::Linux::Netlink
