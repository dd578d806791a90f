/*
 * Keeps the title in one process-wide state and mirrors it into the argv memory and the kernel's
 * short name. init() records how much argv memory may be overwritten, set() writes within that
 * limit, and get() returns the stored title in full, even where the visible copy was cut.
 */
#include "core/ProcessTitle.hpp"

#include <sys/prctl.h>

#include <cstring>
#include <fstream>

namespace Orvane::ProcessTitle {
namespace {

struct State {
    char* area = nullptr;   // argv[0] .. end of the contiguous argv strings
    size_t area_len = 0;
    std::string title;
    bool set = false;
};

State& state() {
    static State s;
    return s;
}

std::string read_cmdline_name() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    return first;
}

}  // namespace

void init(int argc, char** argv) {
    State& s = state();
    if (argc < 1 || !argv || !argv[0]) return;
    // Only the contiguous run of argument strings may be rewritten; the
    // environment that follows stays where it is.
    char* begin = argv[0];
    // Each length includes the terminating NUL: "vanterd" and "-f" side by side give 8 + 3 = 11
    // bytes, room for a 10-character title.
    char* end = argv[0] + std::strlen(argv[0]) + 1;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != end) break;
        end = argv[i] + std::strlen(argv[i]) + 1;
    }
    s.area = begin;
    s.area_len = static_cast<size_t>(end - begin);
}

void set(std::string_view title) {
    State& s = state();
    s.title.assign(title);
    s.set = true;
    if (s.area && s.area_len > 1) {
        size_t n = std::min(title.size(), s.area_len - 1);
        std::memcpy(s.area, title.data(), n);
        // Clears the rest, so no tail of a longer earlier title remains and the last byte stays
        // NUL.
        std::memset(s.area + n, 0, s.area_len - n);
    }
    char comm[16] = {};
    std::memcpy(comm, title.data(), std::min(title.size(), sizeof comm - 1));
    ::prctl(PR_SET_NAME, comm, 0, 0, 0);
}

std::string get() {
    State& s = state();
    if (s.set) return s.title;
    return read_cmdline_name();
}

ScopedSuffix::ScopedSuffix(std::string_view suffix) : previous_(get()) { set(previous_ + std::string(suffix)); }
ScopedSuffix::~ScopedSuffix() { set(previous_); }

}  // namespace Orvane::ProcessTitle
