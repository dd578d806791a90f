// Looking up a user near the end of a 20000-line password file through the
// password cache, cold (a fresh cache: the line search) and warm (a cached
// answer), against the C library's getpwnam_r on the same file in the same
// run. The program puts the file over /etc/passwd in a private mount
// namespace of its own, so it needs root; the machine's files are never
// touched. Prints the ratios ours/glibc after the runs (the aims: cold within
// 2, warm well below 1).
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "accounts/PwCache.hpp"

namespace {

constexpr int kUsers = 20000;
// Near the end of the file.
const std::string kWanted = "user" + std::to_string(kUsers - 10);

// Writes the big password file and mounts it over /etc/passwd in a new
// mount namespace; false when that is not possible here.
bool mount_big_passwd() {
    if (::geteuid() != 0) return false;
    char tmpl[] = "/tmp/orvane-bench-passwd-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return false;
    std::string text = "root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
    for (int i = 0; i < kUsers; ++i)
        text += "user" + std::to_string(i) + ":x:" + std::to_string(10000 + i) + ":100:User " + std::to_string(i) +
                ":/home/user" + std::to_string(i) + ":/bin/sh\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    ok = ok && ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(tmpl, "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
    ::unlink(tmpl);  // the mount keeps the file
    return ok;
}

void BM_Glibc(benchmark::State& state) {
    std::vector<char> buf(16384);
    for (auto _ : state) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        ::getpwnam_r(kWanted.c_str(), &pw, buf.data(), buf.size(), &found);
        if (!found) state.SkipWithError("glibc did not find the user");
        benchmark::DoNotOptimize(found);
    }
}

void BM_Cold(benchmark::State& state) {
    for (auto _ : state) {
        Orvane::PwCache::Cache::clear();
        auto r = Orvane::PwCache::getpwnam_noshadow(kWanted);
        if (!r) state.SkipWithError("the cache did not find the user");
        benchmark::DoNotOptimize(r);
    }
}

void BM_Warm(benchmark::State& state) {
    Orvane::PwCache::Cache::clear();
    Orvane::PwCache::getpwnam_noshadow(kWanted);
    for (auto _ : state) {
        auto r = Orvane::PwCache::getpwnam_noshadow(kWanted);
        benchmark::DoNotOptimize(r);
    }
}

BENCHMARK(BM_Glibc);
BENCHMARK(BM_Cold);
BENCHMARK(BM_Warm);

}  // namespace

int main(int argc, char** argv) {
    if (!mount_big_passwd()) {
        std::printf("pwcache: skipped (needs root to put a big password file over /etc/passwd in a private mount namespace)\n");
        return 0;
    }
    return OrvaneBench::run(argc, argv, OrvaneBench::TimesReporter::Real, [](const OrvaneBench::TimesReporter& reporter) {
        if (auto base = reporter.time("BM_Glibc")) {
            std::printf("\ntime / glibc getpwnam_r on the same file (%.0f ns)\n", *base);
            for (const char* name : {"BM_Cold", "BM_Warm"})
                if (auto t = reporter.time(name)) std::printf("  %-6s %.3f\n", name + 3, *t / *base);
        }
    });
}
