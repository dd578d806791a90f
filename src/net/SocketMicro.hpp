// Socket addresses as the kernel lays them out, without a socket library:
// packing and unpacking Unix-domain addresses, connecting to a Unix-domain
// stream socket, unpacking IPv4/IPv6/Unix addresses of any family, and
// binary addresses as text.
//
//   Orvane::UniqueFd fd;
//   if (!Orvane::Socket::UNIX::Micro::connect(fd, "/run/panel.sock")) ...;   // errno set
//   auto addr = Orvane::Socket::Micro::unpack_sockaddr_of_any_type(bytes);
//   Orvane::Socket::Micro::inet6_ntoa(std::string(16, '\0'));               // "::"
//
// A packed Unix-domain address is exactly as long as the address length to
// give bind() or connect(): the 2-byte family, then the path. An ordinary path
// is followed by its NUL when the kernel's path field has room for it; an
// abstract-namespace path (first byte NUL) is its exact bytes, since every
// byte of it, trailing NULs included, is part of the name.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/UniqueFd.hpp"

namespace Orvane::Socket::UNIX::Micro {

// The size of the kernel's path field (108 on Linux).
inline constexpr size_t MAX_PATH_LENGTH = sizeof(sockaddr_un::sun_path);
// A path that begins with this byte names a socket in the abstract namespace.
inline constexpr char ABSTRACT_NAMESPACE_MARKER = '\0';

// The packed address of `path`. Throws InvalidParameter naming the path, the
// bytes too many and the maximum for a path longer than MAX_PATH_LENGTH.
std::string micro_sockaddr_un(std::string_view path);

// The path of a packed Unix-domain address: for the abstract namespace every
// byte after the family as is, else the path up to its NUL.
std::string unpack_sockaddr_un(std::string_view packed);

// Makes `handle` a new Unix stream socket (close-on-exec) and connects it to
// `path`. False with errno set when either step fails: a socket that cannot
// be made logs a warning and returns its own errno, never trying a connect.
// Throws like micro_sockaddr_un for a path too long.
bool connect(UniqueFd& handle, std::string_view path);

}  // namespace Orvane::Socket::UNIX::Micro

namespace Orvane::Socket::Micro {

// The fields of a socket address; which are meaningful depends on `family`:
// AF_UNIX the path; AF_INET port and 4-byte address; AF_INET6 port, 16-byte
// address, flow information and scope identifier. Numbers in host order,
// addresses as raw bytes in network order.
struct SocketAddress {
    int family = 0;
    std::string path;
    uint16_t port = 0;
    std::string address;
    uint32_t flowinfo = 0;
    uint32_t scope_id = 0;

    bool operator==(const SocketAddress&) const = default;
};

// Reads the family from the first 16-bit field (host order, as the kernel
// writes it) and unpacks that family's fields. Throws InvalidParameter naming
// the family for any other family, and for an address too short for its
// family.
SocketAddress unpack_sockaddr_of_any_type(std::string_view packed);
// The same for one family; a packed address of another family throws.
SocketAddress unpack_sockaddr_in(std::string_view packed);
SocketAddress unpack_sockaddr_in6(std::string_view packed);

// A 4-byte address as dotted decimal. Throws InvalidParameter for any other length.
std::string inet_ntoa(std::string_view binary);
// A 16-byte address as compressed text in lower case: the longest run of
// zero groups (a single zero group too; the first of equal runs) becomes
// "::". Throws InvalidParameter for any other length.
std::string inet6_ntoa(std::string_view binary);

}  // namespace Orvane::Socket::Micro
