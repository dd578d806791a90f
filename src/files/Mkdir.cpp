#include "files/Mkdir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/Exception.hpp"
#include "files/Umask.hpp"
#include "files/UniqueFd.hpp"

namespace Orvane::Mkdir {

namespace {

Json mode_json(std::optional<mode_t> mode) { return mode ? Json(*mode & 07777) : Json(nullptr); }

[[noreturn]] void create_failure(const std::string& path, std::optional<mode_t> mode, int error) {
    throw_exception("IO::DirectoryCreateError", Json{{"path", path}, {"mode", mode_json(mode)}, {"error", error}});
}

// Sets the mode through a descriptor opened without following a link, so
// a link swapped in after the check cannot redirect the chmod. Returns
// true when the mode was changed.
bool set_mode_nofollow(const std::string& path, mode_t mode) {
    UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!fd) create_failure(path, mode, errno == ELOOP || errno == ENOTDIR ? EEXIST : errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_exception("IO::StatError", Json{{"path", path}, {"error", errno}});
    if ((st.st_mode & 07777) == (mode & 07777)) return false;
    if (::fchmod(fd.get(), mode & 07777) != 0)
        throw_exception("IO::ChmodError", Json{{"path", path}, {"permissions", mode & 07777}, {"error", errno}});
    return true;
}

enum class Kind { Missing, Directory, Other };

struct Probe {
    Kind kind;
    int error;  // why a creation would fail: EEXIST for a non-directory
};

Probe probe(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {errno == ENOENT ? Kind::Missing : Kind::Other, errno};
    return {S_ISDIR(st.st_mode) ? Kind::Directory : Kind::Other, EEXIST};
}

std::string parent_of(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

// Creates one level. Returns 1 when made, 0 when a directory (not a link)
// was already there.
int make_level(const std::string& path, std::optional<mode_t> mode) {
    if (::mkdir(path.c_str(), mode ? (*mode & 07777) : 0777) == 0) {
        // mkdir drops the set-id and sticky bits on some file systems.
        if (mode && (*mode & 07000)) set_mode_nofollow(path, *mode);
        return 1;
    }
    int error = errno;
    if (error == EEXIST && probe(path).kind == Kind::Directory) {
        if (mode) set_mode_nofollow(path, *mode);
        return 0;
    }
    create_failure(path, mode, error);
}

}  // namespace

int ensure_directory_existence_and_mode(const std::string& path, std::optional<mode_t> mode) {
    if (path.empty()) throw_exception("MissingParameter", Json{{"name", "path"}});
    Probe here = probe(path);
    if (here.kind == Kind::Directory) return mode && set_mode_nofollow(path, *mode) ? -1 : 0;
    if (here.kind == Kind::Other) create_failure(path, mode, here.error);

    std::optional<Umask> guard;
    if (mode) guard.emplace(0);

    // The missing levels, deepest first.
    std::vector<std::string> missing{path};
    for (std::string up = parent_of(path); !up.empty() && up != "/"; up = parent_of(up)) {
        struct stat st {};
        if (::stat(up.c_str(), &st) == 0) break;
        if (errno != ENOENT) create_failure(up, mode, errno);
        missing.push_back(up);
    }
    int created = 0;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) created += make_level(*it, mode);
    return created;
}

}  // namespace Orvane::Mkdir
