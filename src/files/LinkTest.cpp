/*
 * Tells a symbolic link from other paths with a single readlink call, judged by its result and
 * errno.
 */
#include "files/LinkTest.hpp"

#include <unistd.h>

#include <cstring>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"

namespace Orvane::FileUtils::LinkTest {

std::optional<std::string> get_type(const std::string& path) {
    ErrnoGuard keep;
    char byte;
    // One byte is enough: readlink cuts a longer target to fit, and its text is not used.
    if (::readlink(path.c_str(), &byte, 1) >= 0) return std::string(LINK);
    if (errno == EINVAL) return std::string(NOT_LINK);
    if (errno == ENOENT) return std::nullopt;
    throw_raw("Orvane::Exception",
              "The system failed to read the link type of “" + path + "” because of an error: " + std::strerror(errno),
              Json{{"path", path}, {"error", errno}});
}

}  // namespace Orvane::FileUtils::LinkTest
