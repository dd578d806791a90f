#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "NetTestSupport.hpp"
#include "config/ConfigFiles.hpp"
#include "config/GlobalCache.hpp"
#include "config/LoadWwwAcctConf.hpp"
#include "core/Exception.hpp"
#include "net/IPExpand.hpp"
#include "net/IPLocal.hpp"
#include "net/IPLoopback.hpp"
#include "net/MainIP.hpp"
#include "net/NAT.hpp"
#include "process/CachedCommand.hpp"

namespace Expand = Orvane::IP::Expand;
namespace MainIP = Orvane::DIp::MainIP;
namespace NAT = Orvane::NAT;
using NetTest::contains;
using Strings = std::vector<std::string>;

using NetTest::throw_text;

namespace {

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// Sets a file's modification time to `seconds_ago` before now.
void age_file(const std::string& path, long seconds_ago) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - seconds_ago;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace

// ---- Address forms ----

TEST(IPExpand, ExpandsAddressesAndFallsBackForOthers) {
    struct Case {
        const char* ip;
        int version;
        const char* expanded;
    } cases[] = {
        {"192.0.2.1", 6, "0000:0000:0000:0000:0000:ffff:c000:0201"},
        {"192.0.2.1", 4, "192.0.2.1"},
        {" [2001:DB8::1] ", 4, "2001:0db8:0000:0000:0000:0000:0000:0001"},
        {"::ffff:192.0.2.1", 6, "0000:0000:0000:0000:0000:ffff:c000:0201"},
        {"bogus", 4, "0.0.0.0"},
        {"bogus", 6, "0000:0000:0000:0000:0000:0000:0000:0000"},
        {"1::2::3", 4, "0000:0000:0000:0000:0000:0000:0000:0000"},
        {"300.1.2.3", 6, "0000:0000:0000:0000:0000:0000:0000:0000"},
    };
    for (const auto& c : cases) EXPECT_EQ(Expand::expand_ip(c.ip, c.version), c.expanded) << c.ip;
    EXPECT_EQ(Expand::expand_ip("192.0.2.1", 6).size(), 39u);
}

TEST(IPExpand, AddressesBecomeBitStringsOfTheirWidth) {
    EXPECT_EQ(Expand::ip2binary_string("192.0.2.1"), "11000000000000000000001000000001");
    EXPECT_EQ(Expand::ip2binary_string("::1"), std::string(127, '0') + "1");
    EXPECT_EQ(Expand::ip2binary_string("0.0.0.0"), std::string(32, '0'));
    EXPECT_EQ(Expand::ip2binary_string(""), "");
    // An octet above 255 never becomes nine bits; a short address no 24.
    for (const char* bad : {"300.1.1.1", "1.2.3", "1.2.3.4.5", "fe80::1::2", "x"})
        EXPECT_THROW(Expand::ip2binary_string(bad), Orvane::Exception::InvalidParameter) << bad;
}

TEST(IPExpand, RangesGiveTheirFirstAndLastAddressWithHostBitsCleared) {
    auto [first, last] = Expand::first_last_ip_in_range("192.0.2.0/24");
    ASSERT_EQ(first.size(), 128u);
    ASSERT_EQ(last.size(), 128u);
    EXPECT_EQ(first.substr(0, 120), last.substr(0, 120));
    EXPECT_EQ(last.substr(120), "11111111");
    EXPECT_EQ(first.substr(120), "00000000");
    EXPECT_EQ(first.substr(0, 96), std::string(80, '0') + std::string(16, '1'));
    // A host address inside the range names the same range.
    EXPECT_EQ(Expand::first_last_ip_in_range("192.0.2.77/24"), std::make_pair(first, last));
    auto [f6, l6] = Expand::first_last_ip_in_range("2001:db8:ff::1/32");
    EXPECT_EQ(f6, Expand::ip2binary_string("2001:db8::"));
    EXPECT_EQ(l6, Expand::ip2binary_string("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"));
    auto [fa, la] = Expand::first_last_ip_in_range("0.0.0.0/0");
    EXPECT_EQ(la.substr(96), std::string(32, '1'));
    EXPECT_EQ(fa.substr(96), std::string(32, '0'));
}

TEST(IPExpand, BadRangesAreRefusedNamingTheRange) {
    struct Case {
        const char* range;
        const char* why;
    } cases[] = {
        {"192.0.2.0", "it has no prefix length"},
        {"192.0.2.0/33", "the prefix length is not 0 to 32"},
        {"::/129", "the prefix length is not 0 to 128"},
        {"10.0.0.0/-1", "the prefix length is not 0 to 32"},
        {"10.0.0.0/", "the prefix length is not a number"},
        {"10.0.0.0/8x", "the prefix length is not a number"},
        {"300.0.0.0/8", "the address is invalid"},
        {"10.0.0/8", "the address is invalid"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(throw_text([&] { Expand::first_last_ip_in_range(c.range); }),
                  std::string("The range “") + c.range + "” is invalid: " + c.why);
}

TEST(IPLoopback, KnowsTheSpellingsAndOnlyValidAddressesUnderThePrefixes) {
    for (const char* yes : {"127.0.0.1", "::1", "0:0:0:0:0:0:0:1", "0000:0000:0000:0000:0000:0000:0000:0001",
                            "localhost", "localhost.localdomain", "localhost6", "127.0.0.53", "127.255.255.254",
                            "::ffff:127.0.0.1", "0000:0000:0000:0000:0000:ffff:7f00:0001"})
        EXPECT_TRUE(Orvane::IP::Loopback::is_loopback(yes)) << yes;
    for (const char* no : {"", "127.evil.example", "127.", "127.0.0.256", "::ffff:127.bad", "128.0.0.1", "::2",
                           "localhost.evil.example", "0000:0000:0000:0000:0000:ffff:7fzz:0001"})
        EXPECT_FALSE(Orvane::IP::Loopback::is_loopback(no)) << no;
}

// ---- The NAT map ----

namespace {
const char* kNatFixture =
    "10.0.0.1 203.0.113.1\n"
    "10.0.0.2\t203.0.113.1\n"        // shares its public address: a duplicate
    "10.0.0.3\n"                      // no public counterpart
    "  10.0.0.4   203.0.113.4  comment\n"
    "bogus 203.0.113.9\n"             // refused: the local address is invalid
    "10.0.0.5 bogus\n"                // refused: the public address is invalid
    "300.1.1.1\n"                     // refused
    "\n"
    "10.0.0.6 203.0.113.6\n";
}

TEST(NATObject, ReadsTheMapWithDuplicatesAndLocalOnlyAddressesAndRefusesBadLines) {
    NetTest::PanelRoot root;
    write_file(root.path("ovnat"), kNatFixture);
    NAT::Object nat(root.path("ovnat"));
    EXPECT_TRUE(nat.enabled());
    EXPECT_TRUE(nat.file_read());
    EXPECT_EQ(nat.nat_data(), kNatFixture);
    EXPECT_EQ(nat.ovnat_data(), (std::map<std::string, std::string>{
                                    {"10.0.0.1", "203.0.113.1"}, {"10.0.0.4", "203.0.113.4"}, {"10.0.0.6", "203.0.113.6"}}));
    EXPECT_EQ(nat.dups(), (std::map<std::string, std::string>{{"10.0.0.2", "203.0.113.1"}}));
    EXPECT_EQ(nat.only_local_ip(), Strings{"10.0.0.3"});
    std::string log = root.error_log();
    for (const char* line : {"bogus 203.0.113.9", "10.0.0.5 bogus", "300.1.1.1"})
        EXPECT_TRUE(contains(log, std::string("Ignoring the invalid line “") + line + "”")) << line << "\n" << log;

    EXPECT_EQ(nat.get_public_ip("10.0.0.1"), "203.0.113.1");
    EXPECT_EQ(nat.get_public_ip("10.0.0.9"), "10.0.0.9");
    EXPECT_EQ(nat.get_public_ip(""), "");
    EXPECT_EQ(nat.get_local_ip("203.0.113.1"), "10.0.0.1");
    EXPECT_EQ(nat.get_local_ip("203.0.113.99"), "203.0.113.99");
    EXPECT_EQ(nat.get_public_ip_raw("10.0.0.1"), "203.0.113.1");
    EXPECT_EQ(nat.get_public_ip_raw("10.0.0.2"), "203.0.113.1");
    EXPECT_EQ(nat.get_public_ip_raw("10.0.0.3"), "");
    EXPECT_EQ(nat.get_public_ip_raw("10.0.0.5"), NAT::UNKNOWN_ADDRESS_MARKER);
    EXPECT_EQ(nat.get_public_ip_raw("10.0.0.99"), NAT::UNKNOWN_ADDRESS_MARKER);
    EXPECT_EQ(nat.get_all_public_ips(), (Strings{"203.0.113.1", "203.0.113.4", "203.0.113.6"}));
    using P = NAT::Pair;
    EXPECT_EQ(nat.ordered_list(), (std::vector<std::vector<P>>{{P{"10.0.0.1", "203.0.113.1"}, P{"10.0.0.2", "203.0.113.1"}},
                                                               {P{"10.0.0.3", ""}},
                                                               {P{"10.0.0.4", "203.0.113.4"}},
                                                               {P{"10.0.0.6", "203.0.113.6"}}}));
}

TEST(NATObject, AnEmptyOrMissingFileMeansNoNat) {
    NetTest::PanelRoot root;
    write_file(root.path("empty"), "");
    for (const auto& file : {root.path("empty"), root.path("missing")}) {
        NAT::Object nat(file);
        EXPECT_FALSE(nat.enabled());
        EXPECT_FALSE(nat.file_read());
        EXPECT_EQ(nat.get_public_ip("10.0.0.1"), "10.0.0.1");
        EXPECT_EQ(nat.get_local_ip("203.0.113.1"), "203.0.113.1");
        EXPECT_EQ(nat.get_public_ip_raw("10.0.0.1"), NAT::NO_NAT_MARKER);
        EXPECT_TRUE(nat.get_all_public_ips().empty());
        EXPECT_TRUE(nat.ordered_list().empty());
    }
    EXPECT_EQ(root.error_log(), "");
}

TEST(NATObject, AFileTheUserCannotReadMeansNoNatAndOneThatCannotBeOpenedThrows) {
    NetTest::PanelRoot root;
    std::filesystem::create_directories(root.path("dir"));
    EXPECT_EQ(throw_text([&] { NAT::Object nat(root.path("dir")); }),
              "The system failed to open the file “" + root.path("dir") + "” in mode “<” because of an error: Invalid argument");
    if (::geteuid() != 0) GTEST_SKIP() << "the unreadable case needs root to drop to 65534";
    OrvaneTest::TempDir open_dir;
    ::chmod(open_dir.path().c_str(), 0755);
    write_file(open_dir / "ovnat", kNatFixture, 0600);
    auto r = OrvaneTest::run_child([&] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 3;
        NAT::Object nat(open_dir / "ovnat");
        return nat.enabled() || nat.file_read() ? 1 : 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}

TEST(NATObject, AReloadForgetsEverythingTheEarlierFileGave) {
    NetTest::PanelRoot root;
    const std::string file = root.path("ovnat");
    write_file(file, kNatFixture);
    NAT::set_ovnat(std::make_shared<NAT::Object>(file));
    EXPECT_TRUE(NAT::is_nat());
    ASSERT_EQ(NAT::get_local_ip("203.0.113.4"), "10.0.0.4");  // builds the reverse map
    ASSERT_EQ(NAT::ordered_list().size(), 4u);                // and the ordered list
    write_file(file, "10.0.0.7 203.0.113.7\n");
    EXPECT_TRUE(NAT::reload());
    const NAT::Object& nat = NAT::ovnat();
    EXPECT_TRUE(nat.dups().empty());
    EXPECT_TRUE(nat.only_local_ip().empty());
    EXPECT_EQ(NAT::get_local_ip("203.0.113.4"), "203.0.113.4");
    EXPECT_EQ(NAT::get_local_ip("203.0.113.7"), "10.0.0.7");
    EXPECT_EQ(NAT::get_public_ip_raw("10.0.0.2"), NAT::UNKNOWN_ADDRESS_MARKER);
    EXPECT_EQ(NAT::ordered_list(), (std::vector<std::vector<NAT::Pair>>{{{"10.0.0.7", "203.0.113.7"}}}));
    EXPECT_EQ(NAT::get_all_public_ips(), Strings{"203.0.113.7"});
    // Emptied: nothing at all is left.
    write_file(file, "");
    EXPECT_FALSE(NAT::reload());
    EXPECT_FALSE(NAT::is_nat());
    EXPECT_EQ(NAT::get_local_ip("203.0.113.7"), "203.0.113.7");
    EXPECT_TRUE(NAT::ordered_list().empty());
    NAT::set_ovnat(nullptr);
}

// ---- Non-local bind cache and the bound test ----

TEST(NonlocalBindCache, TheFileSizeGivesTheSettingOncePerProcess) {
    namespace Cache = Orvane::IP::NonlocalBind::Cache;
    NetTest::PanelRoot root;
    const std::string file = Orvane::ConfigFiles::nonlocal_bind_cache_file();
    struct Case {
        int size;  // -1: no file
        std::optional<bool> value;
        bool warns;
    } cases[] = {{1, true, false}, {0, false, false}, {2, std::nullopt, false}, {5, std::nullopt, true},
                 {-1, std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::filesystem::remove(file);
        if (c.size >= 0) write_file(file, std::string(static_cast<size_t>(c.size), 'x'));
        const size_t logged = root.error_log().size();
        Cache::forget();
        EXPECT_EQ(Cache::ipv4_ip_nonlocal_bind_is_enabled(), c.value);
        std::string added = root.error_log().substr(logged);
        EXPECT_EQ(contains(added, "The cache “" + file + "” has the impossible size 5."), c.warns) << added;
    }
    // Read once: a later change is not seen until the process forgets.
    write_file(file, "x");
    Cache::forget();
    EXPECT_EQ(Cache::ipv4_ip_nonlocal_bind_is_enabled(), true);
    write_file(file, "");
    EXPECT_EQ(Cache::ipv4_ip_nonlocal_bind_is_enabled(), true);
    Cache::forget();
    EXPECT_EQ(Cache::ipv4_ip_nonlocal_bind_is_enabled(), false);
    Cache::forget();
}

TEST(IPBound, AProbeBindAnswersWhenNonLocalBindsAreOffAndTheConfiguredListOtherwise) {
    NETTEST_REQUIRE_ROOT();
    NetTest::in_private_netns([] {
        namespace Bound = Orvane::IP::Bound;
        NetTest::PanelRoot root;
        NetTest::build_lab();
        const std::string file = Orvane::ConfigFiles::nonlocal_bind_cache_file();
        write_file(file, "");  // disabled: the probe decides
        Orvane::IP::NonlocalBind::Cache::forget();
        for (const char* yes : {"10.1.0.1", "198.51.100.7", "192.0.2.10", "127.0.0.1", "127.0.0.2"})
            EXPECT_TRUE(Bound::ipv4_is_bound(yes)) << yes;
        for (const char* no : {"203.0.113.9", "10.1.0.2", "bogus", "", "0.1.2.3"})
            EXPECT_FALSE(Bound::ipv4_is_bound(no)) << no;
        EXPECT_FALSE(Bound::ipv4_is_bound("230.0.0.1"));
        EXPECT_TRUE(contains(root.error_log(), "The address “230.0.0.1” is a multicast address")) << root.error_log();

        // With non-local binds on, a probe would bind anything: only the
        // configured addresses count.
        std::ofstream("/proc/sys/net/ipv4/ip_nonlocal_bind") << "1\n";
        write_file(file, "x");
        Orvane::IP::NonlocalBind::Cache::forget();
        EXPECT_TRUE(Bound::ipv4_is_bound("10.1.0.5"));
        EXPECT_FALSE(Bound::ipv4_is_bound("203.0.113.9"));
        EXPECT_FALSE(Bound::ipv4_is_bound("127.0.0.2"));  // bindable, but not a configured address
        Orvane::IP::NonlocalBind::Cache::forget();
    });
}

TEST(IPLocalCheck, LoopbackPublicIPv6BoundAndNatPublicAddressesAreLocal) {
    NETTEST_REQUIRE_ROOT();
    NetTest::in_private_netns([] {
        namespace LC = Orvane::IP::LocalCheck;
        NetTest::PanelRoot root;
        NetTest::build_lab();
        write_file(Orvane::ConfigFiles::nonlocal_bind_cache_file(), "");
        Orvane::IP::NonlocalBind::Cache::forget();
        write_file(Orvane::ConfigFiles::nat_file(), "10.1.0.1 203.0.113.50\n10.9.0.1 203.0.113.51\n");
        NAT::set_ovnat(nullptr);
        for (const char* yes : {"::1", "localhost", "127.0.0.9", "2001:db8:1::1", "2001:0DB8:1:0:0:0:0:1",
                                "2001:db8:2::2", "10.1.0.1", "203.0.113.50"})
            EXPECT_TRUE(LC::ip_is_on_local_server(yes)) << yes;
        // 203.0.113.51 maps to a local address that is not bound here.
        for (const char* no : {"2001:db8:1::99", "fe80::1", "10.1.0.2", "203.0.113.51", "10.9.0.1", "bogus"})
            EXPECT_FALSE(LC::ip_is_on_local_server(no)) << no;
        EXPECT_EQ(throw_text([] { LC::ip_is_on_local_server(""); }), "Provide the “ip” parameter.");
        NAT::set_ovnat(nullptr);
        Orvane::IP::NonlocalBind::Cache::forget();
    });
}

// ---- The main IP ----

namespace {

// A panel root with the account-creation configuration, a main-IP file
// directory, a home for the command cache, and (unless `real_tool`) a fake
// IP-configuration tool that logs its arguments and prints `listing`.
struct MainIPRoot {
    NetTest::PanelRoot root;
    std::string tool_log = root.path("tool.log");
    MainIPRoot() {
        std::filesystem::create_directories(root.path("root"));  // root's home, for the command cache
        MainIP::default_product_dir(root.path("product"));
        MainIP::default_sbin_dir(root.path("sbin"));
        MainIP::default_conf_dir(root.path("etc"));
        std::filesystem::create_directories(root.path("product"));
        std::filesystem::create_directories(root.path("sbin"));
        reset();
    }
    ~MainIPRoot() {
        reset();
        MainIP::default_product_dir(Orvane::Paths::root(Orvane::Paths::Root::Var));
        MainIP::default_sbin_dir(Orvane::Paths::root(Orvane::Paths::Root::Sbin));
        MainIP::default_conf_dir(Orvane::ConfigFiles::system_config_dir());
    }
    void reset() {
        MainIP::clearcache();
        Orvane::CachedCommand::clear_memory_cache();
        Orvane::Config::LoadWwwAcctConf::reset_mem_cache();
    }
    // The tool prints nothing when asked for device "eth9".
    void fake_tool(const std::string& listing) {
        write_file(root.path("listing"), listing);
        write_file(root.path("sbin/ip"),
                   "#!/bin/sh\necho \"$*\" >> " + tool_log + "\n[ \"$4\" = eth9 ] && exit 0\ncat " + root.path("listing") + "\n",
                   0755);
    }
    void conf(const std::string& text, long seconds_ago = 100000) {
        const std::string path = Orvane::Config::LoadWwwAcctConf::wwwacctconf();
        write_file(path, text);
        age_file(path, seconds_ago);
        Orvane::Config::LoadWwwAcctConf::reset_caches();
    }
    std::string tool_runs() const { return OrvaneTest::slurp(tool_log); }
};

const char* kListing =
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000\n"
    "    inet 127.0.0.1/8 scope host lo\n"
    "       valid_lft forever preferred_lft forever\n"
    "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP group default qlen 1000\n"
    "    inet 198.51.100.20/24 brd 198.51.100.255 scope global eth0\n"
    "    inet 198.51.100.21/24 scope global secondary eth0\n";

}  // namespace

TEST(MainIP, TheMainIPFileWinsWhenItHoldsAValidAddress) {
    MainIPRoot m;
    m.fake_tool(kListing);
    m.conf("");
    write_file(m.root.path("product/mainip"), "  192.0.2.44 \n");
    EXPECT_EQ(MainIP::getmainserverip(), "192.0.2.44");
    EXPECT_EQ(m.tool_runs(), "");
    m.reset();
    write_file(m.root.path("product/mainip"), "999.1.1.1\n");
    EXPECT_EQ(MainIP::getmainserverip(), "198.51.100.20");
    EXPECT_EQ(m.tool_runs(), "-4 addr show\n");
    // Cached for the process: the tool does not run again.
    EXPECT_EQ(MainIP::getmainserverip(), "198.51.100.20");
    EXPECT_EQ(m.tool_runs(), "-4 addr show\n");
}

TEST(MainIP, APrebuiltGlobalCacheAnswersWithoutRunningTheTool) {
    MainIPRoot m;
    m.fake_tool(kListing);
    m.conf("", 100000);
    const std::string cache = Orvane::ConfigFiles::global_cache_file(
        Orvane::GlobalCache::default_product_dir(), std::string(MainIP::GLOBAL_CACHE_NAME));
    Orvane::Json prebuilt = {{"command", {{m.root.path("sbin/ip") + " -4 addr show", "    inet 10.66.0.1/24 scope global eth0\n"}}},
                             {"file", Orvane::Json::object()},
                             {"data", Orvane::Json::object()}};
    write_file(cache, prebuilt.dump());
    Orvane::GlobalCache::clearcache();
    EXPECT_EQ(MainIP::getmainserverip(), "10.66.0.1");
    EXPECT_EQ(m.tool_runs(), "");
    Orvane::GlobalCache::clearcache();
}

TEST(MainIP, ADeviceThatListsNothingFallsBackToAllDevicesAndNothingAtAllWarns) {
    MainIPRoot m;
    m.fake_tool(kListing);
    m.conf("ETHDEV eth9\n");
    EXPECT_EQ(MainIP::getmainserverip(), "198.51.100.20");
    EXPECT_EQ(m.tool_runs(), "-4 addr show eth9\n-4 addr show eth9\n-4 addr show\n");
    m.reset();
    m.fake_tool("    inet 127.0.0.1/8 scope host lo\n");
    m.conf("");
    EXPECT_EQ(MainIP::getmainserverip(), MainIP::FALLBACK_MAIN_IP);
    EXPECT_TRUE(contains(m.root.error_log(), "No IPv4 address was found on this server.")) << m.root.error_log();
}

TEST(MainIP, GetmainipGivesABoundAddrAndOtherwiseTheToolsFirstAddress) {
    MainIPRoot m;
    m.fake_tool(kListing);
    // 127.0.0.1 is configured on every host; 203.0.113.9 on none.
    m.conf("ADDR 127.0.0.1\n");
    EXPECT_EQ(MainIP::getmainip(), "127.0.0.1");
    EXPECT_EQ(m.tool_runs(), "");
    m.reset();
    m.conf("ADDR 203.0.113.9\n", 200000);
    EXPECT_EQ(MainIP::getmainip(), "198.51.100.20");
    EXPECT_EQ(MainIP::getpublicmainserverip(), "198.51.100.20");
}

TEST(MainIP, WithoutTheToolAnInvalidAddrIsAnsweredButNeverCached) {
    MainIPRoot m;  // no tool
    m.conf("ADDR not-an-address\n");
    EXPECT_EQ(MainIP::getmainip(), "not-an-address");
    m.conf("ADDR 192.0.2.7\n", 200000);
    EXPECT_EQ(MainIP::getmainip(), "192.0.2.7");
    // A valid one is cached.
    m.conf("ADDR 192.0.2.8\n", 300000);
    EXPECT_EQ(MainIP::getmainip(), "192.0.2.7");
    // The main server IP is the configured one, but not cached either.
    EXPECT_EQ(MainIP::getmainserverip(), "192.0.2.8");
}

TEST(MainIP, WithoutTheToolAndWithoutAddrItIsFatalOrNothing) {
    MainIPRoot m;
    m.conf("");
    const std::string fatal =
        "The IP-configuration tool “ip” is missing from “" + m.root.path("sbin") + "”, and no main IP is configured.";
    EXPECT_TRUE(contains(throw_text([] { MainIP::getmainserverip(); }), fatal));
    EXPECT_TRUE(contains(m.root.error_log(), fatal)) << m.root.error_log();
    EXPECT_EQ(MainIP::getmainip(), std::nullopt);
    EXPECT_TRUE(contains(m.root.error_log(), "The IP-configuration tool “ip” is missing from")) << m.root.error_log();
}

TEST(MainIP, TheToolsCachedListingIsNeverTrustedFromBeforeTheConfigurationChanged) {
    NETTEST_REQUIRE_ROOT();
    NetTest::in_private_netns([] {
        // The real tool, whose binary is older than any cache file.
        MainIPRoot m;
        NetTest::build_lab();
        MainIP::default_sbin_dir("/sbin");
        namespace CU = Orvane::CachedCommand::Utils;
        auto path = CU::get_datastore_path(CU::get_datastore_filename("/sbin/ip", MainIP::IP_TOOL_ARGS));
        ASSERT_TRUE(path.has_value());
        auto plant = [&] {
            write_file(*path, "    inet 10.77.0.1/24 scope global eth9\n", 0600);
            age_file(*path, 30);
            Orvane::CachedCommand::clear_memory_cache();
            MainIP::clearcache();
        };
        // The configuration is older than the listing: the listing is used.
        plant();
        m.conf("", 1000);
        EXPECT_EQ(MainIP::getmainserverip(), "10.77.0.1");
        // Changed 10 seconds ago, after the listing was kept: the tool runs.
        plant();
        m.conf("", 10);
        EXPECT_EQ(MainIP::getmainserverip(), "10.1.0.1");
        // Changed just now.
        plant();
        m.conf("", 0);
        EXPECT_EQ(MainIP::getmainserverip(), "10.1.0.1");
    });
}

TEST(MainIP, TheFirstValidAddressSkipsLoopbackAndInvalidOnes) {
    EXPECT_EQ(MainIP::first_valid_address("    inet 127.0.0.1/8 scope host lo\n"
                                          "    inet 300.1.2.3/24 x\n"
                                          "    inet6 2001:db8::1/64\n"
                                          "    inet 10.0.0.9/8 brd 10.255.255.255 scope global eth0\n"),
              "10.0.0.9");
    EXPECT_EQ(MainIP::first_valid_address("inet 10.0.0.1.5/8\n"), std::nullopt);
    EXPECT_EQ(MainIP::first_valid_address(""), std::nullopt);
}
