// The netlink reply reader on captured byte strings: the input is a list
// of datagrams (two length bytes, little-endian, then the bytes; a length
// with its top bit set comes from a port other than the kernel's), fed to a
// transaction and to an acknowledgement wait in place of the kernel's
// answers. Each reply's fixed part and attributes lie within its datagram.
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "net/Netlink.hpp"

namespace {

namespace NL = Orvane::Linux::Netlink;

std::vector<NL::Socket::Datagram> datagrams_of(std::string_view in) {
    std::vector<NL::Socket::Datagram> out;
    while (in.size() >= 2 && out.size() < 16) {
        const unsigned head = static_cast<unsigned char>(in[0]) | static_cast<unsigned char>(in[1]) << 8;
        in.remove_prefix(2);
        const size_t len = std::min<size_t>(head & 0x7fff, in.size());
        out.push_back({.bytes = std::string(in.substr(0, len)), .sender = (head & 0x8000) ? 4242u : 0u});
        in.remove_prefix(len);
    }
    return out;
}

// Hands out the datagrams in order, then refuses, as a socket whose peer
// went quiet would time out.
std::function<NL::Socket::Datagram()> reader(const std::vector<NL::Socket::Datagram>& list) {
    return [&list, next = size_t{0}]() mutable {
        if (next == list.size()) throw Orvane::PlainError("no more datagrams");
        return list[next++];
    };
}

bool within(std::string_view inner, const char* begin, size_t size) {
    return inner.empty() || (inner.data() >= begin && inner.data() + inner.size() <= begin + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    const auto list = datagrams_of(text_of(data, size));
    // A socket of our own each time, so that the sequence number the replies
    // must carry is always the first one (1).
    NL::Socket socket(NETLINK_ROUTE);
    accepted([&] {
        NL::netlink_transaction({
            .socket = socket,
            .request = {.type = RTM_GETLINK, .message = NL::bytes_of(ifinfomsg{.ifi_index = 0x7fffffff})},
            .receive_size = sizeof(ifaddrmsg),
            .payload_parser =
                [&](const NL::Reply& r) {
                    // The datagram itself was checked by the reader: what it
                    // hands on must lie within the message it came from.
                    const auto* msg = reinterpret_cast<const char*>(r.header);
                    const size_t len = r.header->nlmsg_len;
                    require(r.fixed.size() == sizeof(ifaddrmsg), "the fixed part has its size");
                    require(within(r.fixed, msg, len), "the fixed part lies within its message");
                    require(within(r.attributes, msg, len), "the attributes lie within their message");
                    NL::for_each_attribute(r.attributes, [&](uint16_t, std::string_view value) {
                        require(within(value, r.attributes.data(), r.attributes.size()),
                                "an attribute lies within the payload");
                    });
                },
            .read = reader(list),
        });
    });
    accepted([&] { (void)NL::expect_acknowledgment(socket, 1, reader(list)); });
    return 0;
}
