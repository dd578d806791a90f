#include "net/IPv6Sort.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Strings = std::vector<std::string>;

TEST(IPv6Sort, OrdersByValueWithIPv4AmongTheMappedBlock) {
    Strings ips = {"fe80::1", "::ffff:1.2.3.5", "::10", "1.2.3.4", "::1", "::2", "FE80::0:1", "2001:db8::"};
    Strings& back = Orvane::IPv6::Sort::in_place(ips);
    EXPECT_EQ(&back, &ips);
    // Spellings keep their own text; "FE80::0:1" and "fe80::1" are one
    // address and keep their order (the sort is stable).
    EXPECT_EQ(ips, (Strings{"::1", "::2", "::10", "1.2.3.4", "::ffff:1.2.3.5", "2001:db8::", "fe80::1", "FE80::0:1"}));
}

TEST(IPv6Sort, TextsThatAreNoAddressSortAsZero) {
    Strings ips = {"::1", "bogus", "::", ""};
    Orvane::IPv6::Sort::in_place(ips);
    EXPECT_EQ(ips, (Strings{"bogus", "::", "", "::1"}));
    Strings none;
    EXPECT_TRUE(Orvane::IPv6::Sort::in_place(none).empty());
}
