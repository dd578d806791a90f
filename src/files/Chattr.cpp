// Attribute flags through FS_IOC_GETFLAGS / FS_IOC_SETFLAGS.
#include "files/Chattr.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <array>
#include <utility>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "files/UniqueFd.hpp"

namespace Orvane::Sys::Chattr {

namespace {

constexpr std::string_view kPrefix = "FS_";
constexpr std::string_view kSuffix = "_FL";

struct Flag {
    std::string_view key;
    int bit;
};

constexpr std::array<Flag, 12> kFlags = {{
    {"FS_SECRM_FL", FS_SECRM_FL},
    {"FS_UNRM_FL", FS_UNRM_FL},
    {"FS_COMPR_FL", FS_COMPR_FL},
    {"FS_SYNC_FL", FS_SYNC_FL},
    {"FS_IMMUTABLE_FL", FS_IMMUTABLE_FL},
    {"FS_APPEND_FL", FS_APPEND_FL},
    {"FS_NODUMP_FL", FS_NODUMP_FL},
    {"FS_NOATIME_FL", FS_NOATIME_FL},
    {"FS_DIRSYNC_FL", FS_DIRSYNC_FL},
    {"FS_TOPDIR_FL", FS_TOPDIR_FL},
    {"FS_NOCOW_FL", FS_NOCOW_FL},
    {"FS_PROJINHERIT_FL", FS_PROJINHERIT_FL},
}};

int flag_bit(std::string_view name) {
    std::string key = std::string(kPrefix) + std::string(name) + std::string(kSuffix);
    for (const Flag& f : kFlags)
        if (f.key == key) return f.bit;
    throw_exception("InvalidParameter", Json{{"name", "attribute"}, {"value", std::string(name)}});
}

std::optional<int> read_flags(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;
    return flags;
}

std::optional<bool> change(int fd, std::string_view name, bool on) {
    int bit = flag_bit(name);
    std::optional<int> flags;
    {
        ErrnoGuard keep;
        flags = read_flags(fd);
    }
    if (!flags) return std::nullopt;
    if (((*flags & bit) != 0) == on) return true;
    int wanted = on ? (*flags | bit) : (*flags & ~bit);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0)
        throw_exception("SystemCall", Json{{"name", "ioctl"}, {"error", errno}, {"arguments", {fd, "FS_IOC_SETFLAGS", wanted}}});
    return true;
}

}  // namespace

std::optional<bool> get_attribute(int fd, std::string_view name) {
    int bit = flag_bit(name);
    ErrnoGuard keep;
    auto flags = read_flags(fd);
    if (!flags) return std::nullopt;
    return (*flags & bit) != 0;
}

std::optional<bool> set_attribute(int fd, std::string_view name) { return change(fd, name, true); }
std::optional<bool> remove_attribute(int fd, std::string_view name) { return change(fd, name, false); }

}  // namespace Orvane::Sys::Chattr

namespace Orvane::FileUtils::Attr {

std::optional<Attributes> get_file_or_fh_attributes(int fd) {
    ErrnoGuard keep;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;
    return Attributes{.immutable = (flags & FS_IMMUTABLE_FL) != 0, .append_only = (flags & FS_APPEND_FL) != 0};
}

std::optional<Attributes> get_file_or_fh_attributes(const std::string& path) {
    ErrnoGuard keep;
    // O_PATH descriptors refuse ioctl; a plain read-only open of a special
    // file could block or have effects, so only regular files and
    // directories are asked.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return std::nullopt;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return get_file_or_fh_attributes(fd.get());
}

}  // namespace Orvane::FileUtils::Attr
