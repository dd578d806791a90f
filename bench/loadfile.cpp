// Reading whole files through LoadFile::load against a plain open, fstat,
// one read of the file's size and close of the same file in the same run, at
// the sizes the panel reads most (a few lines, a configuration file) and at
// larger ones. Prints each as a ratio to the plain read: near 1.0 means
// LoadFile costs little more than the system calls a reader cannot avoid.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "files/LoadFile.hpp"
#include "BenchSupport.hpp"

namespace {

constexpr long SIZES[] = {200, 15000, 100000, 1000000};

struct Files {
    std::string dir;
    Files() {
        char tmpl[] = "/tmp/orvane-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        for (long size : SIZES) {
            std::string text(static_cast<size_t>(size), 'x');
            for (size_t i = 63; i < text.size(); i += 64) text[i] = '\n';
            FILE* f = std::fopen(path(size).c_str(), "w");
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }
    ~Files() { std::filesystem::remove_all(dir); }
    std::string path(long size) const { return dir + "/f" + std::to_string(size); }
};

const Files& files() {
    static Files f;
    return f;
}

void BM_PlainRead(benchmark::State& state) {
    const std::string path = files().path(state.range(0));
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        ::fstat(fd, &st);
        std::string text(static_cast<size_t>(st.st_size), '\0');
        ssize_t n = ::read(fd, text.data(), text.size());
        ::close(fd);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(text.data());
    }
}

void BM_LoadFile(benchmark::State& state) {
    const std::string path = files().path(state.range(0));
    for (auto _ : state) {
        std::string text = Orvane::LoadFile::load(path);
        benchmark::DoNotOptimize(text.data());
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    for (long size : SIZES) b->Arg(size);
}
BENCHMARK(BM_PlainRead)->Apply(sizes);
BENCHMARK(BM_LoadFile)->Apply(sizes);

void print_ratios(const OrvaneBench::TimesReporter& reporter) {
    std::printf("\nratio LoadFile::load / plain read (1.0: no cost beyond the plain read)\n");
    for (long size : SIZES) {
        const std::string arg = "/" + std::to_string(size);
        auto plain = reporter.time("BM_PlainRead" + arg);
        auto ours = reporter.time("BM_LoadFile" + arg);
        if (plain && ours) std::printf("  %8ld bytes  %.2f\n", size, *ours / *plain);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return OrvaneBench::run(argc, argv, OrvaneBench::TimesReporter::Real,
                            [](const OrvaneBench::TimesReporter& reporter) { print_ratios(reporter); });
}
