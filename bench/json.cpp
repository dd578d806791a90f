// Load and Dump of Orvane::JSON against nlohmann-json's own parse and dump,
// building and writing the same tree, on a configuration-sized document and
// a 1 MB one. Prints the ratios (nlohmann time / ours: above 1.0 means ours
// is faster) after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "BenchSupport.hpp"
#include "core/Json.hpp"
#include "files/codec/JSON.hpp"

using Orvane::Json;

namespace {

// A flat map like the main server configuration.
std::string small_document() {
    Json conf = Json::object();
    for (int i = 0; i < 60; ++i) {
        std::string key = "setting_" + std::to_string(i);
        // The key number modulo 3 picks the value's type, so numbers, paths and booleans get 20
        // keys each. The booleans alternate as well: i = 2 gives true, i = 5 false, i = 8 true.
        if (i % 3 == 0) conf[key] = i * 17;
        else if (i % 3 == 1) conf[key] = "/usr/local/orvane/etc/value-" + std::to_string(i);
        else conf[key] = i % 2 == 0;
    }
    return conf.dump();
}

// Account-like records with strings, escapes, numbers and nesting.
std::string large_document() {
    Json list = Json::array();
    std::string text;
    // `text` is only a size probe, refreshed at every 500th record, because dumping the growing
    // list after each push would make the build quadratic. The loop can therefore end only just
    // after a refresh, and the document overshoots 1,000,000 bytes by less than 500 records.
    for (int i = 0; text.size() < 1'000'000; ++i) {
        // A braced list made up only of pairs that start with a string becomes an object, while
        // the two plain strings under "domains" become an array.
        list.push_back({{"user", "account" + std::to_string(i)},
                        {"uid", 1000 + i},
                        {"quota", 1.5 * i},
                        {"suspended", i % 7 == 0},
                        {"domains", {"site" + std::to_string(i) + ".example", "mail.site" + std::to_string(i) + ".example"}},
                        {"note", "quoted \"text\"\twith caf\xc3\xa9 and a path /home/account" + std::to_string(i)},
                        {"owner", nullptr}});
        if (i % 500 == 0) text = list.dump();
    }
    return list.dump();
}

// Both documents are built on the first call, whichever is asked for, and live until exit. The
// benchmarks fetch their reference before the timed loop, so this cost stays out of the figures.
const std::string& document(int which) {
    static const std::string small = small_document();
    static const std::string large = large_document();
    return which == 0 ? small : large;
}

void set_bytes(benchmark::State& state, size_t n) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_Load_Ours(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Orvane::JSON::Load(text));
    set_bytes(state, text.size());
}

void BM_Load_Nlohmann(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    // The temporary tree is destroyed within the iteration, so the time covers freeing it as well
    // as parsing.
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
    set_bytes(state, text.size());
}

void BM_Dump_Ours(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    // Parsed once outside the loop, with the same parser as in the nlohmann counterpart, so both
    // dumps start from equal trees.
    Json tree = Json::parse(text);
    for (auto _ : state) benchmark::DoNotOptimize(Orvane::JSON::Dump(tree));
    set_bytes(state, text.size());
}

void BM_Dump_Nlohmann(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    Json tree = Json::parse(text);
    for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
    set_bytes(state, text.size());
}

void BM_PrettyDump_Ours(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    Json tree = Json::parse(text);
    for (auto _ : state) benchmark::DoNotOptimize(Orvane::JSON::pretty_dump(tree));
    // The byte rate counts the compact text, not the longer indented output, so it compares with
    // the other pretty dump but understates the bytes written.
    set_bytes(state, text.size());
}

void BM_PrettyDump_Nlohmann(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    Json tree = Json::parse(text);
    // Indents by three spaces per nesting level.
    for (auto _ : state) benchmark::DoNotOptimize(tree.dump(3));
    set_bytes(state, text.size());
}

// Range 0: the small document; 1: the 1 MB one.
BENCHMARK(BM_Load_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_Load_Nlohmann)->Arg(0)->Arg(1);
BENCHMARK(BM_Dump_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_Dump_Nlohmann)->Arg(0)->Arg(1);
BENCHMARK(BM_PrettyDump_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_PrettyDump_Nlohmann)->Arg(0)->Arg(1);

void print_ratios(const OrvaneBench::TimesReporter& reporter) {
    std::printf("\nratio nlohmann/ours (>= 1.0: ours at least as fast)\n");
    for (const char* op : {"Load", "Dump", "PrettyDump"}) {
        for (const char* arg : {"0", "1"}) {
            // The names must match the registered ones with their argument, such as
            // "BM_Load_Ours/0"; renaming a benchmark silently drops its row.
            auto ours = reporter.time(std::string("BM_") + op + "_Ours/" + arg);
            auto theirs = reporter.time(std::string("BM_") + op + "_Nlohmann/" + arg);
            // A run filtered on the command line may lack either side, and then the pair is
            // skipped.
            if (!ours || !theirs) continue;
            // With 3 ms for nlohmann and 2 ms for ours this prints 1.50.
            std::printf("  %-10s %-6s %.2f\n", op, arg[0] == '0' ? "small" : "1MB", *theirs / *ours);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    return OrvaneBench::run(argc, argv, OrvaneBench::TimesReporter::Cpu,
                            [](const OrvaneBench::TimesReporter& reporter) { print_ratios(reporter); });
}
