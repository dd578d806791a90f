#include "util/TimeLocal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core/Paths.hpp"
#include "core/Regex.hpp"

namespace Orvane::Time::Local {
namespace {

struct Caches {
    std::optional<std::string> offset_text;
    std::optional<long> offset_seconds;
    // The last stamp: its time, delimiter and text.
    std::optional<time_t> stamp_time;
    std::string stamp_delimiter;
    std::string stamp_text;
    // What the local-time file looked like when last examined.
    std::optional<std::string> localtime_state;
};

Caches& caches() {
    static Caches c;
    return c;
}

// The link target of the local-time file, or its modification time.
std::string localtime_state() {
    std::string path = ETC_LOCALTIME();
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n >= 0) return "link:" + std::string(target, size_t(n));
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    return "mtime:" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Both broken-down readings of one second; for "now" the clock is read
// again until it did not pass into another second meanwhile.
void broken_down(std::optional<time_t> when, struct tm& local, struct tm& utc) {
    while (true) {
        time_t t = when ? *when : ::time(nullptr);
        localtime_r(&t, &local);
        gmtime_r(&t, &utc);
        if (when || ::time(nullptr) == t) return;
    }
}

std::string offset_text_of(std::optional<time_t> when) {
    struct tm local{}, utc{};
    broken_down(when, local, utc);
    int day_difference = 0;
    if (local.tm_year == utc.tm_year) day_difference = local.tm_yday - utc.tm_yday;
    else day_difference = local.tm_year < utc.tm_year ? -1 : 1;
    int minutes = (local.tm_hour * 60 + local.tm_min) - (utc.tm_hour * 60 + utc.tm_min) + 1440 * day_difference;
    int magnitude = minutes < 0 ? -minutes : minutes;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02d%02d", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return buf;
}

}  // namespace

std::string ETC_LOCALTIME() { return Paths::under(Paths::Root::Etc, "localtime"); }

std::string get_server_offset_as_offset_string(std::optional<time_t> when) {
    Caches& c = caches();
    if (!when) {
        std::string state = localtime_state();
        if (c.localtime_state && *c.localtime_state != state) _clear_caches();
        c.localtime_state = state;
    }
    if (when) return offset_text_of(when);
    if (!c.offset_text) c.offset_text = offset_text_of(std::nullopt);
    return *c.offset_text;
}

long get_server_offset_in_seconds() {
    std::string text = get_server_offset_as_offset_string();
    Caches& c = caches();
    if (c.offset_seconds) return *c.offset_seconds;
    static const Regex kOffset(R"(([-+]?[0-9]{2})([0-9]{2}))");
    long seconds = 0;
    if (auto m = kOffset.search(text)) {
        std::string_view hours = m->group(1);
        bool negative = hours.starts_with('-');
        if (hours.starts_with('-') || hours.starts_with('+')) hours.remove_prefix(1);
        seconds = std::stol(std::string(hours)) * 3600 + std::stol(std::string(m->group(2))) * 60;
        if (negative) seconds = -seconds;
    }
    c.offset_seconds = seconds;
    return seconds;
}

std::string localtime2timestamp(time_t when, std::string_view delimiter) {
    if (when == 0) when = ::time(nullptr);
    Caches& c = caches();
    if (c.stamp_time == when && c.stamp_delimiter == delimiter) return c.stamp_text;
    struct tm local{};
    localtime_r(&when, &local);
    char date[32], clock[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    std::string text = std::string(date) + std::string(delimiter) + clock + " " +
                       get_server_offset_as_offset_string(when);
    c.stamp_time = when;
    c.stamp_delimiter = std::string(delimiter);
    c.stamp_text = text;
    return text;
}

void _clear_caches() { caches() = Caches{}; }

}  // namespace Orvane::Time::Local
