// The resolver against a real authoritative server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "../files/LockTestSupport.hpp"
#include "../support/Child.hpp"
#include "DnsTestSupport.hpp"
#include "core/Exception.hpp"
#include "core/Finally.hpp"
#include "core/Paths.hpp"
#include "net/DnsUnbound.hpp"

namespace {

using namespace std::chrono_literals;
using Orvane::DNS::Unbound;
using Orvane::DNS::Records;
using Orvane::DNS::texts;

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

const Orvane::DNS::Query& find(const std::vector<Orvane::DNS::Query>& qs, const std::string& name,
                               const std::string& type) {
    for (const auto& q : qs)
        if (q.name == name && q.qtype == type) return q;
    throw std::runtime_error("no record for " + name);
}

// Every decoder against what the server really sends, in one batch that
// comes back in the order asked.
TEST(DnsResolver, DecodesEachCommonRecordTypeAndKeepsTheOrderOfTheRequest) {
    Unbound dns({.unbound = DnsTest::nsd_context()});
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"www.test", "A"},  {"v6only.test", "AAAA"}, {"mail.test", "MX"},  {"txt.test", "TXT"},
        {"test", "SOA"},    {"test", "NS"},          {"alias.test", "CNAME"}, {"caa.test", "CAA"},
        {"www.test", "HINFO"}};
    auto qs = dns.recursive_queries(pairs);
    ASSERT_EQ(qs.size(), pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(qs[i].name, pairs[i].first);
        EXPECT_EQ(qs[i].qtype, pairs[i].second);
        EXPECT_FALSE(qs[i].error) << qs[i].name << ": " << qs[i].error->to_string();
        ASSERT_TRUE(qs[i].result) << qs[i].name;
    }
    EXPECT_EQ(sorted(texts(*qs[0].decoded_data)), (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
    EXPECT_EQ(texts(*qs[1].decoded_data), (std::vector<std::string>{"2001:0db8:0000:0000:0000:0000:0000:0001"}));

    std::vector<Orvane::DNS::MxRecord> mx;
    for (auto& r : *qs[2].decoded_data) mx.push_back(std::get<Orvane::DNS::MxRecord>(r));
    std::sort(mx.begin(), mx.end(), [](auto& a, auto& b) { return a.preference < b.preference; });
    EXPECT_EQ(mx, (std::vector<Orvane::DNS::MxRecord>{{10, "mx1.test"}, {20, "mx2.test"}}));

    EXPECT_EQ(texts(*qs[3].decoded_data), (std::vector<std::string>{"part one, part two"}));

    ASSERT_EQ(qs[4].decoded_data->size(), 1u);
    EXPECT_EQ(std::get<Orvane::DNS::SoaRecord>(qs[4].decoded_data->front()),
              (Orvane::DNS::SoaRecord{"ns1.test", "hostmaster.test", 2024010101, 3600, 900, 604800, 86400}));

    EXPECT_EQ(texts(*qs[5].decoded_data), (std::vector<std::string>{"ns1.test"}));
    EXPECT_EQ(texts(*qs[6].decoded_data), (std::vector<std::string>{"www.test"}));

    std::vector<Orvane::DnsUtils::CAA::Record> caa;
    for (auto& r : *qs[7].decoded_data) caa.push_back(std::get<Orvane::DnsUtils::CAA::Record>(r));
    std::sort(caa.begin(), caa.end(), [](auto& a, auto& b) { return a.flags < b.flags; });
    EXPECT_EQ(caa, (std::vector<Orvane::DnsUtils::CAA::Record>{{0, "issue", "ca.example.net"},
                                                                {128, "iodef", "mailto:security@test"}}));
    EXPECT_TRUE(caa[1].critical());

    // A type without a decoder: the raw data, nothing decoded (no HINFO).
    EXPECT_FALSE(qs[8].decoded_data);
    EXPECT_TRUE(qs[8].result->data.empty());
}

// A name that does not exist and a CNAME to a missing name are empty
// answers, not failures; neither logs anything.
TEST(DnsResolver, AMissingNameOrADanglingAliasGivesAnEmptyListWithoutAWarning) {
    LockTest::CapturedLog log;
    Unbound dns({.unbound = DnsTest::nsd_context()});
    EXPECT_TRUE(dns.recursive_query_or_die("nope.test", "A").empty());
    EXPECT_TRUE(dns.recursive_query_or_die("dangling.test", "A").empty());
    EXPECT_EQ(texts(dns.recursive_query_or_die("dangling.test", "CNAME")), (std::vector<std::string>{"missing.test"}));
    EXPECT_TRUE(dns.recursive_query("nope.test", "MX").empty());

    auto qs = dns.recursive_queries({{"nope.test", "A"}, {"dangling.test", "A"}});
    for (const auto& q : qs) {
        ASSERT_TRUE(q.result);
        EXPECT_TRUE(q.result->nxdomain) << q.name;
        EXPECT_EQ(q.result->rcode, 3) << q.name;
        EXPECT_TRUE(q.decoded_data && q.decoded_data->empty());
    }
    EXPECT_EQ(log.text(), "");
}

// An error code without data (here the local refusal of a name outside the
// test zones) is fatal for the throwing form and a warning for the others.
TEST(DnsResolver, AnErrorCodeWithoutDataIsAFatalErrorResponse) {
    LockTest::CapturedLog log;
    Unbound dns({.unbound = DnsTest::nsd_context()});
    try {
        dns.recursive_query_or_die("www.example.com", "A");
        FAIL() << "no error";
    } catch (const Orvane::Exception::DNS::ErrorResponse& e) {
        EXPECT_EQ(e.get_rcode_string(), "REFUSED");
        EXPECT_EQ(e.get("result")["qname"], "www.example.com");
        EXPECT_EQ(e.get("result")["qtype"], 1);
    }
    EXPECT_TRUE(dns.recursive_query("www.example.com", "A").empty());
    EXPECT_TRUE(log.has("The DNS query for “www.example.com” (A) failed")) << log.text();
    EXPECT_TRUE(log.has("REFUSED")) << log.text();

    auto by_domain = dns.get_records_by_domains("A", {"www.test", "nope.test", "other.example.com"});
    ASSERT_EQ(by_domain.size(), 3u);
    EXPECT_EQ(sorted(texts(*by_domain["www.test"])), (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
    EXPECT_TRUE(by_domain["nope.test"] && by_domain["nope.test"]->empty());
    EXPECT_TRUE(log.has("“other.example.com” (A)")) << log.text();
    EXPECT_FALSE(log.has("nope.test")) << log.text();
}

// Against a server that never answers, only the queries in flight fail,
// each with a time-out naming it; the answered ones keep their answers and
// the ones not yet started run afterwards.
TEST(DnsResolver, ASilentServerTimesOutOnlyTheQueriesInFlight) {
    DnsTest::Silent silent;
    auto ctx = DnsTest::context({{"test.", DnsTest::nsd().address()}, {"silent.test.", silent.address()}});
    Unbound dns({.timeout = 1s, .unbound = ctx, .pool_size = 2});
    auto start = std::chrono::steady_clock::now();
    // a.silent and www start; www's answer starts b.silent; the two silent
    // ones block the pool until the time-out, then mail starts.
    auto qs = dns.recursive_queries(
        {{"a.silent.test", "A"}, {"www.test", "A"}, {"b.silent.test", "A"}, {"mail.test", "MX"}});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 20s);
    for (const char* name : {"a.silent.test", "b.silent.test"}) {
        const auto& q = find(qs, name, "A");
        ASSERT_TRUE(q.error) << name;
        EXPECT_TRUE(q.error->is_a("Timeout"));
        EXPECT_EQ(q.error->to_string_no_id().find(std::string("The DNS query for “") + name + "” (A) timed out."), 0u)
            << q.error->to_string_no_id();
        EXPECT_EQ(q.error->get("name"), name);
        EXPECT_TRUE(q.error->has("debug"));
        EXPECT_FALSE(q.result);
    }
    EXPECT_FALSE(find(qs, "www.test", "A").error);
    EXPECT_EQ(texts(*find(qs, "www.test", "A").decoded_data).size(), 2u);
    EXPECT_FALSE(find(qs, "mail.test", "MX").error);
    EXPECT_EQ(find(qs, "mail.test", "MX").decoded_data->size(), 2u);
}

// The in-flight limit as the server sees it: a proxy holds every answer
// back, so queries pile up there unless the resolver waits for a slot.
TEST(DnsResolver, TheInFlightLimitHoldsAtTheServer) {
    struct Case {
        size_t limit;
        int expected_max;
    };
    for (const Case& c : {Case{2, 2}, Case{0, 6}, Case{1, 1}}) {
        DnsTest::CountingProxy proxy(DnsTest::nsd().port(), 150ms);
        auto ctx = DnsTest::context({{"test.", DnsTest::nsd().address()}, {"pool.test.", proxy.address()}});
        Unbound dns({.unbound = ctx, .pool_size = c.limit});
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int i = 0; i < 6; ++i) pairs.emplace_back("n" + std::to_string(i) + ".pool.test", "A");
        auto qs = dns.recursive_queries(pairs);
        for (const auto& q : qs) {
            EXPECT_FALSE(q.error) << q.name;
            EXPECT_EQ(texts(*q.decoded_data), (std::vector<std::string>{"192.0.2.50"})) << q.name;
        }
        EXPECT_EQ(proxy.max_in_flight(), c.expected_max) << "limit " << c.limit;
        EXPECT_EQ(proxy.forwarded(), 6) << "limit " << c.limit;
    }
}

TEST(DnsResolver, NameServersComeFromTheFirstCandidateThatHasThem) {
    Unbound dns({.unbound = DnsTest::nsd_context()});
    // shop.example.test has no NS records; its parent example.test has.
    EXPECT_EQ(sorted(dns.get_nameservers_for_domain("shop.example.test")),
              (std::vector<std::string>{"ns1.test", "ns2.example.test"}));
    EXPECT_EQ(dns.get_zone_for_domain("shop.example.test"), "example.test");
    auto all = dns.get_nameservers_for_domains({"example.test", "www.test", "nope.test"});
    EXPECT_EQ(all.size(), 1u);
    EXPECT_EQ(all.count("example.test"), 1u);
    EXPECT_EQ(dns.get_zone_for_domain("nope.test"), std::nullopt);
    EXPECT_TRUE(dns.get_nameservers_for_domain("nope.test").empty());
}

TEST(DnsResolver, DomainsAreRegisteredUnlessEveryCandidateIsMissing) {
    Unbound dns({.unbound = DnsTest::nsd_context()});
    auto r = dns.domains_are_registered({"shop.example.test", "ghost.example.test", "nope.test", "x.example.com"});
    ASSERT_EQ(r.size(), 4u);
    EXPECT_TRUE(r[0].ok() && r[0].get());
    EXPECT_TRUE(r[1].ok() && r[1].get());  // through example.test
    EXPECT_TRUE(r[2].ok() && !r[2].get());
    ASSERT_FALSE(r[3].ok());
    EXPECT_NE(r[3].error_text().find("REFUSED"), std::string::npos) << r[3].error_text();
    EXPECT_THROW(r[3].get(), Orvane::Exception::DNS::ErrorResponse);
    try {
        dns.domains_are_registered({});
        FAIL() << "no error";
    } catch (const Orvane::PlainError& e) {
        EXPECT_STREQ(e.what(), "domains_are_registered needs at least one domain.");
    }
}

TEST(DnsResolver, CaaLookupsHoldTheRecordOrTheError) {
    Unbound dns({.unbound = DnsTest::nsd_context()});
    auto r = dns.get_caa_for_domains({"caa.test", "www.test", "www.example.com"});
    ASSERT_EQ(r.size(), 3u);
    ASSERT_TRUE(r[0].ok());
    EXPECT_EQ(r[0].get().decoded_data->size(), 2u);
    ASSERT_TRUE(r[1].ok());
    EXPECT_TRUE(r[1].get().decoded_data->empty());
    EXPECT_FALSE(r[2].ok());
}

// The shared context is counted: one resolver dropping it for a fresh one
// leaves another resolver's context alive and working.
TEST(DnsResolver, ForgettingCachedResultsLeavesOtherResolversWorking) {
    Unbound::Singleton::set_factory([] { return DnsTest::nsd_context(); });
    Orvane::Finally reset([] { Unbound::Singleton::set_factory({}); });
    Unbound a, b;
    ASSERT_EQ(a.context(), b.context());
    EXPECT_EQ(texts(a.recursive_query_or_die("local.test", "A")), (std::vector<std::string>{"127.0.0.1"}));
    ASSERT_EQ(a.context()->debuglevel(1), 0);
    a.forget_cached_results();
    EXPECT_NE(a.context(), b.context());
    EXPECT_EQ(a.context(), Unbound::Singleton::get());
    EXPECT_EQ(a.context()->get_option("verbosity"), "1");
    EXPECT_EQ(texts(b.recursive_query_or_die("local.test", "A")), (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_EQ(texts(a.recursive_query_or_die("local.test", "A")), (std::vector<std::string>{"127.0.0.1"}));
}

// A resolver made before a fork works in the child, on a context of the
// child's own (the parent's resolver thread is not in the child).
TEST(DnsResolver, AForkedChildResolvesWithAContextOfItsOwn) {
    Unbound::Singleton::set_factory([] { return DnsTest::nsd_context(); });
    Orvane::Finally reset([] { Unbound::Singleton::set_factory({}); });
    Unbound dns({.timeout = 5s});
    ASSERT_EQ(texts(dns.recursive_query_or_die("local.test", "A")), (std::vector<std::string>{"127.0.0.1"}));
    pid_t parent = ::getpid();
    auto r = OrvaneTest::run_child([&] {
        auto got = sorted(texts(dns.recursive_query_or_die("www.test", "A")));
        if (got != std::vector<std::string>{"192.0.2.10", "192.0.2.11"}) return 1;
        if (dns.context()->owner_pid() == parent) return 2;
        if (Unbound::Singleton::get() != dns.context()) return 3;
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(dns.context()->owner_pid(), parent);
    EXPECT_EQ(texts(dns.recursive_query_or_die("local.test", "A")), (std::vector<std::string>{"127.0.0.1"}));
}

}  // namespace

namespace {

// A process that dropped root (as the panel's per-user children do) still
// resolves, through a context and a diagnostics file of its own.
TEST(DnsResolver, AProcessThatDroppedRootResolvesWithItsOwnContext) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to uid 65534";
    // Root's configuration sits where the dropped process cannot look.
    FilesTest::TempDir root;
    Orvane::Paths::ScopedTestRoot guard(root.path());
    const std::string var = Orvane::Paths::root(Orvane::Paths::Root::Var);
    std::filesystem::create_directories(var);
    ::chmod(var.c_str(), 0700);
    FilesTest::write_plain(var + "/orvane.conf", "dns_recursive_query_pool_size=2\n");
    Unbound::Singleton::set_factory([] { return DnsTest::nsd_context(); });
    Orvane::Finally reset([] { Unbound::Singleton::set_factory({}); });
    Unbound made_as_root({.timeout = 5s});
    ASSERT_FALSE(made_as_root.recursive_query_or_die("local.test", "A").empty());
    int code = FilesTest::run_as_nobody([&] {
        auto inherited = made_as_root.recursive_queries({{"www.test", "A"}, {"mail.test", "MX"}});
        Unbound fresh({.timeout = 5s});
        if (fresh.pool_size() != 0) return false;
        auto own = fresh.recursive_query_or_die("txt.test", "TXT");
        return !inherited[0].error && inherited[0].decoded_data->size() == 2 && !inherited[1].error &&
               inherited[1].decoded_data->size() == 2 && texts(own) == std::vector<std::string>{"part one, part two"} &&
               ::geteuid() == FilesTest::kNobody;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace

namespace {

// A resolver and its context leave no descriptor behind once both are gone
// (the diagnostics file, the library's pipes and sockets).
TEST(DnsResolver, NothingStaysOpenOnceTheResolverAndItsContextAreGone) {
    DnsTest::nsd();
    size_t before = FilesTest::count_open_fds();
    {
        Unbound dns({.unbound = DnsTest::nsd_context()});
        EXPECT_EQ(dns.recursive_queries({{"www.test", "A"}, {"mail.test", "MX"}, {"nope.test", "A"}}).size(), 3u);
        EXPECT_GT(FilesTest::count_open_fds(), before);
    }
    EXPECT_EQ(FilesTest::count_open_fds(), before);
}

}  // namespace
