// Rendering a compiled bracket-notation phrase with three arguments against
// fmt::format of the same text, in the same run; then the first render of a
// phrase (compile and render) and a plural phrase (ICU's number format and
// plural rules). Prints the ratio render/fmt after the runs (the aim is at
// most 3).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "BenchSupport.hpp"
#include "locale/BracketNotation.hpp"

namespace {

using namespace Orvane;
using namespace Orvane::BracketNotation;

constexpr const char* kPhrase = "The user [_1] owns [_2] domains on the server [_3].";

const std::vector<Value>& arguments() {
    static const std::vector<Value> args{"alice", 42, "web1.example.test"};
    return args;
}

const RenderEnv& env() {
    static const auto data = LocaleData::for_tag("en");
    static const RenderEnv e{.data = *data, .context = OutputContext::Plain, .language_tag = "en"};
    return e;
}

void BM_Render(benchmark::State& state) {
    auto compiled = compile(kPhrase, {});
    for (auto _ : state) benchmark::DoNotOptimize(render(*compiled, env(), arguments()));
}

void BM_Fmt(benchmark::State& state) {
    const std::string user = "alice", server = "web1.example.test";
    const int count = 42;
    for (auto _ : state)
        benchmark::DoNotOptimize(fmt::format("The user {} owns {} domains on the server {}.", user, count, server));
}

void BM_FirstRender(benchmark::State& state) {
    for (auto _ : state) {
        auto compiled = compile(kPhrase, {});
        benchmark::DoNotOptimize(render(*compiled, env(), arguments()));
    }
}

void BM_RenderQuant(benchmark::State& state) {
    auto compiled = compile("The user [_1] owns [quant,_2,domain,domains] on the server [_3].", {});
    for (auto _ : state) benchmark::DoNotOptimize(render(*compiled, env(), arguments()));
}

BENCHMARK(BM_Render);
BENCHMARK(BM_Fmt);
BENCHMARK(BM_FirstRender);
BENCHMARK(BM_RenderQuant);

void print_ratios(const OrvaneBench::TimesReporter& reporter) {
    auto fmt_time = reporter.time("BM_Fmt");
    if (!fmt_time) return;
    std::printf("\nratio to fmt::format of the same text (aim: render <= 3)\n");
    for (const char* name : {"BM_Render", "BM_FirstRender", "BM_RenderQuant"})
        if (auto t = reporter.time(name)) std::printf("  %-16s %.2f\n", name + 3, *t / *fmt_time);
}

}  // namespace

int main(int argc, char** argv) {
    return OrvaneBench::run(argc, argv, OrvaneBench::TimesReporter::Cpu,
                            [](const OrvaneBench::TimesReporter& reporter) { print_ratios(reporter); });
}
