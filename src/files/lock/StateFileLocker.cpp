// The state file's default locker: a lock file made with O_EXCL, holding
// "pid\ntitle\nexpiry\n", written under an exclusive flock and read under a
// shared one.
//
// Who races on one lock file:
//   - lockers creating it (O_EXCL: one wins);
//   - readers deciding whether its holder is alive or expired;
//   - takers-over removing a stale one, and the holder removing its own.
// Every remover takes the file's exclusive flock and checks that the path
// still names that inode before the unlink (LockSupport::replace_if_unchanged),
// so two waiters that judge the same file stale remove it once, and nobody
// removes a file made after the one they judged.
// A crash of the holder leaves a file naming a dead pid (taken over at the
// next check); a crash between creation and the write leaves an empty file
// (taken over once older than max_age).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "core/ProcessTitle.hpp"
#include "files/lock/LockSupport.hpp"
#include "files/lock/SafeFile.hpp"
#include "files/lock/StateFile.hpp"

namespace Orvane {

using SafeFile::FileVersion;
using SafeFile::Handle;

struct StateFile::FileLocker::Holder {
    bool parsed = false;     // false: empty, incomplete or garbage
    long long pid = 0;
    std::string name;
    long long expiry = 0;
    FileVersion version;
};

namespace {

constexpr const char* UNSAFE_CHARS = "\r\n\t`$;|&<>*?\"'\\";
// What a lock file without a holder name is shown as when read.
constexpr const char* UNNAMED_HOLDER = "unnamed process";

// The base name of the source file that asked for the lock: the holder's name
// when the process has no title.
std::string caller_file(const std::source_location& caller) {
    std::string file = caller.file_name();
    auto slash = file.rfind('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

std::string without_unsafe(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && !std::strchr(UNSAFE_CHARS, c)) out.push_back(c);
    return out;
}

bool all_digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

long long epoch_now() { return static_cast<long long>(::time(nullptr)); }

double age_of(const FileVersion& v) {
    return static_cast<double>(epoch_now()) - static_cast<double>(v.mtime_ns) / 1e9;
}

[[noreturn]] void refuse_planted(const std::string& lock_path, const char* what, int error) {
    throw_raw("IO::FileOpenError", "The lock file “" + lock_path + "” is " + what + "; remove it to unlock the file.",
              Json{{"path", lock_path}, {"mode", "<"}, {"error", error}});
}

// Holder liveness: in range first; then, for root or the lock file's owner, a
// pid that signal 0 cannot reach (other than EPERM) is dead; otherwise the
// holder's /proc entry decides, when ours is readable.
bool holder_alive(long long pid, uid_t lock_owner) {
    if (pid <= 0 || pid > LockSupport::pid_max()) return false;
    uid_t euid = ::geteuid();
    if (euid == 0 || euid == lock_owner) {
        if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
        return errno == EPERM;
    }
    std::string self = Paths::under(Paths::Root::Proc, "self");
    if (::access(self.c_str(), R_OK) != 0) return true;
    return ::access(Paths::under(Paths::Root::Proc, std::to_string(pid)).c_str(), R_OK) == 0;
}

}  // namespace

StateFile::FileLocker::FileLocker(Options options) : options_(std::move(options)) {
    if (!options_.logger) throw_exception("MissingParameter", Json{{"name", "logger"}});
    options_.sleep_secs = std::max(options_.sleep_secs, 0.05);
    options_.attempts = std::max(options_.attempts, 1);
}

std::string StateFile::FileLocker::lock_path_for(const std::string& path) {
    return LockSupport::fit_name(without_unsafe(path), SafeFile::LOCK_SUFFIX);
}

// Reads the lock file under a shared flock. Nothing when it is gone.
std::optional<StateFile::FileLocker::Holder> StateFile::FileLocker::read_lock_file(const std::string& lock_path) {
    Holder h;
    for (int i = 0; i < options_.attempts; ++i) {
        int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            int e = errno;
            if (e == ENOENT) return std::nullopt;
            if (e == ELOOP) refuse_planted(lock_path, "a symbolic link", e);
            if (e == EACCES) throw_exception("IO::FileOpenError", Json{{"path", lock_path}, {"mode", "<"}, {"error", e}});
            LockSupport::sleep_for(options_.sleep_secs);
            continue;
        }
        Handle fh(fd, lock_path);
        struct stat st;
        if (::fstat(fd, &st) != 0) throw_exception("IO::FileReadError", Json{{"path", lock_path}, {"error", errno}});
        if (S_ISDIR(st.st_mode)) refuse_planted(lock_path, "a directory", EISDIR);
        if (!S_ISREG(st.st_mode)) refuse_planted(lock_path, S_ISFIFO(st.st_mode) ? "a FIFO" : "not a regular file", EINVAL);
        h.version = FileVersion::of(st);
        if (int e = LockSupport::flock_within(fd, LOCK_SH, options_.flock_timeout, options_.sleep_secs))
            options_.logger->throw_("The system could not lock the lock file “" + lock_path + "” for reading: " + std::strerror(e));
        std::string raw = fh.read_all().substr(0, 8192);
        fh.close();
        std::vector<std::string> lines(3);
        size_t pos = 0;
        for (auto& line : lines) {
            if (pos >= raw.size()) break;
            size_t nl = raw.find('\n', pos);
            line = raw.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? raw.size() : nl + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
        }
        if (lines[0].empty() || lines[2].empty()) {
            LockSupport::sleep_for(options_.sleep_secs);
            continue;
        }
        // Garbage is no holder: judged by its age like an empty file.
        if (!all_digits(lines[0]) || lines[0].size() > 18) return h;
        h.parsed = true;
        h.pid = std::stoll(lines[0]);
        h.name = lines[1];
        if (h.name.empty()) {
            options_.logger->warn("The lock file “" + lock_path + "” names no holder process.");
            h.name = UNNAMED_HOLDER;
        }
        if (all_digits(lines[2]) && lines[2].size() <= 18) {
            h.expiry = std::stoll(lines[2]);
        } else {
            options_.logger->warn("The lock file “" + lock_path + "” has the invalid expiry time “" + lines[2] + "”.");
            h.expiry = 0;
        }
        return h;
    }
    return h;  // empty or incomplete after every attempt
}

bool StateFile::FileLocker::take_over(const std::string& lock_path, const FileVersion& seen) {
    auto r = LockSupport::replace_if_unchanged(lock_path, seen, [&] {
        if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT)
            throw_exception("IO::UnlinkError", Json{{"path", lock_path}, {"error", errno}});
    });
    return r != LockSupport::TakeOver::Busy;
}

// The lock file is made complete under its exclusive flock: a reader's shared
// flock waits until the three lines are there. A crash before the write
// leaves an empty file, abandoned after max_age.
std::string StateFile::FileLocker::file_lock(const std::string& path, std::source_location caller) {
    const std::string lock_path = lock_path_for(path);
    const double deadline = LockSupport::now() + options_.max_wait;
    int used = 0;
    while (true) {
        int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            Handle fh(fd, lock_path);
            ::fchmod(fd, 0600);
            if (int e = LockSupport::flock_within(fd, LOCK_EX, options_.flock_timeout, options_.sleep_secs)) {
                ::unlink(lock_path.c_str());
                options_.logger->throw_("The system could not lock the lock file “" + lock_path + "”: " + std::strerror(e));
            }
            std::string title = ProcessTitle::get();
            for (char& c : title)
                if (c == '\n' || c == '\r') c = ' ';
            if (title.empty()) title = caller_file(caller);
            std::string text = std::to_string(::getpid()) + "\n" + title + "\n" +
                               std::to_string(epoch_now() + static_cast<long long>(options_.max_wait)) + "\n";
            if (int e = LockSupport::write_fully(fd, text)) {
                ::unlink(lock_path.c_str());
                throw_exception("IO::WriteError", Json{{"path", lock_path}, {"error", e}});
            }
            // Readers wait for this flock only while the lines are written.
            ::flock(fd, LOCK_UN);
            if (auto v = LockSupport::fstat_version(fd)) {
                LockSupport::note_held(lock_path, *v);
                made_[lock_path] = Made{std::move(fh), *v, ::getpid()};
            }
            return lock_path;
        }
        int e = errno;
        if (e != EEXIST) {
            if (LockSupport::is_permanent_error(e) || ++used >= options_.attempts)
                throw_exception("IO::FileCreateError", Json{{"path", lock_path}, {"error", e}});
            LockSupport::sleep_for(options_.sleep_secs);
            continue;
        }

        // Held: check until the deadline. A release by its holder sends us
        // back to create without using up an attempt; a take-over does use one.
        LockSupport::ChangeWatch watch;
        FileVersion watched;
        bool retry = false;
        while (!retry) {
            if (LockSupport::now() > deadline)
                throw_raw("Timeout",
                          "The system could not lock “" + path + "” within " + std::to_string(static_cast<long long>(options_.max_wait)) +
                              " seconds: the lock file “" + lock_path + "” is held.",
                          Json{{"path", path}, {"timeout", options_.max_wait}});
            auto h = read_lock_file(lock_path);
            if (!h) break;
            bool stale = false;
            if (!h->parsed) {
                if (age_of(h->version) > options_.max_age) {
                    options_.logger->info("The lock file “" + lock_path + "” names no holder and is older than " +
                                          std::to_string(static_cast<long long>(options_.max_age)) + " seconds; removing it.");
                    stale = true;
                }
            } else if (h->expiry > 0 && epoch_now() > h->expiry) {
                options_.logger->info("The lock file “" + lock_path + "” expired " + std::to_string(epoch_now() - h->expiry) +
                                      " seconds ago; removing it.");
                stale = true;
            } else if (h->pid == ::getpid()) {
                if (LockSupport::holds(lock_path, h->version))
                    options_.logger->throw_("The file “" + path + "” is already locked by this process.");
                options_.logger->warn("The lock file “" + lock_path + "” names this process (" + h->name +
                                      ") but was not taken by it; removing it.");
                stale = true;
            } else if (!holder_alive(h->pid, h->version.uid)) {
                options_.logger->warn("The lock file “" + lock_path + "” names the ended process " + std::to_string(h->pid) +
                                      " (" + h->name + "); removing it.");
                stale = true;
            }
            if (stale && take_over(lock_path, h->version)) {
                if (++used >= options_.attempts)
                    options_.logger->throw_("The system could not lock “" + path + "” after " + std::to_string(used) + " attempts.");
                retry = true;
                continue;
            }
            if (!watched.same_as(h->version) || !watch.active()) {
                if (!watch.watch(lock_path)) break;  // gone meanwhile
                watched = h->version;
            }
            watch.wait(options_.sleep_secs);
        }
    }
}

// Who could race: takers-over that judged our file stale (they need its
// flock, which we take first) and, for a foreign pid, that pid itself.
// Our own lock file, still open from file_lock: under its exclusive flock
// (which every taker-over needs too), remove it when the path still names
// it. False when it was replaced or removed meanwhile: the caller then judges
// what the path names now.
bool StateFile::FileLocker::release_made(const std::string& lock_path) {
    auto it = made_.find(lock_path);
    if (it == made_.end()) return false;
    Made made = std::move(it->second);
    made_.erase(it);
    if (made.pid != ::getpid() || !made.handle.is_open()) return false;
    if (int e = LockSupport::flock_within(made.handle.get(), LOCK_EX, options_.flock_timeout, options_.sleep_secs))
        options_.logger->throw_("The system could not lock the lock file “" + lock_path + "” for removal: " + std::strerror(e));
    auto named = LockSupport::lstat_version(lock_path);
    if (!named || !named->same_as(made.version)) return false;
    if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT)
        throw_exception("IO::UnlinkError", Json{{"path", lock_path}, {"error", errno}});
    LockSupport::forget_held(lock_path);
    return true;
}

void StateFile::FileLocker::forget_in_child(const std::string& lock_path) {
    auto it = made_.find(lock_path);
    if (it == made_.end() || it->second.pid == ::getpid()) return;
    made_.erase(it);  // closes the child's copy of the descriptor
}

void StateFile::FileLocker::file_unlock(const std::string& given) {
    if (given.empty()) options_.logger->throw_("file_unlock needs the path of a lock file.");
    const std::string lock_path = without_unsafe(given);
    if (release_made(lock_path)) return;
    int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) {
            options_.logger->warn("The lock file “" + lock_path + "” disappeared before it was released.");
            LockSupport::forget_held(lock_path);
            return;
        }
        if (errno == ELOOP) refuse_planted(lock_path, "a symbolic link", ELOOP);
        throw_exception("IO::FileOpenError", Json{{"path", lock_path}, {"mode", "<"}, {"error", errno}});
    }
    Handle fh(fd, lock_path);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) refuse_planted(lock_path, "not a regular file", EINVAL);
    if (int e = LockSupport::flock_within(fd, LOCK_EX, options_.flock_timeout, options_.sleep_secs))
        options_.logger->throw_("The system could not lock the lock file “" + lock_path + "” for removal: " + std::strerror(e));
    auto named = LockSupport::lstat_version(lock_path);
    if (!named || !named->same_as(FileVersion::of(st))) {
        options_.logger->warn("The lock file “" + lock_path + "” was replaced before it was released.");
        LockSupport::forget_held(lock_path);
        return;
    }
    std::string raw = fh.read_all();
    std::string first = raw.substr(0, raw.find('\n'));
    if (first.empty()) {
        options_.logger->warn("The lock file “" + lock_path + "” names no process.");
        return;
    }
    long long pid = all_digits(first) && first.size() <= 18 ? std::stoll(first) : -1;
    if (pid == 0) {
        options_.logger->warn("The lock file “" + lock_path + "” names process 0.");
        return;
    }
    if (pid == ::getpid()) {
        if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT)
            throw_exception("IO::UnlinkError", Json{{"path", lock_path}, {"error", errno}});
        LockSupport::forget_held(lock_path);
        return;
    }
    options_.logger->throw_("The lock file “" + lock_path + "” belongs to process " + first + ", not to this one.");
}

}  // namespace Orvane
