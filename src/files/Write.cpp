// The atomic writer.
//
// Who can race: other writers of the same target (each has its own
// temporary name, created with O_EXCL, so they never share a file; the last
// rename wins whole), readers (they open either the old inode or the new
// one), and a local user who can write the directory (the temporary file
// is created with O_NOFOLLOW|O_EXCL, so a planted link or file is never
// written through; root follows only links that root owns).
//
// What a crash leaves at each step:
//   create/write/fsync temp  -> target untouched, a stray temporary file
//   rename                   -> atomic: old or new target
//   fsync directory          -> new target visible; durable once it ends
#include "files/Write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <random>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/ScopedSignalAction.hpp"
#include "files/Autodie.hpp"
#include "files/Open.hpp"
#include "files/Readlink.hpp"

namespace Orvane::FileUtils::Write {

namespace {

constexpr int kMaxAttempts = 1024;

enum class Install { Rename, Link };

std::string directory_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The target's path with a random run of digits in front of the file name.
std::string temporary_name(const std::string& target) {
    static std::mt19937_64 engine{std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32)};
    std::string digits = std::to_string(engine() % 10000000000ULL);
    auto slash = target.rfind('/');
    if (slash == std::string::npos) return digits + target;
    return target.substr(0, slash + 1) + digits + target.substr(slash + 1);
}

// Removes the temporary file unless it was moved into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (path_.empty()) return;
        ErrnoGuard keep;
        ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    void installed() { path_.clear(); }

private:
    std::string path_;
};

void write_all(int fd, std::string_view content, const std::string& path) {
    // A file-size limit must end this write with EFBIG, not kill the process,
    // so SIGXFSZ is ignored from the second write on, and put back afterwards.
    std::optional<ScopedSignalAction> xfsz;
    size_t done = 0;
    for (int attempt = 0; done < content.size(); ++attempt) {
        if (attempt > 0 && !xfsz) xfsz.emplace(SIGXFSZ, SIG_IGN);
        ssize_t n = retry_eintr([&] { return ::write(fd, content.data() + done, content.size() - done); });
        if (n < 0) throw_exception("IO::WriteError", Json{{"path", path}, {"error", errno}});
        if (n == 0) throw_exception("IO::WriteError", Json{{"path", path}, {"error", EIO}});
        done += static_cast<size_t>(n);
    }
}

void sync_or_throw(int fd, const std::string& path) {
    if (retry_eintr([&] { return ::fsync(fd); }) != 0)
        throw_exception("SystemCall", Json{{"name", "fsync"}, {"error", errno}, {"arguments", {path}}});
}

// fsync the directory, or the new entry can vanish on power loss. File
// systems that cannot sync a directory say EINVAL; nothing more can be done.
void sync_directory(const std::string& dir) {
    UniqueFd fd(retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd) throw_exception("IO::DirectoryOpenError", Json{{"path", dir}, {"error", errno}});
    if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0 && errno != EINVAL)
        throw_exception("SystemCall", Json{{"name", "fsync"}, {"error", errno}, {"arguments", {dir}}});
}

UniqueFd create_temporary(const std::string& target, mode_t mode, std::string& tmp_path) {
    int last_error = 0;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        std::string candidate = temporary_name(target);
        UniqueFd fd = Open::sysopen_with_real_perms(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (fd) {
            tmp_path = std::move(candidate);
            return fd;
        }
        last_error = errno;
        if (errno != EEXIST)
            throw_exception("IO::FileCreateError",
                            Json{{"path", candidate}, {"permissions", mode & 07777}, {"error", errno}});
    }
    throw_raw("Orvane::Exception",
              "The system failed to create a temporary file for “" + target + "” after " + std::to_string(kMaxAttempts) +
                  " attempts as uid " + std::to_string(::geteuid()) + ", gid " + std::to_string(::getegid()) +
                  " (last name “" + temporary_name(target) + "”): " + std::strerror(last_error),
              Json{{"path", target}, {"attempts", kMaxAttempts}, {"uid", ::geteuid()}, {"gid", ::getegid()},
                   {"error", last_error}});
}

UniqueFd install(const std::string& path, std::string_view content, const Options& options, Install how) {
    if (path.empty()) throw_exception("MissingParameter", Json{{"name", "path"}});
    Readlink::Options follow;
    if (::geteuid() == 0) follow.owner = 0;
    const std::string target = Readlink::deep(path, follow);

    std::string tmp_path;
    UniqueFd fd = create_temporary(target, options.mode, tmp_path);
    TemporaryFile tmp(tmp_path);
    // A default ACL of the directory can still narrow the mode: set it again.
    if (::fchmod(fd.get(), options.mode & 07777) != 0)
        throw_exception("IO::ChmodError", Json{{"path", tmp_path}, {"permissions", options.mode & 07777}, {"error", errno}});

    write_all(fd.get(), content, tmp_path);
    sync_or_throw(fd.get(), tmp_path);
    if (options.before_installation) options.before_installation(fd.get());

    if (how == Install::Rename) {
        Autodie::rename(tmp_path, target);
        tmp.installed();
    } else if (::link(tmp_path.c_str(), target.c_str()) != 0) {
        throw_exception("IO::LinkError", Json{{"oldpath", tmp_path}, {"newpath", target}, {"error", errno}});
    }
    // With a link the temporary name goes now (TemporaryFile), before the
    // directory sync, so that both changes are made durable together.
    if (how == Install::Link) {
        ::unlink(tmp_path.c_str());
        tmp.installed();
    }
    sync_directory(directory_of(target));
    return fd;
}

}  // namespace

UniqueFd overwrite(const std::string& path, std::string_view content, const Options& options) {
    return install(path, content, options, Install::Rename);
}

UniqueFd write(const std::string& path, std::string_view content, const Options& options) {
    return install(path, content, options, Install::Link);
}

bool overwrite_no_exceptions(const std::string& path, std::string_view content, const Options& options) {
    try {
        overwrite(path, content, options);
        return true;
    } catch (const std::exception& e) {
        Debug::log_warn(get_string(e));
        return false;
    }
}

void write_fh(int fd, std::string_view content) {
    Autodie::seek(fd, 0, SEEK_SET);
    Autodie::print(fd, content);
    off_t end = Autodie::seek(fd, 0, SEEK_CUR);
    Autodie::truncate(fd, end);
}

}  // namespace Orvane::FileUtils::Write
