#include "files/TrustedPath.hpp"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"

namespace Orvane::TrustedPath {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit

std::string user_text(uid_t uid) {
    std::string text = "user " + std::to_string(uid);
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        text += std::string(" (") + found->pw_name + ")";
    return text;
}

std::string mode_text(mode_t mode) {
    char m[8];
    std::snprintf(m, sizeof m, "%04o", static_cast<unsigned>(mode & 07777));
    return m;
}

std::string allowed_owners(uid_t owner) {
    return owner == 0 ? "root" : "root or " + user_text(owner);
}

std::deque<std::string> split(const std::string& path) {
    std::deque<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        if (slash > pos) parts.emplace_back(path, pos, slash - pos);
        pos = slash + 1;
    }
    return parts;
}

std::string join(const std::string& dir, const std::string& name) { return (dir == "/" ? "" : dir) + "/" + name; }

// One directory on the way: its owner, then who may write it.
std::optional<std::string> judge_directory(const std::string& path, const struct stat& st, uid_t owner) {
    if (st.st_uid != 0 && st.st_uid != owner)
        return "The directory “" + path + "” belongs to " + user_text(st.st_uid) + ", not to " + allowed_owners(owner);
    bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    bool root_sticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if (shared && !root_sticky)
        return "The directory “" + path + "” is writable by group or others (mode " + mode_text(st.st_mode) + ")";
    return std::nullopt;
}

// Who could race: nobody below a directory already judged, unless he is root
// or `owner`. Each step lstat()s one component of the path as the kernel
// would resolve it; a link is judged by its owner (its parent is judged
// already) and its target is walked in its place.
std::optional<std::string> walk(const std::string& given, uid_t owner) {
    if (given.empty()) return std::string("The directory path is empty");
    std::string path = given;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return "The system cannot find the current directory: " + std::string(std::strerror(errno));
        path = join(cwd, path);
    }
    std::string current = "/";
    struct stat st;
    if (::lstat("/", &st) != 0) return "The system cannot examine “/”: " + std::string(std::strerror(errno));
    if (auto why = judge_directory("/", st, owner)) return why;
    std::deque<std::string> rest = split(path);
    int links = 0;
    while (!rest.empty()) {
        std::string name = std::move(rest.front());
        rest.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            // `current` has no links in it: its parent is the lexical one,
            // judged on the way down.
            size_t slash = current.rfind('/');
            current = slash == 0 ? "/" : current.substr(0, slash);
            continue;
        }
        std::string next = join(current, name);
        if (::lstat(next.c_str(), &st) != 0) return "The system cannot examine “" + next + "”: " + std::strerror(errno);
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != 0 && st.st_uid != owner)
                return "The symbolic link “" + next + "” belongs to " + user_text(st.st_uid) + ", not to " +
                       allowed_owners(owner);
            if (++links > kMaxLinks) return "The path “" + given + "” has too many levels of symbolic links";
            std::string target(PATH_MAX, '\0');
            ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n < 0) return "The system cannot read the symbolic link “" + next + "”: " + std::strerror(errno);
            target.resize(static_cast<size_t>(n));
            if (!target.empty() && target[0] == '/') current = "/";
            std::deque<std::string> parts = split(target);
            rest.insert(rest.begin(), parts.begin(), parts.end());
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return "“" + next + "” is not a directory";
        if (auto why = judge_directory(next, st, owner)) return why;
        current = std::move(next);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> distrust_reason(const std::string& path, uid_t owner) noexcept {
    ErrnoGuard keep;
    try {
        return walk(path, owner);
    } catch (...) {
        // Out of memory: refused all the same, if need be without a text.
        std::optional<std::string> refused;
        try {
            refused = "The system could not examine “" + path + "”";
        } catch (...) {
            refused.emplace();
        }
        return refused;
    }
}

void check_trusted_directory(const std::string& path, uid_t owner) {
    auto why = distrust_reason(path, owner);
    if (!why) return;
    throw_raw("Permission", *why + "; the system refuses to use “" + path + "”.", Json{{"path", path}, {"reason", *why}});
}

}  // namespace Orvane::TrustedPath
