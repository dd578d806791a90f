// The netlink numbers the route, address and socket-diagnostic queries use,
// as the kernel defines them (netlink(7), rtnetlink(7), sock_diag(7)). The
// structures themselves are the kernel's own C structs (<linux/rtnetlink.h>,
// <linux/inet_diag.h>); the checks below keep these names and the headers
// in step.
//
//   Orvane::Linux::NetlinkConstants::RTM_GETADDR   // 22
#pragma once

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace Orvane::Linux::NetlinkConstants {

// Most of these names are also macros of the C headers; where a macro is
// defined it wins, and names the same number (checked below).
inline constexpr int kPF_NETLINK = 16;
inline constexpr int kSOCK_DGRAM = 2;
inline constexpr int kNETLINK_INET_DIAG = 4;
inline constexpr uint16_t kTCPDIAG_GETSOCK = 18;
inline constexpr uint32_t kINET_DIAG_NOCOOKIE = 4294967295u;
// One read from a netlink socket takes at least this many bytes; a
// datagram that is larger is read whole, with a buffer grown to fit.
inline constexpr size_t READ_SIZE = 8192;

static_assert(PF_NETLINK == kPF_NETLINK && SOCK_DGRAM == kSOCK_DGRAM && AF_INET == 2 && AF_INET6 == 10);
static_assert(NETLINK_INET_DIAG == kNETLINK_INET_DIAG && TCPDIAG_GETSOCK == kTCPDIAG_GETSOCK);
static_assert(INET_DIAG_NOCOOKIE == kINET_DIAG_NOCOOKIE);
static_assert(NLMSG_NOOP == 1 && NLMSG_ERROR == 2 && NLMSG_DONE == 3 && NLMSG_OVERRUN == 4);
static_assert(NLM_F_REQUEST == 1 && NLM_F_MULTI == 2 && NLM_F_ACK == 4 && NLM_F_ROOT == 256);
static_assert(NLM_F_MATCH == 512 && NLM_F_EXCL == 512 && NLM_F_CREATE == 1024);
static_assert(RTM_GETLINK == 18 && RTM_GETADDR == 22 && RTM_GETROUTE == 26);
static_assert(RTA_DST == 1 && RTA_PREFSRC == 7 && IFLA_IFNAME == 3);
static_assert(IFA_ADDRESS == 1 && IFA_LOCAL == 2 && IFA_LABEL == 3 && IFA_CACHEINFO == 6);
static_assert(RT_SCOPE_UNIVERSE == 0 && RT_SCOPE_SITE == 200 && RT_SCOPE_LINK == 253);
static_assert(RT_SCOPE_HOST == 254 && RT_SCOPE_NOWHERE == 255);
// The record sizes the replies are split by.
static_assert(sizeof(nlmsghdr) == 16 && sizeof(ifaddrmsg) == 8 && sizeof(ifinfomsg) == 16 && sizeof(rtmsg) == 12);
static_assert(sizeof(inet_diag_req) == 60 && sizeof(inet_diag_msg) == 72 && sizeof(ifa_cacheinfo) == 16);

}  // namespace Orvane::Linux::NetlinkConstants
