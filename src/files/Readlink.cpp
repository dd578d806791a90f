#include "files/Readlink.hpp"

#include <sys/stat.h>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "files/Autodie.hpp"

namespace Orvane::Readlink {

namespace {
constexpr int kMaxLinks = 40;

std::string directory_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}
}  // namespace

std::string deep(const std::string& path, const Options& options) {
    ErrnoGuard keep;
    std::string current = path;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return current;
            throw_exception("IO::StatError", Json{{"path", current}, {"error", errno}});
        }
        if (!S_ISLNK(st.st_mode)) return current;
        if (hops >= kMaxLinks) throw_exception("IO::ReadlinkError", Json{{"path", path}, {"error", ELOOP}});
        if (options.owner && st.st_uid != *options.owner)
            throw_raw("Permission",
                      "The system refuses to follow the symbolic link “" + current + "” because user " +
                          std::to_string(st.st_uid) + " owns it.",
                      Json{{"path", current}, {"uid", st.st_uid}, {"error", EPERM}});
        std::string target = Autodie::readlink(current);
        current = target.starts_with('/') ? target : directory_of(current) + "/" + target;
    }
}

}  // namespace Orvane::Readlink
