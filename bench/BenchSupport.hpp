// What the benchmark programs share: a console reporter that also keeps each
// benchmark's time per iteration, so that a program can print its ratios
// against a baseline measured in the same run.
//
//   int main(int argc, char** argv) {
//       return OrvaneBench::run(argc, argv, OrvaneBench::TimesReporter::Cpu, [](const auto& reporter) {
//           if (auto base = reporter.time("BM_Baseline")) ...
//       });
//   }
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace OrvaneBench {

class TimesReporter : public benchmark::ConsoleReporter {
public:
    enum Clock { Cpu, Real };
    explicit TimesReporter(Clock clock) : clock_(clock) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
                times_[run.benchmark_name()] = clock_ == Cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // The time per iteration of the benchmark `name`; nullopt when it did
    // not run or took no time.
    std::optional<double> time(const std::string& name) const {
        auto it = times_.find(name);
        if (it == times_.end() || it->second <= 0) return std::nullopt;
        return it->second;
    }
    const std::map<std::string, double>& times() const { return times_; }

private:
    Clock clock_;
    std::map<std::string, double> times_;
};

// The main() of a benchmark program: runs the benchmarks it registered with
// a TimesReporter on `clock`, then `ratios(reporter)`, which prints what the
// program compares.
template <class Ratios>
int run(int argc, char** argv, TimesReporter::Clock clock, Ratios ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimesReporter reporter(clock);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    ratios(static_cast<const TimesReporter&>(reporter));
    benchmark::Shutdown();
    return 0;
}

}  // namespace OrvaneBench
