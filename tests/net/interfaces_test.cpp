#include "net/Interface.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "NetTestSupport.hpp"
#include "core/Exception.hpp"

using NetTest::ip_json;
using Orvane::IO::Interface;
using Orvane::Json;
using Strings = std::vector<std::string>;

namespace {

// The first IPv4 address labelled with the interface's own name, as the
// interface ioctl reports it.
std::optional<std::string> primary_ipv4(const Json& link) {
    for (const auto& a : link["addr_info"])
        if (a["family"] == "inet" && a.value("label", "") == link["ifname"]) return a["local"].get<std::string>();
    return std::nullopt;
}

}  // namespace

TEST(Interface, NamesAddressesAndHardwareAddressesMatchIpForEveryInterface) {
    NETTEST_REQUIRE_ROOT();
    NetTest::in_private_netns([] {
        NetTest::build_lab();
        Interface ifs;
        Json links = ip_json({"addr"});
        ASSERT_GE(links.size(), 5u);
        bool saw_down = false;
        for (const auto& link : links) {
            const std::string name = link["ifname"];
            const std::string index = std::to_string(link["ifindex"].get<int>());
            SCOPED_TRACE(name);
            EXPECT_EQ(ifs.if_name(index), name);
            EXPECT_EQ(ifs.if_name(index + ":7"), name + ":7");
            EXPECT_EQ(ifs.if_addr(name), primary_ipv4(link));
            EXPECT_EQ(ifs.if_hwaddr(name), link["address"].get<std::string>());
            if (name == NetTest::kLongName) {
                saw_down = std::find(link["flags"].begin(), link["flags"].end(), "UP") == link["flags"].end();
                EXPECT_EQ(ifs.if_addr(name), "192.0.2.10");
            }
        }
        EXPECT_TRUE(saw_down) << "the 15-byte interface is there and down";
        // Cut to the field's 15 bytes, a 16-byte name would be that interface.
        EXPECT_THROW(ifs.if_addr(NetTest::kLongName + "X"), Orvane::Exception::InvalidParameter);
        EXPECT_THROW(ifs.if_hwaddr(NetTest::kLongName + "X"), Orvane::Exception::InvalidParameter);
        EXPECT_EQ(ifs.if_addr("veth1"), std::nullopt);
        EXPECT_EQ(ifs.if_addr("nosuch0"), std::nullopt);
        EXPECT_EQ(ifs.if_hwaddr("nosuch0"), std::nullopt);
        EXPECT_EQ(ifs.if_name("9999"), std::nullopt);
    });
}

TEST(Interface, NamesOfSixteenBytesOrMoreAndBadNumbersAreRefused) {
    Interface ifs;
    for (std::string name : {std::string("abcdefghijklmnop"), std::string(40, 'e'), std::string(), std::string("lo\0x", 4)}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(ifs.if_addr(name), Orvane::Exception::InvalidParameter);
        EXPECT_THROW(ifs.if_hwaddr(name), Orvane::Exception::InvalidParameter);
    }
    try {
        ifs.if_addr("abcdefghijklmnop");
    } catch (const Orvane::Exception& e) {
        EXPECT_EQ(e.to_en_string_no_id(), "The interface name “abcdefghijklmnop” is not 1 to 15 bytes long.");
    }
    EXPECT_EQ(ifs.if_hwaddr("lo"), "00:00:00:00:00:00");
    EXPECT_EQ(ifs.if_name("1"), "lo");
    for (const char* number : {"0", "0:1", "", "x", "-1", "1x"}) {
        SCOPED_TRACE(number);
        EXPECT_THROW(ifs.if_name(number), Orvane::Exception::InvalidParameter);
    }
}

TEST(InterfaceList, IsTheSortedInterfaceNamesOfBothFamilies) {
    NETTEST_REQUIRE_ROOT();
    NetTest::in_private_netns([] {
        NetTest::build_lab();
        Strings names;
        for (const auto& link : ip_json({"link"})) names.push_back(link["ifname"]);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(Interface::List::if_list(false), names);
        EXPECT_EQ(Interface::List::if_list(true), names);
        EXPECT_EQ(names, (Strings{NetTest::kLongName, "lo", "veth0", "veth1", "vpeer2"}));
    });
}

TEST(InterfaceList, AVenetHostAddsItsAddressLabels) {
    NETTEST_REQUIRE_ROOT();
    NetTest::in_private_netns([] {
        NetTest::ip({"link", "add", "venet0", "type", "veth", "peer", "name", "vp0"});
        NetTest::ip({"addr", "add", "10.2.0.1/32", "dev", "venet0", "label", "venet0:0"});
        NetTest::ip({"addr", "add", "10.2.0.2/32", "dev", "venet0", "label", "venet0:1"});
        NetTest::ip({"addr", "add", "10.2.0.3/32", "dev", "venet0"});
        EXPECT_EQ(Interface::List::if_list(false), (Strings{"lo", "venet0", "vp0", "venet0:0", "venet0:1"}));
    });
}
