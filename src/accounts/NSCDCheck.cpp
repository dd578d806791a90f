/*
 * Tells whether the name service cache daemon runs by connecting to its socket, and keeps the
 * answer, yes or no, for less than CACHE_TTL seconds under one mutex.
 */
#include <time.h>

#include <mutex>
#include <optional>

#include "accounts/PwCache.hpp"
#include "core/Paths.hpp"
#include "files/UniqueFd.hpp"
#include "net/SocketMicro.hpp"

namespace Orvane::NSCD::Check {

namespace {
struct Kept {
    std::mutex mutex;
    std::optional<bool> running;
    time_t at = 0;
};
Kept& kept() {
    static Kept k;
    return k;
}
time_t monotonic_seconds() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}
}  // namespace

std::string socket_path() { return Orvane::Paths::under(Orvane::Paths::Root::Var_System, "run/nscd/socket"); }

bool nscd_is_running() {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    const time_t now = monotonic_seconds();
    // The clock is monotonic, so setting the system time neither stretches nor cuts the period.
    // After clear_cache the optional is empty and the socket is tried again.
    if (k.running && now - k.at < CACHE_TTL) return *k.running;
    Orvane::UniqueFd fd;
    k.running = Orvane::Socket::UNIX::Micro::connect(fd, socket_path());
    k.at = now;
    return *k.running;
}

void clear_cache() {
    std::lock_guard lock(kept().mutex);
    kept().running.reset();
}

}  // namespace Orvane::NSCD::Check
