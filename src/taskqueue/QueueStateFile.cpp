// Contents:
//   1. Small system-call helpers
//   2. Directory preparation
//   3. The lock: dot-lock file plus flock
//   4. Loading and writing
//   5. synch
#include "taskqueue/QueueStateFile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/ProcessTitle.hpp"

namespace Orvane {
namespace {

// ---- 1. Small system-call helpers ----

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    [[nodiscard]] int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

[[noreturn]] void fail(std::string_view type, const std::string& path, int err) {
    throw_exception(type, Json{{"path", path}, {"error", err}});
}

void write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("IO::WriteError", path, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

std::string read_all(int fd, const std::string& path, size_t hint) {
    std::string out;
    out.resize(hint + 1);
    size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("IO::FileReadError", path, errno);
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    out.resize(used);
    return out;
}

int64_t mtime_ns(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// ---- 2. Directory preparation ----

// Creates `dir` and its missing parents with mode 0700. Races with another
// creator are expected: after EEXIST the path is checked again.
void make_dirs(const std::string& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0) return;
    std::string parent = parent_of(dir);
    if (parent != dir && parent != "/" && parent != ".") make_dirs(parent);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("IO::DirectoryCreateError", dir, errno);
}

std::shared_ptr<LoggerAdapter::Lazy>& default_logger_slot() {
    static std::shared_ptr<LoggerAdapter::Lazy> l;
    return l;
}

}  // namespace

void QueueStateFile::set_default_logger(std::shared_ptr<LoggerAdapter::Lazy> logger) {
    default_logger_slot() = std::move(logger);
}

std::shared_ptr<LoggerAdapter::Lazy> QueueStateFile::default_logger() {
    auto& l = default_logger_slot();
    if (!l) l = std::make_shared<LoggerAdapter::Lazy>(Logger::Options{});
    return l;
}

LoggerAdapter::Lazy& QueueStateFile::logger() { return logger_ ? *logger_ : *default_logger(); }

QueueStateFile::QueueStateFile(std::string path, DataObject& data, LoggerAdapter::Lazy* logger, Options options)
    : path_(std::move(path)), data_(data), logger_(logger), options_(options) {
    if (path_.empty()) throw PlainError("A state file needs a path.");
    dir_ = parent_of(path_);
    prepare_directory();
    synch(false);
}

QueueStateFile::~QueueStateFile() = default;

void QueueStateFile::prepare_directory() {
    make_dirs(dir_);
    // Never chmod through a symbolic link: open the directory itself.
    Fd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) fail("IO::DirectoryOpenError", dir_, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) fail("IO::StatError", dir_, errno);
    if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid()) {
        if (::fchmod(fd.get(), 0700) != 0) fail("IO::ChmodError", dir_, errno);
    }
}

// ---- 3. The lock ----
//
// Who races: every process of the server that opens the same state file.
// A holder creates (or opens) "<file>.lock", takes an exclusive flock on it
// and then checks that the path still names the inode it locked: a
// releasing holder unlinks the path before it unlocks, so a waiter that
// opened the old inode sees the mismatch and starts over. A holder killed by
// SIGKILL leaves the lock file, but the kernel drops its flock, so the next
// process takes the same inode and removes it on release: a lock can never
// be held by two processes, and an abandoned one never blocks.

namespace {

int take_lock(const std::string& path, double timeout) {
    const std::string lock_path = path + std::string(QueueStateFile::kLockSuffix);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (fd.get() < 0) fail("IO::FileOpenError", lock_path, errno);
        struct stat mine;
        if (::fstat(fd.get(), &mine) != 0) fail("IO::StatError", lock_path, errno);
        if (!S_ISREG(mine.st_mode))
            throw_raw("IO::FileLockError", "The lock file “" + lock_path + "” is not a regular file.",
                      Json{{"path", lock_path}});
        for (;;) {
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
            if (errno != EWOULDBLOCK && errno != EINTR) fail("IO::FlockError", lock_path, errno);
            if (Clock::now() >= deadline)
                throw_raw("Timeout",
                          "Timed out after " + std::to_string(timeout) + " seconds waiting for the lock on “" +
                              path + "”.",
                          Json{{"timeout", timeout}, {"path", path}});
            std::this_thread::sleep_for(pause);
            if (pause < std::chrono::milliseconds(5)) pause *= 2;
        }
        struct stat now;
        if (::stat(lock_path.c_str(), &now) == 0 && now.st_ino == mine.st_ino && now.st_dev == mine.st_dev) {
            if ((mine.st_mode & 07777) != 0600) ::fchmod(fd.get(), 0600);
            std::string who = std::to_string(::getpid()) + "\n" + ProcessTitle::get() + "\n";
            if (::ftruncate(fd.get(), 0) == 0) {
                ssize_t ignored = ::pwrite(fd.get(), who.data(), who.size(), 0);
                (void)ignored;
            }
            return fd.release();
        }
        // The holder released and removed the file meanwhile: try again.
    }
}

void release_lock(const std::string& path, int fd, LoggerAdapter::Lazy& logger) {
    const std::string lock_path = path + std::string(QueueStateFile::kLockSuffix);
    // Unlink before unlocking, so that a waiter on this inode notices.
    if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT) {
        ErrnoGuard keep;
        logger.warn("Could not remove the lock file “" + lock_path + "”: " + std::strerror(errno));
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

}  // namespace

QueueStateFile::Guard::Guard(QueueStateFile& state) : state_(&state) { lock(); }

QueueStateFile::Guard::~Guard() {
    if (lock_fd_ >= 0 && owner_ == ::getpid()) unlock();
    if (state_ && state_->guards_ > 0) --state_->guards_;
}

void QueueStateFile::Guard::lock() {
    lock_fd_ = take_lock(state_->path_, state_->options_.timeout);
    owner_ = ::getpid();
}

void QueueStateFile::Guard::unlock() {
    release_lock(state_->path_, lock_fd_, state_->logger());
    lock_fd_ = -1;
}

void QueueStateFile::Guard::in_child() {
    if (lock_fd_ >= 0) ::close(lock_fd_);  // closing a copy keeps the parent's flock
    lock_fd_ = -1;
    owner_ = 0;
}

void QueueStateFile::Guard::update_file() {
    if (lock_fd_ < 0 || owner_ != ::getpid()) throw PlainError("update_file needs the lock on “" + state_->path_ + "”.");
    state_->write_locked();
}

void QueueStateFile::Guard::call_unlocked(const std::function<void()>& fn) {
    if (lock_fd_ < 0) throw PlainError("call_unlocked needs the lock on “" + state_->path_ + "”.");
    if (!fn) throw PlainError("call_unlocked needs something to call.");
    unlock();
    std::exception_ptr error;
    try {
        fn();
    } catch (...) {
        error = std::current_exception();
    }
    lock();
    state_->refresh_locked();
    if (error) std::rethrow_exception(error);
}

void QueueStateFile::with_lock(const std::string& path, double timeout, const std::function<void()>& fn) {
    struct Held {
        const std::string& path;
        int fd;
        ~Held() { release_lock(path, fd, *default_logger()); }
    } held{path, take_lock(path, timeout)};
    fn();
}

// ---- 4. Loading and writing ----

QueueStateFile::FileState QueueStateFile::look(Seen& now) const {
    struct stat st;
    if (::lstat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT) return FileState::Missing;
        fail("IO::StatError", path_, errno);
    }
    if (!S_ISREG(st.st_mode))
        throw_raw("IO::FileOpenError", "The state file “" + path_ + "” is not a regular file.", Json{{"path", path_}});
    now = Seen{st.st_dev, st.st_ino, st.st_size, mtime_ns(st)};
    return st.st_size == 0 ? FileState::Empty : FileState::Present;
}

bool QueueStateFile::changed(const Seen& now) const {
    return !seen_valid_ || now.dev != seen_.dev || now.ino != seen_.ino || now.size != seen_.size ||
           now.mtime_ns != seen_.mtime_ns;
}

void QueueStateFile::load_locked() {
    Fd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) fail("IO::FileOpenError", path_, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) fail("IO::StatError", path_, errno);
    std::string content = read_all(fd.get(), path_, static_cast<size_t>(st.st_size));
    seen_valid_ = false;
    data_.load_from_cache(content);
    seen_ = Seen{st.st_dev, st.st_ino, st.st_size, mtime_ns(st)};
    seen_valid_ = true;
}

// Who races: nobody writes without the lock, so one writer at a time.
// Readers without the lock see the old file or the new one, never a mix.
// A crash before the rename leaves the old file and a stale temporary
// file, which the next writer truncates and reuses.
void QueueStateFile::write_locked() {
    std::string content = data_.save_to_cache();
    const std::string tmp = path_ + std::string(kTempSuffix);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("IO::FileCreateError", tmp, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) fail("IO::StatError", tmp, errno);
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) fail("IO::ChmodError", tmp, errno);
    try {
        write_all(fd.get(), content, tmp);
        // fsync before the rename, or a crash can leave an empty file.
        if (::fsync(fd.get()) != 0) fail("IO::WriteError", tmp, errno);
        if (::fstat(fd.get(), &st) != 0) fail("IO::StatError", tmp, errno);
        if (::rename(tmp.c_str(), path_.c_str()) != 0) fail("IO::RenameError", path_, errno);
    } catch (...) {
        ::unlink(tmp.c_str());
        seen_valid_ = false;
        throw;
    }
    seen_ = Seen{st.st_dev, st.st_ino, st.st_size, mtime_ns(st)};
    seen_valid_ = true;
    // fsync the directory, or the rename can be lost on power loss.
    Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

void QueueStateFile::refresh_locked() {
    Seen now;
    switch (look(now)) {
        case FileState::Missing:
        case FileState::Empty: write_locked(); break;
        case FileState::Present:
            if (changed(now)) load_locked();
            break;
    }
}

// ---- 5. synch ----

std::shared_ptr<QueueStateFile::Guard> QueueStateFile::synch(bool keep) {
    if (guards_ > 0) throw PlainError("The state file “" + path_ + "” is already guarded by this process.");
    if (!keep) {
        Seen now;
        if (look(now) == FileState::Present && !changed(now)) return nullptr;
    }
    std::shared_ptr<Guard> guard(new Guard(*this));
    ++guards_;
    try {
        refresh_locked();
    } catch (...) {
        seen_valid_ = false;
        throw;
    }
    if (!keep) return nullptr;  // dropping the guard unlocks
    return guard;
}

}  // namespace Orvane
