#include "files/FHUtils.hpp"

#include <fcntl.h>

#include "core/Exception.hpp"
#include "files/Autodie.hpp"

namespace Orvane::FHUtils {

bool Tiny::are_same(int a, int b) { return a >= 0 && a == b; }

std::vector<struct pollfd> Tiny::to_bitmask(const std::vector<int>& fds, short events) {
    std::vector<struct pollfd> set;
    set.reserve(fds.size());
    for (int fd : fds) {
        if (fd < 0) throw_exception("InvalidParameter", Json{{"name", "fd"}, {"value", fd}});
        set.push_back({fd, events, 0});
    }
    return set;
}

bool OS::is_os_filehandle(int fd) { return fd >= 0; }

void Autoflush::enable(std::FILE* stream) { std::setvbuf(stream, nullptr, _IONBF, 0); }

void Autoflush::enable(std::ostream& stream) { stream << std::unitbuf; }

namespace {
bool set_nonblock_flag(int fd, bool on) {
    int flags = Autodie::fcntl(fd, F_GETFL);
    int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (wanted != flags) Autodie::fcntl(fd, F_SETFL, wanted);
    return true;
}
}  // namespace

bool Blocking::set_non_blocking(int fd) { return set_nonblock_flag(fd, true); }
bool Blocking::set_blocking(int fd) { return set_nonblock_flag(fd, false); }
bool Blocking::is_set_to_block(int fd) { return (Autodie::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

}  // namespace Orvane::FHUtils
