// The batch loop against a fake of the library: the in-flight limit as the
// library sees it, library and descriptor failures no real server can
// produce, broken record data, and the diagnostics stream.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>

#include "../files/LockTestSupport.hpp"
#include "DnsTestSupport.hpp"
#include "core/Exception.hpp"
#include "net/DnsUnbound.hpp"

namespace {

using namespace std::chrono_literals;
using DnsTest::FakeLibrary;
using Orvane::DNS::Unbound;

std::string a_record(int last) { return std::string("\xc0\x00\x02", 3) + static_cast<char>(last); }

FakeLibrary::Reply ok(std::vector<std::string> data, int rcode = 0) { return {0, DnsTest::answer(std::move(data), rcode)}; }

std::vector<std::pair<std::string, std::string>> a_queries(int n) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < n; ++i) pairs.emplace_back("q" + std::to_string(i) + ".example", "A");
    return pairs;
}

TEST(DnsBatch, ALimitOfTwoKeepsTwoInFlightAndEachCompletionStartsOneMore) {
    auto fake = std::make_shared<FakeLibrary>([](const std::string&, int) { return ok({a_record(1)}); });
    Unbound dns({.unbound = fake, .pool_size = 2});
    auto qs = dns.recursive_queries(a_queries(5));
    ASSERT_EQ(qs.size(), 5u);
    for (const auto& q : qs) EXPECT_EQ(Orvane::DNS::texts(*q.decoded_data), std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(fake->max_in_flight, 2);
    EXPECT_EQ(fake->asked.size(), 5u);
    // Three completions each start the next waiting query; the last two
    // find none waiting.
    EXPECT_EQ(fake->started_by_completion, (std::vector<size_t>{1, 1, 1, 0, 0}));
}

TEST(DnsBatch, ALimitOfZeroStartsTheWholeBatchAtOnce) {
    auto fake = std::make_shared<FakeLibrary>([](const std::string&, int) { return ok({a_record(1)}); });
    Unbound dns({.unbound = fake, .pool_size = 0});
    dns.recursive_queries(a_queries(7));
    EXPECT_EQ(fake->max_in_flight, 7);
    ASSERT_FALSE(fake->in_flight_at_completion.empty());
    EXPECT_EQ(fake->in_flight_at_completion.front(), 7);
}

// The limit comes from the main configuration when no option gives one.
TEST(DnsBatch, TheLimitIsReadFromTheMainConfiguration) {
    FilesTest::TempDir root;
    Orvane::Paths::ScopedTestRoot guard(root.path());
    auto fake = std::make_shared<FakeLibrary>([](const std::string&, int) { return ok({a_record(1)}); });
    EXPECT_EQ(Unbound({.unbound = fake}).pool_size(), 0u);  // no file
    std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Var));
    const std::string conf = Orvane::Paths::under(Orvane::Paths::Root::Var, "orvane.conf");
    FilesTest::write_plain(conf, "dns_recursive_query_pool_size=\n");
    EXPECT_EQ(Unbound({.unbound = fake}).pool_size(), 0u);
    FilesTest::write_plain(conf, "other=1\ndns_recursive_query_pool_size=3\n");
    Unbound dns({.unbound = fake});
    EXPECT_EQ(dns.pool_size(), 3u);
    dns.recursive_queries(a_queries(8));
    EXPECT_EQ(fake->max_in_flight, 3);
}

// Errors the library reports for single queries end up in those records,
// with the library's own text.
TEST(DnsBatch, LibraryErrorsFailOnlyTheirOwnQueries) {
    auto fake = std::make_shared<FakeLibrary>([](const std::string& name, int) {
        if (name == "bad.example") return FakeLibrary::Reply{UB_SERVFAIL, {}};
        return ok({a_record(9)});
    });
    Unbound dns({.unbound = fake, .pool_size = 1});
    auto qs = dns.recursive_queries({{"bad.example", "A"}, {"good.example", "A"}, {"odd.example", "BOGUSTYPE"}});
    ASSERT_TRUE(qs[0].error);
    EXPECT_TRUE(qs[0].error->is_a("NetworkError"));
    EXPECT_EQ(qs[0].error->to_string_no_id(),
              std::string("The DNS query for “bad.example” (A) failed: ") + ::ub_strerror(UB_SERVFAIL));
    EXPECT_EQ(qs[0].error->get("error"), UB_SERVFAIL);
    EXPECT_FALSE(qs[1].error);
    ASSERT_TRUE(qs[2].error);
    EXPECT_TRUE(qs[2].error->is_a("InvalidParameter"));
    EXPECT_NE(qs[2].error->to_string_no_id().find("the record type is not known"), std::string::npos);
    EXPECT_EQ(fake->asked, (std::vector<std::string>{"bad.example", "good.example"}));

    // A query the library refuses to start.
    fake->resolve_error = UB_NOMEM;
    auto refused = dns.recursive_queries(a_queries(3));
    for (const auto& q : refused) {
        ASSERT_TRUE(q.error);
        EXPECT_NE(q.error->to_string_no_id().find(::ub_strerror(UB_NOMEM)), std::string::npos);
    }
}

// A failing process step or a descriptor that cannot be waited on fails
// every query left at once: none waits for the inactivity time-out, none
// is left running.
TEST(DnsBatch, AFailureOfTheWaitFailsTheRemainingQueriesAtOnce) {
    struct BadFd : FakeLibrary {
        using FakeLibrary::FakeLibrary;
        bool bad = false;
        // A number far above any open descriptor: poll reports POLLNVAL.
        int fd() override { return bad ? 1000000 : FakeLibrary::fd(); }
    };
    struct Case {
        const char* what;
        std::function<void(BadFd&)> break_it;
        const char* text;
    };
    const Case cases[] = {
        {"process", [](BadFd& f) { f.process_error = UB_PIPE; }, "the resolver library could not process the answers"},
        {"descriptor", [](BadFd& f) { f.bad = true; }, "the resolver library's descriptor failed"},
    };
    for (const auto& c : cases) {
        // Over a bad descriptor no answer ever comes.
        bool silent = std::string(c.what) == "descriptor";
        auto fake = std::make_shared<BadFd>(
            [silent](const std::string&, int) { return silent ? FakeLibrary::Reply{0, {}, true} : ok({a_record(1)}); });
        c.break_it(*fake);
        Unbound dns({.timeout = 60s, .unbound = fake, .pool_size = 2});
        auto start = std::chrono::steady_clock::now();
        auto qs = dns.recursive_queries(a_queries(5));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what;
        for (const auto& q : qs) {
            ASSERT_TRUE(q.error) << c.what << " " << q.name;
            EXPECT_TRUE(q.error->is_a("NetworkError"));
            EXPECT_NE(q.error->to_string_no_id().find(c.text), std::string::npos) << q.error->to_string_no_id();
        }
        // Only the two in flight were started, and both are cancelled.
        EXPECT_EQ(fake->asked.size(), 2u) << c.what;
        EXPECT_EQ(fake->cancelled.size(), 2u) << c.what;
    }
}

// The wait works for a descriptor number that select() could not hold.
TEST(DnsBatch, ADescriptorAbove1023IsWaitedOn) {
    struct rlimit lim {};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 2048) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &lim);
        ::getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < 2048) GTEST_SKIP() << "the descriptor limit stays below 2048";
    struct HighFd : FakeLibrary {
        using FakeLibrary::FakeLibrary;
        Orvane::UniqueFd high{::fcntl(FakeLibrary::fd(), F_DUPFD_CLOEXEC, 1900)};
        int fd() override { return high.get(); }
    };
    auto fake = std::make_shared<HighFd>([](const std::string&, int) { return ok({a_record(3)}); });
    ASSERT_GE(fake->fd(), 1900);
    Unbound dns({.unbound = fake});
    auto qs = dns.recursive_queries(a_queries(3));
    for (const auto& q : qs) {
        EXPECT_FALSE(q.error);
        EXPECT_EQ(Orvane::DNS::texts(*q.decoded_data), std::vector<std::string>{"192.0.2.3"});
    }
}

TEST(DnsBatch, DataWithAnErrorCodeIsUsedWithOneWarningNamingTheCode) {
    LockTest::CapturedLog log;
    auto fake = std::make_shared<FakeLibrary>([](const std::string&, int) { return ok({a_record(5)}, 4); });
    Unbound dns({.unbound = fake});
    EXPECT_EQ(Orvane::DNS::texts(dns.recursive_query_or_die("odd.example", "A")), std::vector<std::string>{"192.0.2.5"});
    std::string text = log.text();
    EXPECT_NE(text.find("The DNS query for “odd.example” (A) returned data with the response code NOTIMP."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("NOTIMP"), text.rfind("NOTIMP")) << "one warning: " << text;
}

TEST(DnsBatch, AServerFailureWithoutDataIsThrownAsAnErrorResponse) {
    auto fake = std::make_shared<FakeLibrary>([](const std::string&, int) { return ok({}, 2); });
    Unbound dns({.unbound = fake});
    try {
        dns.recursive_query_or_die("down.example", "MX");
        FAIL() << "no error";
    } catch (const Orvane::Exception::DNS::ErrorResponse& e) {
        EXPECT_EQ(e.get_rcode_string(), "SERVFAIL");
        EXPECT_EQ(e.get("result")["qtype"], 15);
        EXPECT_EQ(e.get("result")["qname"], "down.example");
    }
    auto problem = Unbound::analyze_dns_unbound_result_for_error("down.example", "MX", DnsTest::answer({}, 2));
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->fatal);
    EXPECT_FALSE(Unbound::analyze_dns_unbound_result_for_error("x", "A", DnsTest::answer({}, 3, true)));
    EXPECT_FALSE(Unbound::analyze_dns_unbound_result_for_error("x", "A", DnsTest::answer({}, 0)));
}

// Record data shorter or longer than its structure fails that query with
// a parse error; nothing is read past the data.
TEST(DnsBatch, MalformedRecordDataFailsItsQueryWithoutReadingPastIt) {
    LockTest::CapturedLog log;
    auto fake = std::make_shared<FakeLibrary>([](const std::string& name, int) {
        if (name == "short.example") return ok({std::string("\x7f\x00\x01", 3)});
        return ok({a_record(7)});
    });
    Unbound dns({.unbound = fake});
    auto qs = dns.recursive_queries({{"short.example", "A"}, {"fine.example", "A"}});
    ASSERT_TRUE(qs[0].error);
    EXPECT_TRUE(qs[0].error->is_a("Parse"));
    EXPECT_TRUE(qs[0].result);
    EXPECT_FALSE(qs[0].decoded_data);
    EXPECT_FALSE(qs[1].error);
    EXPECT_TRUE(dns.recursive_query("short.example", "A").empty());
    EXPECT_TRUE(log.has("The A record data of 3 bytes is malformed.")) << log.text();
}

// The library's output reaches the batch's records even while it sits in
// the stream's buffer, and the library's debug level and output are put
// back afterwards.
TEST(DnsBatch, DiagnosticsCarryTheLibrarysBufferedOutputAndTheSettingsComeBack) {
    auto fake = std::make_shared<FakeLibrary>([](const std::string&, int) { return ok({a_record(1)}); });
    fake->debuglevel(1);
    Unbound dns({.unbound = fake});
    auto qs = dns.recursive_queries(a_queries(2));
    ASSERT_TRUE(qs[0].debug);
    EXPECT_NE(qs[0].debug->find("fake: answered query 1\n"), std::string::npos) << *qs[0].debug;
    EXPECT_NE(qs[0].debug->find("fake: answered query 2\n"), std::string::npos) << *qs[0].debug;
    EXPECT_EQ(qs[0].debug, qs[1].debug);
    EXPECT_EQ(fake->level(), 1);
    EXPECT_EQ(fake->out(), stderr);

    // The next batch starts with an empty file.
    auto next = dns.recursive_queries(a_queries(1));
    EXPECT_EQ(next[0].debug->find("query 1\n"), std::string::npos) << *next[0].debug;
    EXPECT_NE(next[0].debug->find("fake: answered query 3\n"), std::string::npos) << *next[0].debug;
}

TEST(DnsBatch, TheZoneFoundForADomainIsRememberedWithoutAnotherQuery) {
    auto fake = std::make_shared<FakeLibrary>([](const std::string& name, int type) {
        EXPECT_EQ(type, 2);
        if (name == "b.example") return ok({DnsTest::wire_name("ns1.b.example"), DnsTest::wire_name("ns2.b.example")});
        return ok({});
    });
    Unbound dns({.unbound = fake});
    EXPECT_EQ(dns.get_nameservers_for_domain("a.b.example"),
              (std::vector<std::string>{"ns1.b.example", "ns2.b.example"}));
    EXPECT_EQ(fake->asked, (std::vector<std::string>{"a.b.example", "b.example"}));
    EXPECT_EQ(dns.get_zone_for_domain("a.b.example"), "b.example");
    EXPECT_EQ(fake->asked.size(), 2u);
}

}  // namespace
