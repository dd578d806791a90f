// The host's interfaces and addresses of both families read through our
// netlink queries, against running `ip -j addr` (which prints the same
// facts) as a whole process through the command runner. Wall time, since
// the tool's work is in another process. Prints the ratio (tool / ours:
// above 1.0 means ours is faster) after the runs.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <cstdio>
#include <map>
#include <string>

#include "net/RtNetlink.hpp"
#include "process/SafeRun.hpp"

namespace {

namespace RT = Orvane::Linux::RtNetlink;

void BM_Addrs_Ours(benchmark::State& state) {
    size_t count = 0;
    for (auto _ : state) {
        auto names = RT::get_interfaces(AF_INET);
        auto v4 = RT::get_interface_addresses(AF_INET);
        auto v6 = RT::get_interface_addresses(AF_INET6);
        count = names.size() + v4.size() + v6.size();
        benchmark::DoNotOptimize(count);
    }
    state.counters["records"] = static_cast<double>(count);
}

void BM_Addrs_IpTool(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        auto run = Orvane::SafeRun::Object::run_or_die({.program = "/sbin/ip", .args = {"-j", "addr"}});
        bytes = run.stdout().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_Addrs_Ours)->UseRealTime();
BENCHMARK(BM_Addrs_IpTool)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratio() const {
        auto ours = times_.find("BM_Addrs_Ours/real_time"), tool = times_.find("BM_Addrs_IpTool/real_time");
        if (ours == times_.end() || tool == times_.end() || ours->second <= 0) return;
        std::printf("\nratio ip -j addr / ours (>= 1.0: ours at least as fast): %.1f\n", tool->second / ours->second);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio();
    benchmark::Shutdown();
    return 0;
}
