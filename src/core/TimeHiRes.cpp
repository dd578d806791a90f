/*
 * Wraps the C library's clock, wait and file-status calls. In TimeHiRes, time_ns and time both
 * derive from clock_gettime, and a failing call becomes an exception. In HiRes, stat and fstat
 * report failure as nullopt instead and share one conversion to Stat. The only state kept is the
 * name of the binding, which preload sets and binding reads.
 */
#include "core/TimeHiRes.hpp"

#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"

namespace Orvane {

namespace TimeHiRes {
namespace {
// %g keeps six significant digits, so 0.25 prints as "0.25" and 1234567 as "1.23457e+06".
std::string fmt_seconds(double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
}
}  // namespace

std::pair<int64_t, int64_t> clock_gettime() {
    ErrnoGuard keep;
    struct timespec ts {};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0)
        throw_exception("SystemCall", Json{{"name", "clock_gettime"}, {"error", errno}});
    return {static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec)};
}

// Integer arithmetic keeps every nanosecond. The double from time() cannot: for present-day values
// its steps are about 240 ns.
int64_t time_ns() {
    auto [sec, nsec] = clock_gettime();
    return sec * 1000000000 + nsec;
}

double time() {
    auto [sec, nsec] = clock_gettime();
    return static_cast<double>(sec) + static_cast<double>(nsec) / 1000000000.0;
}

std::pair<int64_t, int64_t> gettimeofday() {
    ErrnoGuard keep;
    struct timeval tv {};
    if (::gettimeofday(&tv, nullptr) != 0)
        throw_exception("SystemCall", Json{{"name", "gettimeofday"}, {"error", errno}});
    return {static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec)};
}

double sleep(double seconds) {
    ErrnoGuard keep;
    struct timeval tv {};
    if (seconds >= 0 && std::isfinite(seconds)) {
        double whole = std::floor(seconds);
        tv.tv_sec = static_cast<time_t>(whole);
        // Rounding can reach a full second: 0.9999996 gives 1000000 microseconds, which select may
        // refuse, so the carry below turns it into 1 s and 0 µs.
        tv.tv_usec = static_cast<suseconds_t>(std::round((seconds - whole) * 1e6));
        if (tv.tv_usec >= 1000000) {
            ++tv.tv_sec;
            tv.tv_usec -= 1000000;
        }
    } else {
        tv.tv_sec = -1;  // refused by select with EINVAL, reported below
    }
    // With no descriptor sets, select is a plain timer. The error number is copied first because
    // formatting the message may change errno.
    if (::select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno != EINTR) {
        int err = errno;
        throw_exception("Orvane::Exception", "The system failed to sleep for [_1] seconds because of an error: [_2]",
                        {fmt_seconds(seconds), std::strerror(err)}, Json{{"error", err}});
    }
    return seconds;
}

}  // namespace TimeHiRes

namespace HiRes {
namespace {

std::string& bound() {
    static std::string b = "native";
    return b;
}

double seconds_of(const struct timespec& ts) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1000000000.0;
}

Stat from(const struct stat& st) {
    // The initialiser is positional, so its order must stay that of the fields in Stat.
    return Stat{st.st_dev,  st.st_ino,   st.st_mode,  st.st_nlink,           st.st_uid,
                st.st_gid,  st.st_rdev,  st.st_size,  seconds_of(st.st_atim), seconds_of(st.st_mtim),
                seconds_of(st.st_ctim), st.st_blksize, st.st_blocks};
}

}  // namespace

double time() { return TimeHiRes::time(); }

std::optional<Stat> stat(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return from(st);
}

std::optional<Stat> fstat(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return from(st);
}

void preload(std::string_view which) {
    // The check comes before the assignment, so a refused value leaves the earlier binding in
    // place.
    if (which != "native" && which != "fallback")
        throw PlainError("Orvane::HiRes: unknown preload value “" + std::string(which) + "”");
    bound() = std::string(which);
}

std::string binding() { return bound(); }

}  // namespace HiRes

}  // namespace Orvane
