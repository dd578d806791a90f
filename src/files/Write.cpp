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

#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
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

// A file-size limit must end this write with EFBIG, not kill the process,
// so SIGXFSZ is ignored from the second write on, and put back afterwards.
class IgnoreXfsz {
public:
    void arm() {
        if (armed_) return;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        armed_ = ::sigaction(SIGXFSZ, &ignore, &saved_) == 0;
    }
    ~IgnoreXfsz() {
        if (armed_) ::sigaction(SIGXFSZ, &saved_, nullptr);
    }

private:
    bool armed_ = false;
    struct sigaction saved_ {};
};

void write_all(int fd, std::string_view content, const std::string& path) {
    IgnoreXfsz xfsz;
    size_t done = 0;
    for (int attempt = 0; done < content.size(); ++attempt) {
        if (attempt > 0) xfsz.arm();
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

// fsync the directory, or the new entry can vanish on power loss. It runs
// after the new name is in place, so the write has happened whatever it
// finds: a directory that cannot be opened (write and search without read)
// or synced only costs durability, and is only warned about. File systems
// that cannot sync a directory say EINVAL; nothing more can be done there.
void sync_directory(const std::string& dir) {
    UniqueFd fd(retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (fd && (retry_eintr([&] { return ::fsync(fd.get()); }) == 0 || errno == EINVAL)) return;
    ErrnoGuard keep;
    Debug::log_warn("The system could not " + std::string(fd ? "sync" : "open") + " the directory “" + dir +
                    "” after replacing a file in it, so the change may not survive a crash: " + std::strerror(errno));
}

UniqueFd create_temporary(const std::string& target, mode_t mode, std::string& tmp_path) {
    int last_error = 0;
    std::string candidate;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        candidate = temporary_name(target);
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
                  " (last name “" + candidate + "”): " + std::strerror(last_error),
              Json{{"path", target}, {"attempts", kMaxAttempts}, {"uid", ::geteuid()}, {"gid", ::getegid()},
                   {"temporary", candidate}, {"error", last_error}});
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

// ---- dumping a text to a path ----
//
// What a program that writes a file expects, done without a torn file
// where that can be had: a regular file is replaced through the atomic
// writer, a special file is written into, and a file in a directory that
// takes no new names is rewritten in place (a reader can then see a part).
// Who can race: a writer of the directory can swap the file for another
// kind between the look and the write; the write then still goes to what
// the path names (never through a link root does not trust), and the
// in-place form refuses anything but a regular file.

namespace {

// The process umask, read without changing it (umask(2) can only be read
// by setting it, which would race with other threads creating files).
mode_t current_umask() {
    UniqueFd fd(retry_eintr([] { return ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); }));
    std::string status(4096, '\0');
    ssize_t n = fd ? retry_eintr([&] { return ::read(fd.get(), status.data(), status.size()); }) : -1;
    status.resize(n > 0 ? static_cast<size_t>(n) : 0);
    auto at = status.find("\nUmask:");
    if (at == std::string::npos) return 077;  // unknown: assume the narrowest
    return static_cast<mode_t>(std::strtoul(status.c_str() + at + 7, nullptr, 8) & 0777);
}

// What a replacement keeps of the file it replaces: its permission bits
// and, when root replaces it, its owner and group, as a write in place
// would.
Options keeping(const struct stat& st, const std::string& path) {
    Options options{.mode = static_cast<mode_t>(st.st_mode & 07777)};
    if (::geteuid() != 0 || (st.st_uid == 0 && st.st_gid == 0)) return options;
    options.before_installation = [uid = st.st_uid, gid = st.st_gid, mode = options.mode, path](int fd) {
        if (::fchown(fd, uid, gid) != 0)
            throw_exception("IO::ChownError", Json{{"path", path}, {"uid", uid}, {"gid", gid}, {"error", errno}});
        // A change of owner clears the set-id bits: put the mode back.
        if (::fchmod(fd, mode) != 0)
            throw_exception("IO::ChmodError", Json{{"path", path}, {"permissions", mode}, {"error", errno}});
    };
    return options;
}

// Writes `content` into the existing file `target`. A regular file is cut
// to the content and synced; for a FIFO the open waits for a reader, as any
// writer's would. Only `regular_only` files are accepted when the caller
// expected a regular file: a FIFO swapped in must not hang us.
void write_into(const std::string& target, std::string_view content, bool regular_only) {
    int flags = O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0);
    UniqueFd fd(retry_eintr([&] { return ::open(target.c_str(), flags); }));
    if (!fd) throw_exception("IO::FileOpenError", Json{{"mode", ">"}, {"path", target}, {"error", errno}});
    struct stat st = Autodie::stat(fd.get());
    if (regular_only && !S_ISREG(st.st_mode))
        throw_exception("IO::FileOpenError", Json{{"mode", ">"}, {"path", target}, {"error", EINVAL}});
    if (regular_only) Autodie::fcntl(fd.get(), F_SETFL, 0);
    write_all(fd.get(), content, target);
    if (!S_ISREG(st.st_mode)) return;
    Autodie::truncate(fd.get(), static_cast<off_t>(content.size()));
    sync_or_throw(fd.get(), target);
}

}  // namespace

void dump_file(const std::string& path, std::string_view content) {
    if (path.empty()) throw_exception("MissingParameter", Json{{"name", "path"}});
    Readlink::Options follow;
    if (::geteuid() == 0) follow.owner = 0;
    const std::string target = Readlink::deep(path, follow);
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) throw_exception("IO::StatError", Json{{"path", target}, {"error", errno}});
        overwrite(target, content, {.mode = static_cast<mode_t>(0666 & ~current_umask())});
        return;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return write_into(target, content, false);
    try {
        overwrite(target, content, keeping(st, target));
    } catch (const Exception::IO::FileCreateError&) {
        // No new name beside the file; the file itself may still take the
        // text. When it cannot either, the first reason is the one to give.
        std::exception_ptr create_failure = std::current_exception();
        try {
            write_into(target, content, true);
        } catch (const Exception::IO::FileOpenError&) {
            std::rethrow_exception(create_failure);
        }
    }
}

void write_fh(int fd, std::string_view content) {
    Autodie::seek(fd, 0, SEEK_SET);
    Autodie::print(fd, content);
    off_t end = Autodie::seek(fd, 0, SEEK_CUR);
    Autodie::truncate(fd, end);
}

}  // namespace Orvane::FileUtils::Write
