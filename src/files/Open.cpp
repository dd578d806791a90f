/*
 * Opens files close-on-exec, either with exact permissions whatever the umask or only if the path
 * is a regular file. A failed open comes back as an empty UniqueFd with errno set, while flag text
 * not starting with O throws.
 */
#include "files/Open.hpp"

#include <fcntl.h>

#include <cerrno>

#include "core/Exception.hpp"
#include "files/Fcntl.hpp"
#include "files/Umask.hpp"

namespace Orvane::FileUtils::Open {

namespace {
int numeric_flags(const Flags& flags) {
    if (const int* n = std::get_if<int>(&flags)) return *n;
    const std::string& text = std::get<std::string>(flags);
    if (text.empty() || text[0] != 'O')
        throw_exception("InvalidParameter", Json{{"name", "flags"}, {"value", text}});
    return Fcntl::or_flags(std::string_view(text));
}
}  // namespace

UniqueFd sysopen_with_real_perms(const std::string& path, const Flags& flags, std::optional<mode_t> permissions) {
    int f = numeric_flags(flags) | O_CLOEXEC;
    if (!permissions) return UniqueFd(retry_eintr([&] { return ::open(path.c_str(), f, 0666); }));
    mode_t perms = *permissions & 0777;
    UniqueFd fd;
    int error = 0;
    {
        // Masks exactly the bits not asked for: 0640 gives a umask of 07137. The umask belongs to
        // the whole process, so the block is kept to the one open.
        Umask guard(perms ^ 07777);
        fd.reset(retry_eintr([&] { return ::open(path.c_str(), f, perms); }));
        // Saved before the guard's destructor runs, which could change errno.
        error = errno;
    }
    errno = error;
    return fd;
}

UniqueFd open_regular(const std::string& path, int flags, mode_t mode, struct stat* st) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; it is cleared again once
    // the file proves regular.
    UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode); }));
    if (!fd) return fd;
    struct stat own;
    struct stat& status = st ? *st : own;
    if (::fstat(fd.get(), &status) != 0) return UniqueFd();
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return UniqueFd();
    return fd;
}

}  // namespace Orvane::FileUtils::Open
