// 1000 A look-ups of distinct names against an authoritative server on
// loopback (NSD, started here, in a network namespace of its own when run
// as root): through Orvane::DNS::Unbound against libunbound called
// directly, in the same run, both one query at a time (recursive_query_or_die
// against ub_resolve) and as one batch (recursive_queries against
// ub_resolve_async + ub_wait). Every name is asked once, so no answer comes
// from a cache. Ratios to the direct calls are printed at the end.
#include <benchmark/benchmark.h>
#include <unbound.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "../tests/net/DnsTestSupport.hpp"
#include "core/Paths.hpp"
#include "net/DnsUnbound.hpp"

namespace {

constexpr int kLookups = 1000;

std::string next_name() {
    static long counter = 0;
    return "b" + std::to_string(++counter) + ".bench.test";
}

ub_ctx* native(const std::shared_ptr<Orvane::DNS::UnboundLibrary>& lib) {
    return dynamic_cast<Orvane::DNS::LibUnboundContext&>(*lib).native();
}

void check(bool ok, benchmark::State& state, const char* what) {
    if (!ok) state.SkipWithError(what);
}

void BM_UbResolveDirect(benchmark::State& state) {
    auto lib = DnsTest::nsd_context();
    for (auto _ : state) {
        for (int i = 0; i < kLookups; ++i) {
            ub_result* r = nullptr;
            int err = ::ub_resolve(native(lib), next_name().c_str(), 1, 1, &r);
            check(err == 0 && r && r->havedata, state, "ub_resolve failed");
            ::ub_resolve_free(r);
        }
    }
}

void BM_RecursiveQueryOrDie(benchmark::State& state) {
    Orvane::DNS::Unbound dns({.unbound = DnsTest::nsd_context(), .pool_size = 0});
    for (auto _ : state) {
        for (int i = 0; i < kLookups; ++i) check(dns.recursive_query_or_die(next_name(), "A").size() == 1, state, "no answer");
    }
}

void BM_UbResolveAsyncDirect(benchmark::State& state) {
    auto lib = DnsTest::nsd_context();
    int answered = 0;
    auto callback = [](void* mydata, int err, ub_result* r) {
        if (err == 0 && r && r->havedata) ++*static_cast<int*>(mydata);
        ::ub_resolve_free(r);
    };
    for (auto _ : state) {
        answered = 0;
        for (int i = 0; i < kLookups; ++i)
            ::ub_resolve_async(native(lib), next_name().c_str(), 1, 1, &answered, callback, nullptr);
        ::ub_wait(native(lib));
        check(answered == kLookups, state, "missing answers");
    }
}

void BM_RecursiveQueriesBatch(benchmark::State& state) {
    Orvane::DNS::Unbound dns({.unbound = DnsTest::nsd_context(), .pool_size = 0});
    for (auto _ : state) {
        std::vector<std::pair<std::string, std::string>> pairs;
        pairs.reserve(kLookups);
        for (int i = 0; i < kLookups; ++i) pairs.emplace_back(next_name(), "A");
        int answered = 0;
        for (const auto& q : dns.recursive_queries(pairs))
            if (!q.error && q.decoded_data && q.decoded_data->size() == 1) ++answered;
        check(answered == kLookups, state, "missing answers");
    }
}

BENCHMARK(BM_UbResolveDirect)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RecursiveQueryOrDie)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_UbResolveAsyncDirect)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RecursiveQueriesBatch)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark: the machine
        // may be busy with other work.
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median") times[name] = r.GetAdjustedRealTime();
            } else if (r.iterations > 0 && !median_seen.count(name)) {
                times[name] = r.GetAdjustedRealTime();
            }
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") median_seen.insert(name);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::set<std::string> median_seen;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    FilesTest::TempDir root;
    Orvane::Paths::ScopedTestRoot guard(root.path());  // no real state or log directory is touched
    DnsTest::nsd();                                     // before any resolver thread starts
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* ours, const char* direct) {
        auto a = reporter.times.find(ours), b = reporter.times.find(direct);
        if (a != reporter.times.end() && b != reporter.times.end() && b->second > 0)
            std::printf("  %-26s / %-24s %6.2fx\n", ours, direct, a->second / b->second);
    };
    std::printf("\nratio to libunbound called directly (same run, %d distinct names each):\n", kLookups);
    ratio("BM_RecursiveQueryOrDie", "BM_UbResolveDirect");
    ratio("BM_RecursiveQueriesBatch", "BM_UbResolveAsyncDirect");
    benchmark::Shutdown();
    return 0;
}
