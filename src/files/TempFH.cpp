#include "files/TempFH.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "files/Memfd.hpp"

namespace Orvane {

UniqueFd TempFH::create() {
    ErrnoGuard keep;
    try {
        return Memfd::create().take();
    } catch (const std::exception&) {
        // Fall through to a file on disk.
    }
    const std::string dir = Paths::root(Paths::Root::Tmp);
    UniqueFd fd(retry_eintr([&] { return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }));
    if (fd) return fd;
    std::string name = dir + "/orvane-tempfh-XXXXXX";
    fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) throw_exception("IO::FileCreateError", Json{{"path", name}, {"error", errno}});
    ::unlink(name.c_str());
    return fd;
}

}  // namespace Orvane
