#include "os/Uname.hpp"

#include <sys/utsname.h>

#include <cerrno>
#include <optional>

#include "core/Exception.hpp"

namespace Orvane::Sys::Uname {

namespace {
std::optional<Fields>& cache() {
    static std::optional<Fields> fields;
    return fields;
}
}  // namespace

Fields syscall_uname() {
    struct utsname u {};
    if (::uname(&u) != 0) throw_exception("SystemCall", Json{{"name", "uname"}, {"error", errno}});
    return Fields{u.sysname, u.nodename, u.release, u.version, u.machine, u.domainname};
}

const Fields& get_uname_cached() {
    if (!cache()) cache() = syscall_uname();
    return *cache();
}

void clearcache() { cache().reset(); }

}  // namespace Orvane::Sys::Uname
