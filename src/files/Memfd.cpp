#include "files/Memfd.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/Exception.hpp"

namespace Orvane {

namespace {
// What /proc/<pid>/fd shows for it.
constexpr const char* kMemfdName = "orvane-memfd";
}  // namespace

Memfd Memfd::create() {
    // By number, so that a C library without the wrapper still builds.
    int fd = static_cast<int>(::syscall(SYS_memfd_create, kMemfdName, MFD_CLOEXEC));
    if (fd < 0) {
        if (errno == ENOSYS) throw_exception("Unsupported", Json{{"feature", "memfd_create"}, {"error", errno}});
        throw_exception("SystemCall", Json{{"name", "memfd_create"}, {"error", errno}});
    }
    return Memfd(UniqueFd(fd));
}

}  // namespace Orvane
