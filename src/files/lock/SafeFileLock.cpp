/*
 * Makes lock objects, writes and parses the text inside lock files, and records which version of a
 * lock file an object stands for. The text goes out as a pid line and a title line, and the parser
 * accepts less regular input than that. An object that is still held when destroyed goes through
 * safeunlock, but only in the process that made it.
 */
#include "files/lock/SafeFileLock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/ProcessTitle.hpp"
#include "files/lock/LockSupport.hpp"
#include "files/lock/SafeFile.hpp"

namespace Orvane {

namespace SafeFile {

constexpr size_t MAX_LOCK_CONTENT_READ = 8192;
constexpr const char* UNKNOWN_NAME = "unknown";
constexpr const char* UNKNOWN_OBJECT = "no object data";

FileVersion FileVersion::of(const struct stat& st) {
    FileVersion v;
    v.dev = st.st_dev;
    v.ino = st.st_ino;
    // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
    v.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    v.size = static_cast<long long>(st.st_size);
    v.uid = st.st_uid;
    return v;
}

TempRemover::TempRemover(std::string path)
    : path_(std::move(path)), skip_when_no_perms_(settings().SKIP_DOTLOCK_WHEN_NO_PERMS), creator_(::getpid()) {}

TempRemover::~TempRemover() {
    ErrnoGuard keep;
    // A file that is already gone counts as removed.
    if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return;
    if (skip_when_no_perms_ || ::getpid() != creator_) return;
    try {
        Debug::log_warn("The system failed to remove the temporary lock file “" + path_ + "”: " + std::strerror(errno));
    } catch (...) {
    }
}

}  // namespace SafeFile

using SafeFile::FileVersion;
using SafeFile::Handle;
using SafeFile::LockContents;
using SafeFile::UNKNOWN_NAME;
using SafeFile::UNKNOWN_OBJECT;
using SafeFile::MAX_LOCK_CONTENT_READ;

std::optional<SafeFileLock> SafeFileLock::create(std::string lock_path, Handle handle,
                                                 std::optional<std::string> locked_path) {
    // The result is not marked as held; the caller does that with set_held. When the write fails,
    // both the object and the handle are destroyed, which closes the descriptor but leaves the
    // lock file on disk. A handle that is not open skips the write and still gives an object.
    SafeFileLock lock(std::move(lock_path), std::move(locked_path));
    if (handle.is_open()) {
        try {
            write_lock_contents(handle, lock.lock_path_);
        } catch (const Exception&) {
            return std::nullopt;
        }
        lock.set_filehandle(std::move(handle));
    }
    return lock;
}

SafeFileLock SafeFileLock::new_before_lock(std::string lock_path, std::optional<std::string> locked_path) {
    return SafeFileLock(std::move(lock_path), std::move(locked_path));
}

SafeFileLock SafeFileLock::no_dotlock(std::optional<std::string> locked_path) {
    // The lock path stays empty here, so a caller that needs a name for the lock must derive it,
    // as FileLocker::file_lock does.
    SafeFileLock lock(std::string(), std::move(locked_path));
    lock.no_dotlock_ = true;
    return lock;
}

SafeFileLock::~SafeFileLock() {
    // The defaulted move copies held_ and owner_pid_, so a moved-from object still looks held. Its
    // handle is no longer open, though, and that test keeps it from releasing the lock a second
    // time.
    if (!is_held() || !handle_.is_open() || owner_pid_ != ::getpid()) return;
    try {
        ErrnoGuard keep;
        SafeFile::safeunlock(*this);
    } catch (...) {
    }
}

void SafeFileLock::set_filehandle_and_unlinker_after_lock(Handle handle,
                                                          std::unique_ptr<SafeFile::TempRemover> remover) {
    set_filehandle(std::move(handle));
    remover_ = std::move(remover);
}

void SafeFileLock::set_filehandle(Handle handle) {
    handle_ = std::move(handle);
    // An object that was closed can take a new handle. If the stat that follows fails, the earlier
    // version stays recorded.
    closed_ = false;
    stat_ar();
}

const std::string& SafeFileLock::get_path_to_file_being_locked() const {
    if (!locked_path_)
        throw_exception("InvalidParameter", Json{{"name", "locked path"}, {"value", "the lock of “" + lock_path_ + "” guards no file"}});
    return *locked_path_;
}

bool SafeFileLock::stat_ar() {
    struct stat st;
    // The open handle keeps naming the same inode even after the path was replaced or removed.
    int rc = handle_.is_open() ? ::fstat(handle_.get(), &st) : ::stat(lock_path_.c_str(), &st);
    if (rc != 0) return false;
    version_ = FileVersion::of(st);
    return true;
}

bool SafeFileLock::lstat_ar() {
    auto v = LockSupport::lstat_version(lock_path_);
    if (!v) return false;
    version_ = *v;
    return true;
}

bool SafeFileLock::close() {
    bool ok = true;
    if (handle_.is_open()) ok = handle_.close() == 0;
    remover_.reset();
    // Set even when the close failed, since the handle has given up its descriptor either way;
    // from here is_held() is false.
    closed_ = true;
    return ok;
}

std::string SafeFileLock::lock_contents_text() {
    std::string name = ProcessTitle::get();
    // One line each: a title with a line feed would add a field.
    for (char& c : name)
        if (c == '\n' || c == '\r') c = ' ';
    return std::to_string(::getpid()) + "\n" + name + "\n";
}

void SafeFileLock::write_lock_contents(const Handle& handle, const std::string& lock_path) {
    if (int e = LockSupport::write_fully(handle.get(), lock_contents_text()))
        throw_exception("IO::WriteError", Json{{"path", lock_path}, {"error", e}});
}

LockContents SafeFileLock::parse_lock_contents(std::string raw) {
    LockContents c;
    c.raw = std::move(raw);
    // The view must look into c.raw, as the parameter has been moved from. For
    // "42\nqueue\r\njob\n" the result is pid 42, name "queue" and object "job\n".
    std::string_view rest = c.raw;
    auto take_line = [&rest]() {
        // Without a line feed the whole remainder is the line and rest becomes empty, so later
        // calls give empty lines.
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        return line;
    };
    std::string_view first = take_line();
    size_t i = 0;
    while (i < first.size() && !std::isdigit(static_cast<unsigned char>(first[i]))) ++i;
    size_t j = i;
    while (j < first.size() && std::isdigit(static_cast<unsigned char>(first[j]))) ++j;
    // Up to 18 digits always fit a long long, so stoll cannot overflow. A longer run, or none,
    // leaves pid unset.
    if (j > i && j - i <= 18) c.pid = std::stoll(std::string(first.substr(i, j - i)));
    std::string_view name = take_line();
    if (!name.empty() && name.back() == '\r') name.remove_suffix(1);
    c.name = name.empty() ? UNKNOWN_NAME : std::string(name);
    c.object = rest.empty() ? UNKNOWN_OBJECT : std::string(rest);
    return c;
}

// Lock files sit in directories that other users may write: never follow a
// link, never block on a FIFO someone planted, and read only regular files.
std::optional<LockContents> SafeFileLock::fetch_lock_contents_if_exists(const std::string& lock_path,
                                                                        FileVersion* version) {
    int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw_exception("IO::FileOpenError", Json{{"path", lock_path}, {"mode", "<"}, {"error", errno}});
    }
    Handle fh(fd, lock_path);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw_exception("IO::FileReadError", Json{{"path", lock_path}, {"error", errno}});
    if (!S_ISREG(st.st_mode))
        throw_exception("IO::FileOpenError", Json{{"path", lock_path}, {"mode", "<"}, {"error", S_ISDIR(st.st_mode) ? EISDIR : EINVAL}});
    // Taken from the descriptor, so the version and the bytes belong to the same inode even if the
    // path is replaced meanwhile.
    if (version) *version = FileVersion::of(st);
    std::string raw(MAX_LOCK_CONTENT_READ, '\0');
    size_t got = 0;
    // Reads may come back short, hence the loop. A file longer than the buffer is cut there
    // without an error.
    while (got < raw.size()) {
        ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_exception("IO::FileReadError", Json{{"path", lock_path}, {"error", errno}});
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    raw.resize(got);
    // An empty file still gives a result, with no pid and both placeholders; nullopt means only
    // that the file was absent.
    return parse_lock_contents(std::move(raw));
}

}  // namespace Orvane
