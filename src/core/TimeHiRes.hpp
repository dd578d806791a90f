// High-resolution time, sleep and file times, through the C library.
//
//   auto [sec, nsec] = Orvane::TimeHiRes::clock_gettime();
//   double t = Orvane::TimeHiRes::time();            // 1798703006.123456789
//   Orvane::TimeHiRes::sleep(0.25);                   // a quarter second, or less when a signal comes
//   auto st = Orvane::HiRes::stat("/etc/passwd");     // st->mtime with fractional seconds
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Orvane {

namespace TimeHiRes {
// (seconds, nanoseconds) of the realtime clock. A failing call throws
// SystemCall {name, error}.
std::pair<int64_t, int64_t> clock_gettime();
// seconds + nanoseconds / 1e9 of the realtime clock.
double time();
// Nanoseconds since the epoch of the realtime clock, and of a file time.
int64_t time_ns();
inline int64_t to_ns(const struct timespec& ts) { return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec; }
// (seconds, microseconds) of the realtime clock.
std::pair<int64_t, int64_t> gettimeofday();
// Waits `seconds` (fractions allowed) and returns them. A signal ends the
// wait early without error (so that a caller can look at what the signal
// recorded); any other failure throws an exception naming the seconds and
// the error. errno is left as it was.
double sleep(double seconds);
}  // namespace TimeHiRes

namespace HiRes {
// A file's status with the times in fractional seconds.
struct Stat {
    dev_t dev;
    ino_t ino;
    mode_t mode;
    nlink_t nlink;
    uid_t uid;
    gid_t gid;
    dev_t rdev;
    off_t size;
    double atime;
    double mtime;
    double ctime;
    blksize_t blksize;
    blkcnt_t blocks;
};

double time();
// nullopt with errno set when the file cannot be examined (links followed).
std::optional<Stat> stat(const std::string& path);
std::optional<Stat> fstat(int fd);

// Which implementation the functions are bound to: the system's nanosecond
// calls ("native") or the program's own fallbacks ("fallback"), which give
// the same results here. Any other value is refused with an error naming it.
void preload(std::string_view which);
std::string binding();
}  // namespace HiRes

}  // namespace Orvane
