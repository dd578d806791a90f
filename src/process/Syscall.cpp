#include "process/Syscall.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"

namespace Orvane::Syscall {

namespace {

struct Entry {
    std::string_view name;
    long number;
};

#if !defined(__x86_64__)
#error "The system-call table is x86-64's."
#endif

// Each entry names its number literally, so that the table can be read as
// it stands, and the compiler checks the number against the C library's.
#define ORVANE_SYSCALL(name, number)                                                     \
    static_assert(SYS_##name == (number), "wrong x86-64 number for system call " #name); \
    constexpr Entry entry_##name{#name, number};

ORVANE_SYSCALL(uname, 63)
ORVANE_SYSCALL(getpid, 39)
ORVANE_SYSCALL(getuid, 102)
ORVANE_SYSCALL(getgid, 104)
ORVANE_SYSCALL(geteuid, 107)
ORVANE_SYSCALL(getegid, 108)
ORVANE_SYSCALL(setpgid, 109)
ORVANE_SYSCALL(getppid, 110)
ORVANE_SYSCALL(setsid, 112)
ORVANE_SYSCALL(getgroups, 115)
ORVANE_SYSCALL(setgroups, 116)
ORVANE_SYSCALL(setresuid, 117)
ORVANE_SYSCALL(getresuid, 118)
ORVANE_SYSCALL(setresgid, 119)
ORVANE_SYSCALL(getresgid, 120)
ORVANE_SYSCALL(prctl, 157)
ORVANE_SYSCALL(gettid, 186)
ORVANE_SYSCALL(ioprio_set, 251)
ORVANE_SYSCALL(ioprio_get, 252)
ORVANE_SYSCALL(unshare, 272)
ORVANE_SYSCALL(setns, 308)
ORVANE_SYSCALL(renameat2, 316)
ORVANE_SYSCALL(getrandom, 318)
ORVANE_SYSCALL(memfd_create, 319)
ORVANE_SYSCALL(statx, 332)
ORVANE_SYSCALL(pidfd_send_signal, 424)
ORVANE_SYSCALL(pidfd_open, 434)
ORVANE_SYSCALL(close_range, 436)
ORVANE_SYSCALL(openat2, 437)
ORVANE_SYSCALL(pidfd_getfd, 438)
ORVANE_SYSCALL(faccessat2, 439)

#undef ORVANE_SYSCALL

constexpr std::array kTable = {
    entry_uname,       entry_getpid,       entry_getuid,       entry_getgid,       entry_geteuid,
    entry_getegid,     entry_setpgid,      entry_getppid,      entry_setsid,       entry_getgroups,
    entry_setgroups,   entry_setresuid,    entry_getresuid,    entry_setresgid,    entry_getresgid,
    entry_prctl,       entry_gettid,       entry_ioprio_set,   entry_ioprio_get,   entry_unshare,
    entry_setns,       entry_renameat2,    entry_getrandom,    entry_memfd_create, entry_statx,
    entry_pidfd_send_signal, entry_pidfd_open, entry_close_range, entry_openat2, entry_pidfd_getfd,
    entry_faccessat2,
};

constexpr bool names_are_unique() {
    for (std::size_t i = 0; i < kTable.size(); ++i)
        for (std::size_t j = i + 1; j < kTable.size(); ++j)
            if (kTable[i].name == kTable[j].name || kTable[i].number == kTable[j].number) return false;
    return true;
}
static_assert(names_are_unique(), "a system call is listed twice");

}  // namespace

long name_to_number(std::string_view name) {
    for (const Entry& e : kTable)
        if (e.name == name) return e.number;
    throw_exception("InvalidParameter", "The system call “[_1]” is not known.", {std::string(name)},
                    Json{{"name", "syscall"}, {"value", std::string(name)}});
}

long syscall(std::string_view name, std::initializer_list<long> args) {
    long number = name_to_number(name);
    if (args.size() > 6) throw_exception("InvalidParameter", Json{{"name", "args"}, {"value", args.size()}});
    std::array<long, 6> a{};
    std::copy(args.begin(), args.end(), a.begin());
    ErrnoGuard keep;
    errno = 0;
    long rc = ::syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (rc == -1 && errno != 0)
        throw_exception("SystemCall", Json{{"name", std::string(name)},
                                           {"error", errno},
                                           {"arguments", std::vector<long>(args.begin(), args.end())}});
    return rc;
}

}  // namespace Orvane::Syscall
