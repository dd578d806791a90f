// Domain address and name-server lookups over the recursive resolver (a
// real server on loopback), and the system resolver's lookup (getaddrinfo)
// against this program's own /etc/hosts and /etc/resolv.conf.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "../files/LockTestSupport.hpp"
#include "DnsTestSupport.hpp"
#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "net/DnsRoots.hpp"
#include "net/SocketIP.hpp"

namespace {

using namespace std::chrono_literals;
using Orvane::DnsRoots;
namespace SocketIP = Orvane::SocketIP;

const char* kHosts =
    "127.0.0.1 localhost\n"
    "192.0.2.5 multi.host\n"
    "2001:db8::5 multi.host\n"
    "192.0.2.6 multi.host\n"
    "192.0.2.5 again.host multi.host\n";
// The only name server is on loopback, port 53 of this namespace: nothing
// listens there unless a test puts a silent server there.
const char* kResolvConf = "nameserver 127.0.0.1\noptions timeout:3 attempts:2\n";

class DomainLookup : public ::testing::Test {
protected:
    // Runs once for the whole suite, so all its tests share the same server and namespace. The
    // factory is set last, after nsd() has been called.
    static void SetUpTestSuite() {
        // The server's own address files (NAT map, bind cache) and the logs
        // come from an empty test root.
        root_dir_ = std::make_unique<FilesTest::TempDir>();
        // The scoped root is built on the temporary directory's path, so the directory must exist
        // first and outlast it; the teardown releases the two in the opposite order.
        root_ = std::make_unique<Orvane::Paths::ScopedTestRoot>(root_dir_->path());
        private_ = DnsTest::private_system_resolver(kHosts, kResolvConf);
        if (private_) {
            // Addresses of "this server", in the private namespace only.
            DnsTest::ip({"addr", "add", "192.0.2.10/32", "dev", "lo"});
            // nodad skips duplicate address detection. Otherwise the address would stay tentative
            // for a moment, and a test running at once might not find it usable.
            DnsTest::ip({"-6", "addr", "add", "2001:db8::1/128", "dev", "lo", "nodad"});
        }
        DnsTest::nsd();
        Orvane::DNS::Unbound::Singleton::set_factory([] { return DnsTest::nsd_context(); });
    }
    static void TearDownTestSuite() {
        // An empty factory takes back the one set above, so a suite that runs later in the same
        // process is not given the contexts of this one.
        Orvane::DNS::Unbound::Singleton::set_factory({});
        root_.reset();
        root_dir_.reset();
    }
    void needs_private_resolver() {
        if (!private_) GTEST_SKIP() << "needs root for a private network and mount namespace";
    }
    static inline bool private_ = false;
    static inline std::unique_ptr<FilesTest::TempDir> root_dir_;
    static inline std::unique_ptr<Orvane::Paths::ScopedTestRoot> root_;
};

// Takes the list by value, so the caller's stays as it was. Used where the order of the addresses
// is not part of what is tested.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(DomainLookup, AddressesAndTextRecordsThroughTheRecursiveResolver) {
    LockTest::CapturedLog log;
    DnsRoots dns;
    // Two DnsRoots objects must hand out one and the same resolver, hence the comparison of
    // addresses.
    EXPECT_EQ(&dns.get_resolver(), &DnsRoots().get_resolver());
    EXPECT_EQ(sorted(dns.get_ipv4_addresses_for_domain("www.test")),
              (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
    // The recursive path writes IPv6 addresses in full, eight groups of four digits. The system
    // resolver tests below get the short form, such as 2001:db8::5.
    EXPECT_EQ(dns.get_ipv6_addresses_for_domain("v6only.test"),
              std::vector<std::string>{"2001:0db8:0000:0000:0000:0000:0000:0001"});
    EXPECT_EQ(dns.get_txtdata_for_domain("txt.test"), std::vector<std::string>{"part one, part two"});
    EXPECT_TRUE(dns.get_ipv4_addresses_for_domain("nope.test").empty());

    auto many = dns.get_ipv4_addresses_for_domains({"local.test", "nope.test", "www.example.com"});
    // Each answer has the index of its question. An empty list means that the domain has no such
    // address; nullopt means that the lookup failed, and the log then names the domain and the
    // record type.
    ASSERT_EQ(many.size(), 3u);
    EXPECT_EQ(many[0], std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(many[1], std::vector<std::string>{});
    EXPECT_EQ(many[2], std::nullopt);
    EXPECT_TRUE(log.has("“www.example.com” (A)")) << log.text();

    auto both = dns.get_ip_addresses_for_domains({"v6only.test", "dual.test", "nope.test"});
    EXPECT_TRUE(both["v6only.test"].v4.empty());
    EXPECT_EQ(both["v6only.test"].v6.size(), 1u);
    EXPECT_EQ(both["dual.test"].v4, std::vector<std::string>{"192.0.2.20"});
    EXPECT_EQ(both["dual.test"].v6.size(), 2u);
    EXPECT_TRUE(both["nope.test"].v4.empty() && both["nope.test"].v6.empty());

    auto first = DnsRoots::resolve_addresses_for_domain("v6only.test");
    // A missing family is an empty string in this result, whereas resolve_ip_address_first reports
    // a missing address as nullopt.
    EXPECT_EQ(first.ipv4, "");
    EXPECT_EQ(first.ipv6, "2001:0db8:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(DnsRoots::resolve_ip_address_first("local.test"), "127.0.0.1");
    EXPECT_EQ(DnsRoots::resolve_ip_addresses("v6only.test", true).size(), 1u);
    EXPECT_EQ(DnsRoots::resolve_ip_address_first("nope.test"), std::nullopt);
}

TEST_F(DomainLookup, NameServersWithTheirFirstAddresses) {
    DnsRoots dns;
    auto ns = dns.get_nameservers_for_domain("shop.example.test");
    // Here each name server has one optional address; fetchnameservers below gives a list of
    // addresses per name.
    EXPECT_EQ(ns, (std::map<std::string, std::optional<std::string>>{{"ns1.test", "127.0.0.1"},
                                                                      {"ns2.example.test", "127.0.0.2"}}));
    EXPECT_EQ(sorted(DnsRoots::resolvenameservers("shop.example.test")),
              (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    EXPECT_TRUE(DnsRoots::resolvenameservers("nope.test").empty());

    auto found = DnsRoots::fetchnameservers("shop.example.test", false);
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.domain, "shop.example.test");
    EXPECT_EQ(sorted(found.first_ips), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    EXPECT_EQ(found.map["ns2.example.test"], std::vector<std::string>{"127.0.0.2"});

    // A domain that does not exist is no error here: found is false, the lists are empty, and the
    // name asked for still comes back in domain.
    auto none = DnsRoots::fetchnameservers("nope.test", false);
    EXPECT_FALSE(none.found);
    EXPECT_TRUE(none.first_ips.empty() && none.map.empty());
    EXPECT_EQ(none.domain, "nope.test");

    // Without addresses: the names, each with an empty list.
    auto names = DnsRoots::fetchnameservers("example.test", false, false);
    EXPECT_TRUE(names.found);
    EXPECT_TRUE(names.first_ips.empty());
    EXPECT_EQ(names.map.size(), 2u);
}

// Every address of the domain, IPv4 and IPv6, must be this server's.
TEST_F(DomainLookup, ADomainResidesOnlyLocallyWhenEveryAddressIsOurs) {
    DnsRoots dns;
    EXPECT_TRUE(dns.ensure_domain_resides_only_locally("local.test"));

    struct Case {
        const char* domain;
        const char* code;
        std::vector<std::string> addresses;
        const char* text;
    };
    // The addresses field holds only those of other servers, and the count in the text is the size
    // of that list. A foreign address, no address and an unregistered domain each have a code of
    // their own.
    const Case cases[] = {
        {"mixed.test", DnsRoots::REMOTE_ADDRESS, {"192.0.2.77"},
         "The domain “mixed.test” resolves to 1 IP address(es) of other servers: 192.0.2.77"},
        // Its A record is ours, its AAAA record another server's.
        {"v4local.test", DnsRoots::REMOTE_ADDRESS, {"2001:0db8:0000:0000:0000:0000:0000:0099"},
         "The domain “v4local.test” resolves to 1 IP address(es) of other servers: "
         "2001:0db8:0000:0000:0000:0000:0000:0099"},
        {"noaddr.test", DnsRoots::NO_ADDRESS, {}, "The domain “noaddr.test” does not resolve to any IP address."},
        {"nope.test", DnsRoots::NOT_REGISTERED, {}, "The domain “nope.test” is not registered."},
    };
    for (const auto& c : cases) {
        try {
            dns.ensure_domain_resides_only_locally(c.domain);
            // ADD_FAILURE lets the loop go on to the remaining domains, where FAIL would leave the
            // test.
            ADD_FAILURE() << c.domain << ": no error";
        } catch (const Orvane::Exception& e) {
            EXPECT_EQ(e.get("code"), c.code) << c.domain;
            EXPECT_EQ(e.get("domain"), c.domain);
            EXPECT_EQ(e.to_string_no_id(), c.text);
            if (!c.addresses.empty()) {
                EXPECT_EQ(e.get("addresses"), Orvane::Json(c.addresses));
            }
        }
    }

    // The registration check itself fails: a plain error ending with its text.
    try {
        // A refused query must not pass for "not registered". It raises a different type of
        // exception, whose text starts with the fixed sentence (found at position 0) and also
        // holds the reason.
        dns.ensure_domain_resides_only_locally("www.example.com");
        FAIL() << "no error";
    } catch (const Orvane::PlainError& e) {
        std::string what = e.what();
        EXPECT_EQ(what.find("The registration of the domain “www.example.com” could not be checked: "), 0u) << what;
        EXPECT_NE(what.find("REFUSED"), std::string::npos) << what;
    }
}

TEST_F(DomainLookup, AddressesBoundOnThisServerCountAsLocalInBothFamilies) {
    needs_private_resolver();
    DnsRoots dns;
    EXPECT_TRUE(dns.ensure_domain_resides_only_locally("v6only.test"));  // 2001:db8::1 on lo
    try {
        dns.ensure_domain_resides_only_locally("www.test");  // 192.0.2.10 is ours, .11 is not
        FAIL() << "no error";
    } catch (const Orvane::Exception& e) {
        EXPECT_EQ(e.get("addresses"), Orvane::Json(std::vector<std::string>{"192.0.2.11"}));
    }
}

// The system resolver's order is kept, and each address comes once (not
// once per socket type).
TEST_F(DomainLookup, TheSystemResolverGivesEachAddressOnceInItsOrder) {
    needs_private_resolver();
    // Without options only IPv4 comes back: the three IPv4 lines of multi.host shrink to two
    // addresses, since .5 is there twice.
    EXPECT_EQ(SocketIP::resolveIpAddress("multi.host"), (std::vector<std::string>{"192.0.2.5", "192.0.2.6"}));
    EXPECT_EQ(SocketIP::resolveIpAddress("multi.host", {.ipv6 = true}), std::vector<std::string>{"2001:db8::5"});
    auto any = SocketIP::resolveIpAddress("multi.host", {.any_proto = true});
    // The set leaves the order between the families open, but it would also hide a repeated
    // address, so the size of the list itself is checked as well.
    EXPECT_EQ(std::set<std::string>(any.begin(), any.end()),
              (std::set<std::string>{"192.0.2.5", "192.0.2.6", "2001:db8::5"}));
    EXPECT_EQ(any.size(), 3u);
    EXPECT_EQ(SocketIP::resolveIpAddress("multi.host", {.timeout = 5s}),
              (std::vector<std::string>{"192.0.2.5", "192.0.2.6"}));
    EXPECT_EQ(SocketIP::resolveIpAddress_first("multi.host"), "192.0.2.5");

    EXPECT_TRUE(SocketIP::resolveIpAddress("").empty());
    EXPECT_TRUE(SocketIP::resolveIpAddress("unknown.host").empty());
    EXPECT_EQ(SocketIP::resolveIpAddress_first("unknown.host"), std::nullopt);
    EXPECT_EQ(SocketIP::resolveIpAddress("192.0.2.9"), std::vector<std::string>{"192.0.2.9"});
}

// A name server that never answers: the time-out returns what was found
// (nothing) on time, without an alarm.
TEST_F(DomainLookup, TheSystemResolverLookupEndsAtItsTimeout) {
    needs_private_resolver();
    // Silent: bound where resolv.conf points, never read.
    Orvane::UniqueFd port53 = DnsTest::bound_socket(SOCK_DGRAM, 53);
    // The SIGALRM handler is noted before the lookup and compared afterwards. port53 has to stay
    // open meanwhile: with no socket there, the query could be refused at once instead of left
    // waiting.
    struct sigaction before {};
    ::sigaction(SIGALRM, nullptr, &before);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(SocketIP::resolveIpAddress("slow.name", {.timeout = 1s}).empty());
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound, slightly under the 1 s allowed, shows that the lookup really waited and did
    // not just fail early.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);  // the resolver alone would wait 2 x 3 s
    struct sigaction after {};
    ::sigaction(SIGALRM, nullptr, &after);
    EXPECT_EQ(before.sa_handler, after.sa_handler);
    // alarm(0) returns the seconds left on a pending alarm, so 0 means that the lookup left none
    // running.
    EXPECT_EQ(::alarm(0), 0u);
}

TEST_F(DomainLookup, TheFirstAddressComesFromTheSystemResolverElseTheRecursiveOne) {
    needs_private_resolver();
    // multi.host is answered from the hosts file. local.test is not in it and falls through to the
    // recursive resolver; nullopt remains when neither finds an address.
    EXPECT_EQ(DnsRoots::resolveIpAddressBAMP("multi.host"), "192.0.2.5");
    EXPECT_EQ(DnsRoots::resolveIpAddressBAMP("local.test"), "127.0.0.1");  // unknown to the system resolver
    EXPECT_EQ(DnsRoots::resolveIpAddressBAMP("nope.test"), std::nullopt);
}

}  // namespace
