// Test helper: what the calling process has spent so far, for bounds on
// what a call costs when it runs in a forked child.
//
//   auto r = OrvaneTest::run_child([] {
//       OrvaneTest::Usage before = OrvaneTest::usage_now();
//       work();
//       std::printf("%ld", OrvaneTest::usage_now().peak_rss_kib - before.peak_rss_kib);
//       return 0;
//   });
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

namespace OrvaneTest {

// Peak resident memory (KiB) and CPU time (user and system). A forked
// child's peak starts at its resident size at the fork, so the growth
// between two readings bounds what the code in between allocated.
struct Usage {
    long peak_rss_kib = 0;
    double cpu_seconds = 0;
};

inline Usage usage_now() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    return {ru.ru_maxrss, seconds(ru.ru_utime) + seconds(ru.ru_stime)};
}

}  // namespace OrvaneTest
