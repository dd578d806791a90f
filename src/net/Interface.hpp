// Network interfaces as the kernel's interface ioctls report them (name by
// index, IPv4 address, hardware address), and the sorted list of interface
// names from routing netlink.
//
//   Orvane::IO::Interface ifs;
//   ifs.if_name("2");        // "eth0"; "2:1" gives "eth0:1"
//   ifs.if_addr("eth0");     // "192.0.2.10"
//   ifs.if_hwaddr("eth0");   // "52:54:00:12:34:56"
//   Orvane::IO::Interface::List::if_list(false);   // {"eth0", "lo"}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/UniqueFd.hpp"

namespace Orvane::IO {

class Interface {
public:
    // Joins an interface name and an address label ("eth0" and "1": "eth0:1").
    static constexpr char LABEL_SEPARATOR = ':';

    // Opens the IPv4 stream socket the ioctls go through; throws
    // IO::SocketError with the system error text when it cannot.
    Interface();

    // The name of interface `number`, an index or "index:label" (the label
    // is appended after LABEL_SEPARATOR). Nothing when no interface has that
    // index. Throws InvalidParameter for index 0 or a number that is none.
    std::optional<std::string> if_name(std::string_view number) const;
    // The interface's IPv4 address as dotted text; nothing when it has none.
    std::optional<std::string> if_addr(std::string_view name) const;
    // The interface's hardware address as six lower-case hex bytes joined
    // by ":"; nothing on failure.
    std::optional<std::string> if_hwaddr(std::string_view name) const;
    // if_addr and if_hwaddr throw InvalidParameter for a name that does not
    // fit the kernel's 16-byte name field with its NUL (16 bytes or more).

    struct List {
        // The names of the interfaces (of the IPv4 or, with `ipv6`, the IPv6
        // family), sorted. On a container host whose interfaces are venet
        // devices, the address labels (the container addresses' names) are
        // added too.
        static std::vector<std::string> if_list(bool ipv6 = false);
    };

private:
    UniqueFd fd_;
};

}  // namespace Orvane::IO
