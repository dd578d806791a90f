// Replaces a file through the atomic writer, for the tests that watch its
// system calls under strace. The error's text, if any, goes to stdout.
//   atomic_write_traced TARGET               -> overwrite(TARGET, "traced content")
//   atomic_write_traced TARGET --names-taken -> the same, with every exclusive
//       create failing with EEXIST (a seccomp filter), so that the writer
//       runs out of temporary names
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <string>

#include "core/Exception.hpp"
#include "files/Write.hpp"

namespace {

// openat with O_EXCL in its flags fails with EEXIST; every other call runs.
bool refuse_exclusive_creates() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_EXCL, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EEXIST),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (argc > 2 && std::string(argv[2]) == "--names-taken" && !refuse_exclusive_creates()) {
        std::cout << "seccomp: " << std::strerror(errno) << "\n";
        return 3;
    }
    try {
        Orvane::FileUtils::Write::overwrite(argv[1], "traced content");
        return 0;
    } catch (const std::exception& e) {
        std::cout << Orvane::get_string(e) << "\n";
        return 1;
    }
}
