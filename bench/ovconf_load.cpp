// Loading the main configuration (a 300-key file) through its guard:
// cold (the file parsed, no cache at all), from the JSON cache (the memory
// cache forgotten), and warm (the memory cache still belongs to the file:
// one stat), against a plain open-and-read of the same file and a plain
// stat of it in the same run. Prints each as a ratio to the plain read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "config/ConfigFiles.hpp"
#include "config/LoadOvConf.hpp"
#include "config/OvConfGuard.hpp"
#include "core/Paths.hpp"
#include "BenchSupport.hpp"

using Orvane::Config::OvConfGuard;

namespace {

// A test root with a 300-key configuration and, once a root guard has let
// it go, its JSON cache.
struct Setup {
    std::string dir;
    std::unique_ptr<Orvane::Paths::ScopedTestRoot> root;
    std::string conf;

    Setup() {
        char tmpl[] = "/tmp/orvane-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        root = std::make_unique<Orvane::Paths::ScopedTestRoot>(dir);
        std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Var));
        std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Logs));
        conf = Orvane::ConfigFiles::orvane_config_file();
        std::string text;
        for (int i = 0; i < 300; ++i)
            text += "setting_" + std::to_string(i) + "=/usr/local/orvane/etc/value-" + std::to_string(i * 7) + "\n";
        FILE* f = std::fopen(conf.c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        OvConfGuard{};  // completes, validates, writes the cache
    }
    ~Setup() {
        root.reset();
        std::filesystem::remove_all(dir);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_PlainRead(benchmark::State& state) {
    const std::string& conf = setup().conf;
    std::string buf(65536, '\0');
    for (auto _ : state) {
        int fd = ::open(conf.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n = ::read(fd, buf.data(), buf.size());
        ::close(fd);
        benchmark::DoNotOptimize(n);
    }
}

void BM_PlainStat(benchmark::State& state) {
    const std::string& conf = setup().conf;
    struct stat st;
    for (auto _ : state) benchmark::DoNotOptimize(::stat(conf.c_str(), &st));
}

// No cache of any kind: the file is parsed.
void BM_ColdParse(benchmark::State& state) {
    setup();
    const std::string cache = Orvane::ConfigFiles::orvane_config_cache_file();
    std::filesystem::rename(cache, cache + ".aside");
    for (auto _ : state) {
        OvConfGuard::clearcache();
        OvConfGuard g({.use_lock = false, .loadovconf = true});
        benchmark::DoNotOptimize(g.data());
    }
    std::filesystem::rename(cache + ".aside", cache);
}

// The memory cache forgotten: the JSON cache is read and checked.
void BM_FromJsonCache(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        OvConfGuard::clearcache();
        benchmark::DoNotOptimize(Orvane::Config::LoadOvConf::loadovconf_not_copy());
    }
}

// The memory cache still belongs to the file: a stat, then the shared map.
void BM_Warm(benchmark::State& state) {
    setup();
    Orvane::Config::LoadOvConf::loadovconf_not_copy();
    for (auto _ : state) benchmark::DoNotOptimize(Orvane::Config::LoadOvConf::loadovconf_not_copy());
}

// The same with a copy of the 300 keys for the caller to change.
void BM_WarmCopy(benchmark::State& state) {
    setup();
    Orvane::Config::LoadOvConf::loadovconf_not_copy();
    for (auto _ : state) benchmark::DoNotOptimize(Orvane::Config::LoadOvConf::loadovconf());
}

BENCHMARK(BM_PlainRead);
BENCHMARK(BM_PlainStat);
BENCHMARK(BM_ColdParse);
BENCHMARK(BM_FromJsonCache);
BENCHMARK(BM_Warm);
BENCHMARK(BM_WarmCopy);

}  // namespace

int main(int argc, char** argv) {
    return OrvaneBench::run(argc, argv, OrvaneBench::TimesReporter::Real, [](const OrvaneBench::TimesReporter& reporter) {
        if (auto base = reporter.time("BM_PlainRead")) {
            std::printf("\ntime / plain open+read of the file (%.0f ns)\n", *base);
            for (const char* name : {"BM_PlainStat", "BM_ColdParse", "BM_FromJsonCache", "BM_Warm", "BM_WarmCopy"})
                if (auto t = reporter.time(name)) std::printf("  %-18s %.2f\n", name + 3, *t / *base);
        }
    });
}
