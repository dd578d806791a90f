// The Linux socket numbers the network helpers speak. AF_INET (2), PF_INET
// (2), AF_INET6 (10), PF_INET6 (10), AF_UNIX (1), SOCK_STREAM (1),
// SOCK_NONBLOCK (2048), IPPROTO_TCP (6), SOL_SOCKET (1), SO_REUSEADDR (2),
// SO_PEERCRED (17), MSG_PEEK (2), MSG_NOSIGNAL (16384) and SHUT_RD/WR/RDWR
// (0/1/2) are the C library's own macros and are used as they are; this
// header adds the protocol numbers that have no macro of that name, and
// checks at compile time that the macros carry the numbers peers expect.
//
//   ::socket(AF_INET, SOCK_STREAM, Orvane::Socket::Constants::PROTO_TCP);
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace Orvane::Socket::Constants {

inline constexpr int PROTO_IP = IPPROTO_IP;
inline constexpr int PROTO_ICMP = IPPROTO_ICMP;
inline constexpr int PROTO_TCP = IPPROTO_TCP;
inline constexpr int PROTO_UDP = IPPROTO_UDP;

static_assert(AF_INET == 2 && PF_INET == 2 && AF_INET6 == 10 && PF_INET6 == 10 && AF_UNIX == 1);
static_assert(SOCK_STREAM == 1 && SOCK_NONBLOCK == 2048 && IPPROTO_TCP == 6);
static_assert(PROTO_IP == 0 && PROTO_ICMP == 1 && PROTO_TCP == 6 && PROTO_UDP == 17);
static_assert(SOL_SOCKET == 1 && SO_REUSEADDR == 2 && SO_PEERCRED == 17);
static_assert(MSG_PEEK == 2 && MSG_NOSIGNAL == 16384 && SHUT_RD == 0 && SHUT_WR == 1 && SHUT_RDWR == 2);

}  // namespace Orvane::Socket::Constants
