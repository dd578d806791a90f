/*
 * Tests the netlink code in two ways: against the live kernel, with the ip and ss tools as the
 * reference, and against replies built byte by byte. The live tests that need a known set of
 * interfaces and addresses run in a private network namespace. For built replies, message() and
 * the helpers over it lay out wire bytes, a deque holds them as datagrams, and a read callback
 * feeds them to the reply loop in place of the socket. Such replies must carry the sequence number
 * and port id of the request they answer, so a test asks the socket for next_sequence() just
 * before the transaction that will use that number.
 */
#include "net/Netlink.hpp"
#include "net/RtNetlink.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "NetTestSupport.hpp"
#include "core/Exception.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "files/UniqueFd.hpp"

namespace NL = Orvane::Linux::Netlink;
namespace RT = Orvane::Linux::RtNetlink;
using NetTest::ip_json;
using Orvane::Json;
using Orvane::UniqueFd;

using NetTest::throw_text;

namespace {

// The binary form of an address text, to compare two spellings.
std::string binary(const std::string& text) {
    // Sixteen bytes hold either family. The result is 4 or 16 raw bytes long, so an IPv4 address
    // never equals an IPv6 one, not even its mapped form.
    unsigned char buf[16];
    int af = text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    // A text that does not parse stays in the result, so two different bad texts do not compare
    // equal.
    if (::inet_pton(af, text.c_str(), buf) != 1) return "invalid:" + text;
    return std::string(reinterpret_cast<char*>(buf), af == AF_INET6 ? 16 : 4);
}

// Turns the scope word printed by ip into the kernel's number. A word outside the table makes at()
// throw, which fails the test instead of comparing a made-up value.
int scope_number(const std::string& name) {
    static const std::map<std::string, int> scopes = {
        {"global", RT_SCOPE_UNIVERSE}, {"site", RT_SCOPE_SITE}, {"link", RT_SCOPE_LINK}, {"host", RT_SCOPE_HOST}};
    return scopes.at(name);
}

std::string if_name_of(const std::vector<std::optional<std::string>>& names, int index) {
    size_t slot = static_cast<size_t>(index) - 1;
    return slot < names.size() && names[slot] ? *names[slot] : "<none>";
}

// A netlink message of `type` with `flags` and a payload, as a sender would
// put it on the wire.
std::string message(uint16_t type, uint16_t flags, uint32_t seq, uint32_t pid, const std::string& payload) {
    // The length field counts header and payload but not the padding added below: a payload of 5
    // bytes gives length 21 in a string of 24 bytes.
    nlmsghdr h{static_cast<uint32_t>(sizeof(nlmsghdr) + payload.size()), type, flags, seq, pid};
    std::string out = NL::bytes_of(h) + payload;
    // The padding puts the next message on a 4-byte boundary, so results can be joined with + into
    // one datagram.
    out.resize(NLMSG_ALIGN(out.size()), '\0');
    return out;
}
std::string error_message(uint32_t seq, uint32_t pid, int32_t code) {
    // The code goes in as given: zero for an acknowledgement, a negated errno such as -EPERM for a
    // refusal. The copy of the request's header inside nlmsgerr stays zero.
    nlmsgerr e{};
    e.error = code;
    return message(NLMSG_ERROR, 0, seq, pid, NL::bytes_of(e));
}
std::string link_message(uint32_t seq, uint32_t pid, uint16_t flags, int index, const std::string& name) {
    ifinfomsg ifi{};
    ifi.ifi_index = index;
    // The kernel sends interface names with their terminating NUL, so it is part of the value and
    // of the attribute's length.
    std::string value = name + '\0';
    // As with messages, the attribute's length leaves out the padding. For "lo" it is 4 + 3 = 7,
    // padded to 8, which makes the whole message 16 + 16 + 8 = 40 bytes.
    nlattr a{static_cast<uint16_t>(NLA_HDRLEN + value.size()), IFLA_IFNAME};
    std::string attr = NL::bytes_of(a) + value;
    attr.resize(NLA_ALIGN(attr.size()), '\0');
    return message(RTM_NEWLINK, flags, seq, pid, NL::bytes_of(ifi) + attr);
}

// A link dump on `socket` whose datagrams come from `script` (one per read).
std::vector<std::string> scripted_link_dump(NL::Socket& socket, std::deque<NL::Socket::Datagram> script) {
    // Collects the names in the order in which the parser sees them, so callers can check order as
    // well as content.
    std::vector<std::string> names;
    ifinfomsg req{};
    NL::netlink_transaction({.socket = socket,
                             .request = {.type = RTM_GETLINK, .flags = NLM_F_ROOT, .message = NL::bytes_of(req)},
                             .receive_size = sizeof(ifinfomsg),
                             .payload_parser =
                                 [&](const NL::Reply& r) {
                                     NL::for_each_attribute(r.attributes, [&](uint16_t type, std::string_view v) {
                                         // Cuts the value at its NUL. Without one, find() gives
                                         // npos and substr() keeps the whole value.
                                         if (type == IFLA_IFNAME) names.emplace_back(v.substr(0, v.find('\0')));
                                     });
                                 },
                             .read = [&] {
                                 // A loop that reads on after the end of the answer fails here
                                 // with an exception, where a real socket could block for ever.
                                 if (script.empty()) throw std::runtime_error("read past the script");
                                 auto d = script.front();
                                 script.pop_front();
                                 return d;
                             }});
    return names;
}

}  // namespace

// ---- Against the kernel, compared with the ip tool ----

TEST(RtNetlink, InterfaceNamesMatchIpLinkByIndex) {
    NETTEST_REQUIRE_ROOT();
    NetTest::in_private_netns([] {
        NetTest::build_lab();
        // The list of interfaces does not depend on the address family, so both runs are held
        // against the same full output of ip.
        for (int family : {AF_INET, AF_INET6}) {
            auto names = RT::get_interfaces(family);
            Json links = ip_json({"link"});
            size_t present = 0;
            // Indexes can have gaps, so the size of the list may exceed the number of interfaces;
            // just the filled slots are counted.
            for (const auto& n : names) present += n.has_value();
            EXPECT_EQ(present, links.size());
            std::set<std::string> seen;
            for (const auto& link : links) {
                EXPECT_EQ(if_name_of(names, link["ifindex"].get<int>()), link["ifname"].get<std::string>());
                seen.insert(link["ifname"].get<std::string>());
            }
            // IFNAMSIZ is 16 with the NUL, so 15 bytes is the longest name an interface can have.
            EXPECT_TRUE(seen.count(NetTest::kLongName)) << "the 15-byte name is listed";
        }
    });
}

TEST(RtNetlink, AddressesMatchIpAddrFieldByField) {
    NETTEST_REQUIRE_ROOT();
    NetTest::in_private_netns([] {
        NetTest::build_lab();
        for (int family : {AF_INET, AF_INET6}) {
            const std::string fam = family == AF_INET ? "inet" : "inet6";
            auto ours = RT::get_interface_addresses(family);
            // (ifindex, binary address) -> ip's record
            std::map<std::pair<int, std::string>, Json> theirs;
            // The key holds the binary address because the two sides spell IPv6 differently: ip
            // compresses zeros, the code under test does not. The index is needed too, as one
            // address may sit on two interfaces.
            for (const auto& link : ip_json({"addr"}))
                for (const auto& a : link["addr_info"])
                    if (a["family"] == fam) theirs[{link["ifindex"].get<int>(), binary(a["local"])}] = a;
            // The loop below visits our records alone, so an address that we failed to list shows
            // up in this count and not there.
            EXPECT_EQ(ours.size(), theirs.size()) << fam;
            for (const auto& a : ours) {
                SCOPED_TRACE(fam + " " + a.ip);
                auto it = theirs.find({a.ifindex, binary(a.ip)});
                // An ASSERT returns from the lambda, so the end iterator is not dereferenced in
                // the next line.
                ASSERT_NE(it, theirs.end());
                const Json& t = it->second;
                EXPECT_EQ(a.address, binary(t["local"]));
                EXPECT_EQ(a.prefix, t["prefixlen"].get<int>());
                EXPECT_EQ(a.scope, scope_number(t["scope"]));
                // Both sides may lack a label; each absence becomes an empty text so that they
                // compare equal.
                EXPECT_EQ(a.label.value_or(""), t.value("label", ""));
                ASSERT_TRUE(a.cacheinfo.has_value());
                // The largest 32-bit value is the kernel's mark for a lifetime without end. An
                // address counts as temporary exactly when ip shows another value.
                EXPECT_EQ(a.temporary, t["valid_life_time"].get<uint64_t>() != 4294967295u);
            }
            // IPv6 texts are eight unpadded groups, uncompressed.
            if (family == AF_INET6)
                for (const auto& a : ours)
                    if (binary(a.ip) == binary("2001:db8:2::2")) {
                        EXPECT_EQ(a.ip, "2001:db8:2:0:0:0:0:2");
                        EXPECT_TRUE(a.temporary);
                    }
        }
    });
}

TEST(RtNetlink, GlobalAddressesByInterfaceMatchIpAddr) {
    NETTEST_REQUIRE_ROOT();
    NetTest::in_private_netns([] {
        NetTest::build_lab();
        auto ours = RT::get_addresses_by_interface(AF_INET);
        std::map<std::string, std::vector<std::string>> theirs;
        // Filters ip's records down to global scope, which is the selection the function under
        // test has to make by itself.
        for (const auto& link : ip_json({"-4", "addr"}))
            for (const auto& a : link["addr_info"])
                if (a["scope"] == "global") theirs[link["ifname"]].push_back(a["local"]);
        // The vectors are compared in order, so within an interface the addresses must come in the
        // order in which ip lists them.
        EXPECT_EQ(ours, theirs);
        // This comes after the comparison of the maps because operator[] would add an empty
        // "veth0" entry if there were none. The sort is by text and works on a copy.
        auto veth0 = ours["veth0"];
        std::sort(veth0.begin(), veth0.end());
        EXPECT_EQ(veth0, (std::vector<std::string>{"10.1.0.1", "10.1.0.5", "198.51.100.7"}));
        // The loopback address has host scope. An interface without a global address has no entry
        // at all, not an empty list.
        EXPECT_FALSE(ours.count("lo"));
    });
}

TEST(RtNetlink, RoutesMatchIpRouteGetForBothFamilies) {
    NETTEST_REQUIRE_ROOT();
    NetTest::in_private_netns([] {
        NetTest::build_lab();
        auto names = RT::get_interfaces(AF_INET);
        struct Case {
            const char* family;
            const char* destination;
        } cases[] = {{"AF_INET", "10.1.0.2"}, {"AF_INET", "127.0.0.9"}, {"AF_INET6", "2001:db8:1::2"}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.destination);
            auto routes = RT::get_route_to(c.family, c.destination);
            // An ASSERT, since routes[0] is read from here on.
            ASSERT_EQ(routes.size(), 1u);
            Json theirs = ip_json({"route", "get", c.destination})[0];
            // The destination is compared as text, so it must be spelled as ip spells it; the
            // source address below is compared in binary, where spelling does not matter.
            EXPECT_EQ(routes[0].addresses.at("dst"), theirs["dst"].get<std::string>());
            EXPECT_EQ(binary(routes[0].addresses.at("prefsrc")), binary(theirs["prefsrc"]));
            ASSERT_TRUE(routes[0].others.count(RTA_OIF));
            int oif;
            // The attribute is kept as raw bytes in host order. Copying them avoids reading an int
            // through a pointer that may not be aligned for it.
            std::memcpy(&oif, routes[0].others.at(RTA_OIF).data(), sizeof oif);
            EXPECT_EQ(if_name_of(names, oif), theirs["dev"].get<std::string>());
        }
    });
}

TEST(RtNetlink, UnreachableInvalidAndUnknownDestinationsThrow) {
    NETTEST_REQUIRE_ROOT();
    NetTest::in_private_netns([] {
        NetTest::build_lab();
        // 192.0.2.0/24 lies on the interface that is down: no route, for
        // the kernel and for ip alike.
        try {
            RT::get_route_to("AF_INET", "192.0.2.20");
            // Reached when the call returns normally; without this line a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const Orvane::Exception::SystemCall& e) {
            EXPECT_EQ(e.error(), ENETUNREACH);
        }
        // Asks ip for the same route, so that the expected failure is shown to come from the state
        // of the network and not from our request.
        auto run = Orvane::SafeRun::Object::run({.program = "/sbin/ip", .args = {"route", "get", "192.0.2.20"}});
        EXPECT_NE(run.CHILD_ERROR(), 0);
        // 300 does not fit into one byte of an address, so the text is refused before any route
        // can be asked for.
        EXPECT_EQ(throw_text([] { RT::get_route_to("AF_INET", "10.1.0.300"); }),
                  "The destination “10.1.0.300” is not an address of the family AF_INET.");
        // A valid IPv4 text is refused under AF_INET6; it is not turned into a mapped address.
        EXPECT_EQ(throw_text([] { RT::get_route_to("AF_INET6", "10.1.0.2"); }),
                  "The destination “10.1.0.2” is not an address of the family AF_INET6.");
        EXPECT_EQ(throw_text([] { RT::get_route_to("AF_PACKET", "10.1.0.2"); }),
                  "The address family “AF_PACKET” is not one of: AF_INET, AF_INET6.");
    });
}

TEST(RtNetlink, FirstInterfaceAndAddressSkipsReservedAddressesAndNamesTheLabel) {
    NETTEST_REQUIRE_ROOT();
    NetTest::in_private_netns([] {
        NetTest::build_lab();
        Json veth0 = ip_json({"link", "show", "veth0"})[0];
        // The expected names start with the interface's number, not its name. A label adds its
        // part from the colon on, so "veth0:7" on interface 5 would give "5:7".
        const std::string index = std::to_string(veth0["ifindex"].get<int>());
        // 10.1.0.1 and 10.1.0.5 come first but are private; 198.51.100.7 on
        // the label veth0:7 is the first public one.
        EXPECT_EQ(RT::get_first_interface_and_address(AF_INET),
                  std::make_pair(index + ":7", std::string("198.51.100.7")));
        // Global scope before link and host scope.
        auto v6 = RT::get_first_interface_and_address(AF_INET6);
        // Stops here if nothing was found, as the lines below dereference the optional.
        ASSERT_TRUE(v6);
        EXPECT_EQ(v6->first, index);
        EXPECT_EQ(v6->second, "2001:db8:1::1");
    });
}

TEST(RtNetlink, FirstInterfaceFallsBackToAReservedAddress) {
    NETTEST_REQUIRE_ROOT();
    NetTest::in_private_netns([] {
        NetTest::ip({"link", "set", "lo", "up"});
        EXPECT_EQ(RT::get_first_interface_and_address(AF_INET), std::make_pair(std::string("1"), std::string("127.0.0.1")));
    });
}

TEST(RtNetlink, ReservedAddressPrefixes) {
    // Covers both ends of 172.16 to 172.31 and the range from 224 up to 255.
    for (const char* ip : {"10.0.0.1", "127.0.0.1", "169.254.3.4", "192.168.1.1", "172.16.0.1", "172.20.1.1",
                           "172.31.255.255", "224.0.0.1", "230.0.0.1", "255.255.255.255"})
        EXPECT_TRUE(RT::is_reserved_ipv4(ip)) << ip;
    for (const char* ip : {"172.32.0.1", "172.15.0.1", "100.1.2.3", "192.0.2.1", "223.255.255.255", "1.2.3.4", "",
                           "2001:db8::1", "3ffe::1"})
        EXPECT_FALSE(RT::is_reserved_ipv4(ip)) << ip;
    for (const char* ip : {"::1", "fe80::1", "FE80::abcd"}) EXPECT_TRUE(RT::is_reserved_ipv6(ip)) << ip;
    // "::2" differs from the loopback address in its last digit. "fe8::1" begins with the group
    // 0fe8, so it is not link-local although its text resembles fe80.
    for (const char* ip : {"2001:db8::1", "::2", "fe8::1"}) EXPECT_FALSE(RT::is_reserved_ipv6(ip)) << ip;
}

// ---- The reply loop ----

TEST(NetlinkTransaction, DatagramsFromOtherSendersAreDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may send to another process's netlink socket";
    NL::Socket ours(NETLINK_ROUTE);
    NL::Socket forger(NETLINK_ROUTE);
    // A forged refusal of exactly the next request, from another process's
    // socket: read as the kernel's it would fail the dump.
    std::string forged = error_message(ours.next_sequence(), ours.portid(), -EPERM);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = ours.portid();
    // The message has to be queued before the request is sent, so that the loop meets it first. If
    // sending failed, the test would pass without checking anything, hence the ASSERT.
    ASSERT_EQ(::sendto(forger.fd(), forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(forged.size()))
        << std::strerror(errno);
    auto names = RT::get_interfaces(AF_INET);  // a fresh socket: for the reference only
    std::vector<std::string> got;
    ifinfomsg req{};
    NL::netlink_transaction({.socket = ours,
                             .request = {.type = RTM_GETLINK, .flags = NLM_F_ROOT, .message = NL::bytes_of(req)},
                             .receive_size = sizeof(ifinfomsg),
                             .payload_parser = [&](const NL::Reply& r) {
                                 NL::for_each_attribute(r.attributes, [&](uint16_t type, std::string_view v) {
                                     if (type == IFLA_IFNAME) got.emplace_back(v.substr(0, v.find('\0')));
                                 });
                             }});
    // Drops the empty slots and keeps index order, so the dump must also deliver the links in that
    // order.
    std::vector<std::string> expected;
    for (const auto& n : names)
        if (n) expected.push_back(*n);
    EXPECT_EQ(got, expected);
}

TEST(NetlinkTransaction, ALateAnswerToAnEarlierRequestIsDropped) {
    NL::Socket socket(NETLINK_ROUTE);
    ifinfomsg one{};
    one.ifi_index = 1;  // loopback, a single answer that is never read
    // Its answer stays queued and carries sequence number 1. The dump below is the second request
    // on this socket and therefore expects 2.
    NL::send_request(socket, {.type = RTM_GETLINK, .message = NL::bytes_of(one)});
    ifinfomsg all{};
    size_t replies = 0;
    NL::netlink_transaction({.socket = socket,
                             .request = {.type = RTM_GETLINK, .flags = NLM_F_ROOT, .message = NL::bytes_of(all)},
                             .receive_size = sizeof(ifinfomsg),
                             .payload_parser = [&](const NL::Reply& r) {
                                 EXPECT_EQ(r.header->nlmsg_seq, 2u);
                                 ++replies;
                             }});
    size_t links = 0;
    for (const auto& n : RT::get_interfaces(AF_INET)) links += n.has_value();
    // Taking the stray answer would spoil the count; being a single reply, it could also end the
    // loop before the dump is read.
    EXPECT_EQ(replies, links);
}

TEST(NetlinkTransaction, EndsAtDoneAfterAMultipartReplyAndAfterASingleReply) {
    NL::Socket socket(NETLINK_ROUTE);
    const uint32_t pid = socket.portid();
    // Two datagrams of a multi-part reply, then its end.
    uint32_t seq = socket.next_sequence();
    // The first datagram holds two messages, so the loop must walk within a datagram as well as
    // read the next one. The 0 beside the bytes is the sender, the kernel's port id.
    auto names = scripted_link_dump(
        socket, {{link_message(seq, pid, NLM_F_MULTI, 1, "lo") + link_message(seq, pid, NLM_F_MULTI, 2, "eth0"), 0},
                 {link_message(seq, pid, NLM_F_MULTI, 3, "eth1"), 0},
                 {message(NLMSG_DONE, NLM_F_MULTI, seq, pid, std::string(4, '\0')), 0}});
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0", "eth1"}));
    // A reply without NLM_F_MULTI is the whole answer: nothing more is read.
    seq = socket.next_sequence();
    // The script has one datagram and a second read would throw, so getting the name back shows
    // that reading stopped.
    names = scripted_link_dump(socket, {{link_message(seq, pid, 0, 1, "lo"), 0}});
    EXPECT_EQ(names, (std::vector<std::string>{"lo"}));
}

TEST(NetlinkTransaction, AnErrorCodeOfZeroIsAnAcknowledgementAndOthersThrowTheirErrno) {
    NL::Socket socket(NETLINK_ROUTE);
    uint32_t seq = socket.next_sequence();
    // The acknowledgement ends the transaction without reaching the parser, so no name is
    // collected.
    EXPECT_TRUE(scripted_link_dump(socket, {{error_message(seq, socket.portid(), 0), 0}}).empty());
    seq = socket.next_sequence();
    try {
        scripted_link_dump(socket, {{error_message(seq, socket.portid(), -EPERM), 0}});
        ADD_FAILURE() << "no error";
    } catch (const Orvane::Exception::SystemCall& e) {
        // The exception carries the positive errno, so the sign of the code in the message has
        // been turned.
        EXPECT_EQ(e.error(), EPERM);
    }
}

TEST(NetlinkTransaction, MessageLengthsBelowTheHeaderOrPastTheDatagramAreErrors) {
    NL::Socket socket(NETLINK_ROUTE);
    // `length` is what the header claims, `datagram` the bytes that really arrive. A length of 0
    // matters most: a loop that trusted it would never move past the message.
    struct Case {
        uint32_t length;
        size_t datagram;
        const char* text;
    } cases[] = {
        {8, 16, "The netlink reply holds a message of 8 bytes at offset 0 of a datagram of 16 bytes."},
        {0, 16, "The netlink reply holds a message of 0 bytes at offset 0 of a datagram of 16 bytes."},
        {64, 20, "The netlink reply holds a message of 64 bytes at offset 0 of a datagram of 20 bytes."},
    };
    for (const auto& c : cases) {
        nlmsghdr h{c.length, RTM_NEWLINK, NLM_F_MULTI, socket.next_sequence(), socket.portid()};
        std::string bytes = NL::bytes_of(h);
        // Leaves 16 bytes as they are and fills up to 20 for the last case, so that its header is
        // whole and just the claimed 64 bytes are too many.
        bytes.resize(c.datagram, '\0');
        EXPECT_EQ(throw_text([&] { scripted_link_dump(socket, {{bytes, 0}}); }), c.text);
    }
    // A whole message followed by a stub of 4 bytes.
    uint32_t seq = socket.next_sequence();
    // The first message takes 40 bytes, so the stub starts at offset 40 of 44. Its four bytes are
    // too few for a header, and the error names the 4 bytes left, not the length they would spell.
    std::string stub = link_message(seq, socket.portid(), NLM_F_MULTI, 1, "lo") + std::string(4, '\1');
    EXPECT_EQ(throw_text([&] { scripted_link_dump(socket, {{stub, 0}}); }),
              "The netlink reply holds a message of 4 bytes at offset 40 of a datagram of 44 bytes.");
}

TEST(NetlinkSocket, ADatagramLargerThanOneReadIsReadWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may send to another process's netlink socket";
    NL::Socket ours(NETLINK_ROUTE);
    NL::Socket peer(NETLINK_ROUTE);
    // The content is no netlink message and need not be one, as receive() is called directly and
    // hands back the raw bytes with their sender.
    std::string big(20000, 'x');
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = ours.portid();
    ASSERT_EQ(::sendto(peer.fd(), big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(big.size()))
        << std::strerror(errno);
    auto d = ours.receive();
    EXPECT_EQ(d.bytes, big);
    EXPECT_EQ(d.sender, peer.portid());
}

// ---- Acknowledgements ----

TEST(NetlinkAcknowledgment, AddingAnAddressIsAcknowledgedAndAddingItAgainIsRefused) {
    NETTEST_REQUIRE_ROOT();
    NetTest::in_private_netns([] {
        NL::Socket socket(NETLINK_ROUTE);
        ifaddrmsg ifa{};
        ifa.ifa_family = AF_INET;
        ifa.ifa_prefixlen = 32;
        // Loopback has index 1 in a new namespace.
        ifa.ifa_index = 1;
        in_addr addr{};
        ::inet_pton(AF_INET, "10.9.9.9", &addr);
        // Header and IPv4 address make 8 bytes, already a multiple of 4, so this attribute needs
        // no padding.
        nlattr a{static_cast<uint16_t>(NLA_HDRLEN + 4), IFA_LOCAL};
        std::string msg = NL::bytes_of(ifa) + NL::bytes_of(a) + NL::bytes_of(addr);
        // NLM_F_ACK asks for an answer on success too; without it expect_acknowledgment() would
        // wait for a message that does not come. NLM_F_EXCL turns an address that already exists
        // into an error.
        NL::Request add{.type = RTM_NEWADDR, .flags = NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, .message = msg};
        uint32_t seq = NL::send_request(socket, add);
        EXPECT_EQ(NL::expect_acknowledgment(socket, seq), std::nullopt);
        Json lo = ip_json({"-4", "addr", "show", "dev", "lo"})[0];
        ASSERT_EQ(lo["addr_info"].size(), 1u);
        EXPECT_EQ(lo["addr_info"][0]["local"], "10.9.9.9");
        // The same bytes go out under a new sequence number, which the wait below has to use.
        seq = NL::send_request(socket, add);
        EXPECT_EQ(NL::expect_acknowledgment(socket, seq), "The kernel refused the netlink request: File exists");
    });
}

TEST(NetlinkAcknowledgment, SkipsOtherSequencesAndNamesOverrunsAndEnds) {
    NL::Socket socket(NETLINK_ROUTE);
    const uint32_t pid = socket.portid();
    // Waits for sequence number 7. Calling front() on an empty deque is undefined, so a script
    // must end with a datagram that settles the wait.
    auto scripted = [&](std::deque<NL::Socket::Datagram> script) {
        return NL::expect_acknowledgment(socket, 7, [&] {
            auto d = script.front();
            script.pop_front();
            return d;
        });
    };
    // Passes over a refusal with sequence number 6, then one with the right number but from sender
    // 99, and accepts the third. Taking either of the first two would return an error text.
    EXPECT_EQ(scripted({{error_message(6, pid, -EPERM), 0}, {error_message(7, pid, -EPERM), 99},
                        {error_message(7, pid, 0), 0}}),
              std::nullopt);
    EXPECT_EQ(scripted({{error_message(7, pid, -ENODEV), 0}}), "The kernel refused the netlink request: No such device");
    EXPECT_EQ(scripted({{message(NLMSG_OVERRUN, 0, 7, pid, ""), 0}}), "The netlink reply overran its buffer.");
    EXPECT_EQ(scripted({{message(NLMSG_DONE, 0, 7, pid, std::string(4, '\0')), 0}}),
              "The netlink reply ended without an acknowledgement.");
    // Codes that are no negated errno: the smallest one has no negation.
    EXPECT_EQ(scripted({{error_message(7, pid, INT32_MIN), 0}}),
              "The kernel refused the netlink request: error code -2147483648");
    // A positive code is no negated errno, so it is printed as a number and not looked up as an
    // error text.
    EXPECT_EQ(scripted({{error_message(7, pid, 5), 0}}), "The kernel refused the netlink request: error code 5");
    // A malformed reply comes back as a text here, while netlink_transaction() throws for the same
    // fault.
    EXPECT_EQ(scripted({{std::string(8, '\0'), 0}}),
              "The netlink acknowledgement could not be read: The netlink reply holds a message of 8 bytes at offset "
              "0 of a datagram of 8 bytes.");
}

// ---- Connection lookup ----

namespace {

// Owns the three sockets, so the connection lasts as long as the struct. Ports are in host byte
// order. `server` is filled last: if it is not valid, a step failed and the ports are still 0.
struct TcpPair {
    UniqueFd listener, client, server;
    uint16_t listen_port = 0, client_port = 0;
};

// A listener and a connection to it on `loopback`; the client socket is
// made with effective uid `client_uid`.
TcpPair connect_pair(int family, const char* loopback, uid_t client_uid) {
    TcpPair p;
    // The port stays 0, so the kernel picks a free one at bind(). getsockname() then writes it
    // back into `ss`, which connect() and `listen_port` use.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* s = reinterpret_cast<sockaddr_in*>(&ss);
        s->sin_family = AF_INET;
        ::inet_pton(AF_INET, loopback, &s->sin_addr);
        len = sizeof *s;
    } else {
        auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
        s->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, loopback, &s->sin6_addr);
        len = sizeof *s;
    }
    p.listener.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(p.listener.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(p.listener.get(), 1) != 0)
        return p;
    ::getsockname(p.listener.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    // Changes the effective uid alone. Real and saved uid stay 0, which is what allows the way
    // back after the socket is made; the kernel records a socket's owner when it is created.
    if (::setresuid(0, client_uid, 0) != 0) return p;
    p.client.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Going on under the other uid would falsify the tests that follow in this process, so it ends
    // at once.
    if (::setresuid(0, 0, 0) != 0) std::abort();
    // The kernel completes the handshake through the listener's backlog, so connect() can return
    // before accept4() is called and one thread is enough.
    if (::connect(p.client.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return p;
    p.server.reset(::accept4(p.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    sockaddr_storage mine{};
    socklen_t mlen = sizeof mine;
    ::getsockname(p.client.get(), reinterpret_cast<sockaddr*>(&mine), &mlen);
    auto port = [&](const sockaddr_storage& a) {
        return ntohs(family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                       : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    };
    p.listen_port = port(ss);
    p.client_port = port(mine);
    return p;
}

// ss's inode and owner of the connection whose local end is `local`.
std::pair<uint32_t, uint32_t> ss_inode_and_uid(const std::string& local) {
    // The options select TCP, add the extended data with uid and inode, and keep ports as numbers,
    // without which the comparison with `local` would fail.
    std::string out = NetTest::run_tool("/usr/bin/ss", {"-tien"});
    for (const auto& line : Orvane::Text::split(out, '\n')) {
        auto fields = Orvane::Text::split(line, ' ');
        bool found = false;
        for (const auto& f : fields) found |= f == local;
        if (!found || fields.size() < 5) continue;
        // The local address is the fourth column.
        std::vector<std::string> cols;
        // Splitting at single spaces leaves empty fields between padded columns; they are dropped
        // so that column numbers hold.
        for (const auto& f : fields)
            if (!f.empty()) cols.push_back(f);
        // Both ends are on this host, so the client's address also appears in the server's line,
        // as the peer in the fifth column. Checking the fourth picks the right end.
        if (cols.size() < 5 || cols[3] != local) continue;
        static const Orvane::Regex ino(R"(\bino:(\d+))"), uid(R"(\buid:(\d+))");
        auto i = ino.search(line);
        auto u = uid.search(line);
        // A field that ss leaves out counts as 0; ss prints no uid for sockets of root.
        return {i ? std::stoul(std::string(i->group(1))) : 0, u ? std::stoul(std::string(u->group(1))) : 0};
    }
    // No line matched. The caller sees this as inode 0, which it rejects.
    return {0, 0};
}

}  // namespace

TEST(NetlinkConnectionLookup, FindsLoopbackConnectionsAsSsShowsThem) {
    NETTEST_REQUIRE_ROOT();
    NetTest::in_private_netns([] {
        NetTest::ip({"link", "set", "lo", "up"});
        struct Case {
            int family;
            const char* address;
            const char* ss_form;
        } cases[] = {{AF_INET, "127.0.0.1", "127.0.0.1"}, {AF_INET6, "::1", "[::1]"}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.address);
            // The client socket is made as uid 65534, so that the owner is
            // seen to come from the kernel.
            TcpPair p = connect_pair(c.family, c.address, 65534);
            // Covers all failures in connect_pair(), since the accepted socket is its last step.
            ASSERT_TRUE(p.server.valid()) << std::strerror(errno);
            auto conn = NL::connection_lookup(c.address, p.client_port, c.address, p.listen_port);
            ASSERT_TRUE(conn.has_value());
            // ss puts IPv6 addresses in brackets before the port, hence the separate form in the
            // table.
            auto [inode, uid] = ss_inode_and_uid(std::string(c.ss_form) + ":" + std::to_string(p.client_port));
            EXPECT_NE(inode, 0u);
            EXPECT_EQ(conn->inode, inode);
            EXPECT_EQ(conn->uid, 65534u);
            EXPECT_EQ(uid, 65534u);
            EXPECT_EQ(conn->family, c.family);
            EXPECT_EQ(conn->state, 1);  // established
            EXPECT_EQ(conn->source, c.address);
            EXPECT_EQ(conn->destination, c.address);
            EXPECT_EQ(conn->source_port, p.client_port);
            EXPECT_EQ(conn->destination_port, p.listen_port);
            // The other direction is the server's end.
            auto back = NL::connection_lookup(c.address, p.listen_port, c.address, p.client_port);
            ASSERT_TRUE(back.has_value());
            // The server's socket was made after the return to uid 0, so its owner differs from
            // the client's; its inode must differ as well.
            EXPECT_EQ(back->uid, 0u);
            EXPECT_NE(back->inode, conn->inode);
            // No such connection.
            EXPECT_EQ(NL::connection_lookup(c.address, p.client_port, c.address, p.client_port), std::nullopt);
        }
    });
}

TEST(NetlinkConnectionLookup, PortsAndAddressesAreChecked) {
    // A port of 0 is treated like a missing parameter.
    EXPECT_EQ(throw_text([] { NL::connection_lookup("127.0.0.1", 0, "127.0.0.1", 80); }),
              "Provide the “source_port” parameter.");
    EXPECT_EQ(throw_text([] { NL::connection_lookup("127.0.0.1", 80, "127.0.0.1", 0); }),
              "Provide the “destination_port” parameter.");
    EXPECT_EQ(throw_text([] { NL::connection_lookup("127.0.0.1", 1, "127.0.0.256", 2); }),
              "The parameter “destination_address” has an invalid value: 127.0.0.256");
    // The other address is IPv6, so the source, having no colon, is put into mapped form before it
    // is parsed. That is why the message shows "::ffff:bogus" and not the text passed in.
    EXPECT_EQ(throw_text([] { NL::connection_lookup("bogus", 1, "::1", 2); }),
              "The parameter “source_address” has an invalid value: ::ffff:bogus");
}

TEST(RtNetlink, QueriesWorkForAnUnprivilegedUser) {
    NETTEST_REQUIRE_ROOT();
    // Runs in a child because giving up all three uids cannot be undone. The exit code tells which
    // step failed, and the child's error output is added to the report.
    auto r = OrvaneTest::run_child([] {
        // The group goes first: once the uids are dropped, the process may no longer change its
        // group ids.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 3;
        auto names = RT::get_interfaces(AF_INET);
        // Slot 0 belongs to index 1, the loopback interface. An empty slot compares unequal to
        // "lo" and fails too.
        if (names.empty() || names[0] != "lo") return 4;
        bool loopback = false;
        for (const auto& a : RT::get_interface_addresses(AF_INET)) loopback |= a.ip == "127.0.0.1";
        if (!loopback) return 5;
        auto routes = RT::get_route_to("AF_INET", "127.0.0.1");
        if (routes.size() != 1 || routes[0].addresses["prefsrc"] != "127.0.0.1") return 6;
        // Port 1 on loopback: no such connection.
        if (NL::connection_lookup("127.0.0.1", 1, "127.0.0.1", 1)) return 7;
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}
