// Every step works on descriptors opened with O_NOFOLLOW and on names
// relative to them, so a directory swapped for a link while we work can
// only make a removal fail, never redirect it elsewhere.
#include "files/SafeDir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ErrnoGuard.hpp"
#include "files/UniqueFd.hpp"

namespace Orvane::SafeDir::RM {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

UniqueFd open_dir_at(int at, const char* name) {
    return UniqueFd(retry_eintr([&] { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

// The entries of an open directory (the descriptor stays ours).
std::vector<std::string> entries_of(int fd) {
    std::vector<std::string> names;
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
    if (!dir) {
        ::close(copy);
        return names;
    }
    // The copy shares the original's offset, which an earlier listing left
    // at the end.
    ::rewinddir(dir.get());
    while (struct dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    return names;
}

bool is_directory_at(int at, const std::string& name) {
    struct stat st {};
    return ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Removes the non-directory entries; false at the first failure.
bool remove_plain_entries(int fd) {
    for (const std::string& name : entries_of(fd)) {
        if (is_directory_at(fd, name)) continue;
        if (::unlinkat(fd, name.c_str(), 0) != 0) return false;
    }
    return true;
}

// Empties the directory open as `fd`, depth first.
void remove_tree_below(int fd) {
    for (const std::string& name : entries_of(fd)) {
        if (is_directory_at(fd, name)) {
            UniqueFd sub = open_dir_at(fd, name.c_str());
            if (sub) remove_tree_below(sub.get());
            ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(fd, name.c_str(), 0);
        }
    }
}

bool is_gone(const std::string& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

std::optional<bool> safermdir(const std::string& dir) {
    ErrnoGuard keep;
    struct stat st {};
    if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (::rmdir(dir.c_str()) == 0) return true;

    UniqueFd fd = open_dir_at(AT_FDCWD, dir.c_str());
    if (!fd) return std::nullopt;
    if (remove_plain_entries(fd.get()) && ::rmdir(dir.c_str()) == 0) return true;
    remove_tree_below(fd.get());
    ::rmdir(dir.c_str());
    if (is_gone(dir)) return true;
    return std::nullopt;
}

}  // namespace Orvane::SafeDir::RM
