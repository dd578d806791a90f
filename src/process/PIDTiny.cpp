// Contents:
//   1. Small helpers: /proc, pidfds, clocks
//   2. Liveness and signals
//   3. Reading PID files
//   4. Writing PID files (exclusive creation, stale removal, clean-up at exit)
//   5. The run lock
#include "process/PIDTiny.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "core/Regex.hpp"
#include "files/LoadFile.hpp"
#include "files/Open.hpp"
#include "files/UniqueFd.hpp"
#include "process/Rand.hpp"
#include "process/SafeRun.hpp"

namespace Orvane::Unix::PID {

namespace {

// ==================== 1. Small helpers ====================

std::string proc_path(long long pid, std::string_view what = {}) {
    std::string p = Paths::under(Paths::Root::Proc, std::to_string(pid));
    if (!what.empty()) p += "/" + std::string(what);
    return p;
}

// A pidfd pins the process it was opened for: signals sent through it never
// reach a later process that got the same pid.
UniqueFd open_pidfd(long long pid) {
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
}

bool send_signal(int pidfd, int sig) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

// True once the pidfd's process has ended (it may still be a zombie).
bool has_ended(int pidfd, int timeout_ms) {
    struct pollfd p = {pidfd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// Reaps `pid` when it is an ended child of ours; true when it was.
bool reap_if_our_zombie(long long pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r == static_cast<pid_t>(pid);
}

// A zombie is dead, whoever is yet to collect it.
bool is_zombie(long long pid) {
    auto stat = LoadFile::load_if_exists(proc_path(pid, "stat"));
    if (!stat) return false;
    size_t close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

double now_seconds() { return static_cast<double>(std::time(nullptr)); }

// The holder's command line with its NULs as spaces; nothing when it
// cannot be read.
std::optional<std::string> read_cmdline(long long pid) {
    UniqueFd fd(::open(proc_path(pid, "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    try {
        text = LoadFile::read_open(fd.get(), proc_path(pid, "cmdline"));
    } catch (...) {
        return std::nullopt;
    }
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

std::optional<std::string> exe_of(std::string_view who) {
    char buf[4096];
    std::string link = Paths::under(Paths::Root::Proc, std::string(who) + "/exe");
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

Tiny::Tiny(const Options& options) {
    std::string dir = options.ps_path.value_or(Paths::root(Paths::Root::Bin));
    if (!dir.empty() && dir.back() != '/') dir += '/';
    struct stat st {};
    bool usable = ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access((dir + "ps").c_str(), X_OK) == 0;
    ps_path_ = usable ? dir : Paths::root(Paths::Root::Bin) + "/";
    if (options.minimum_pid && *options.minimum_pid >= 0) minimum_pid_ = *options.minimum_pid;
}

// ==================== 2. Liveness and signals ====================

bool Tiny::is_pid_running(long long pid) const {
    if (pid <= 0 || pid > INT32_MAX) return false;
    if (::geteuid() == 0) return ::kill(static_cast<pid_t>(pid), 0) == 0;
    struct stat st {};
    return ::stat(Paths::under(Paths::Root::Proc, "self").c_str(), &st) == 0 && ::stat(proc_path(pid).c_str(), &st) == 0;
}

// Gone: not there, or ended (a child of ours is reaped on the way).
static bool is_gone(const Tiny& self, long long pid, int pidfd) {
    if (reap_if_our_zombie(pid)) return true;
    if (pidfd >= 0 && has_ended(pidfd, 0)) {
        reap_if_our_zombie(pid);
        return true;
    }
    return !self.is_pid_running(pid) || is_zombie(pid);
}

bool Tiny::kill(long long pid, std::optional<double> wait_seconds) const {
    if (pid < minimum_pid_) {
        Debug::log_warn("The system refused to end process " + std::to_string(pid) + ": pids below " +
                        std::to_string(minimum_pid_) + " are never signalled.");
        return false;
    }
    UniqueFd pidfd = open_pidfd(pid);
    if (!pidfd || is_gone(*this, pid, pidfd.get())) {
        reap_if_our_zombie(pid);
        return true;
    }
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
        if (!send_signal(pidfd.get(), sig) && errno == ESRCH) {
            reap_if_our_zombie(pid);
            return true;
        }
        if (wait_seconds && *wait_seconds > 0) {
            // Wait on the pidfd itself; look every quarter second for the
            // ways it cannot tell (a zombie of someone else's).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(*wait_seconds);
            while (!is_gone(*this, pid, pidfd.get())) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                has_ended(pidfd.get(), static_cast<int>(std::min<long long>(left.count(), 250)));
            }
        }
        if (is_gone(*this, pid, pidfd.get())) return true;
    }
    return false;
}

std::map<std::string, std::string> Tiny::pid_info_hash(long long pid) const {
    std::map<std::string, std::string> out;
    auto text = SafeRun::Simple::saferunnoerror({ps_path_ + "ps", "u", "-p", std::to_string(pid)});
    if (!text) return out;
    auto split = [](std::string_view line) {
        std::vector<std::string> fields;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            if (i >= line.size()) break;
            if (fields.size() == 10) {
                size_t end = line.find_last_not_of(" \t\r\n");
                fields.emplace_back(line.substr(i, end + 1 - i));
                break;
            }
            size_t j = i;
            while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
            fields.emplace_back(line.substr(i, j - i));
            i = j;
        }
        return fields;
    };
    std::string_view all = *text;
    size_t nl = all.find('\n');
    if (nl == std::string_view::npos) return out;
    auto header = split(all.substr(0, nl));
    std::string_view rest = all.substr(nl + 1);
    auto values = split(rest.substr(0, rest.find('\n')));
    for (size_t i = 0; i < header.size() && i < values.size(); ++i) out[header[i]] = values[i];
    return out;
}

// ==================== 3. Reading PID files ====================

std::optional<long long> Tiny::get_pid_from_pidfile(const std::string& file) const {
    UniqueFd fd = FileUtils::Open::open_regular(file, O_RDONLY);
    if (!fd) {
        if (errno == ENOENT) return 0;
        return std::nullopt;
    }
    std::string text;
    try {
        text = LoadFile::read_open(fd.get(), file, 0, 4096);
    } catch (...) {
        return std::nullopt;
    }
    std::string_view first = std::string_view(text).substr(0, text.find('\n'));
    size_t i = first.find_first_not_of(" \t");
    if (i == std::string_view::npos) return 0;
    if (first[i] == '-' || first[i] == '+') ++i;
    long long pid = 0;
    for (; i < first.size() && first[i] >= '0' && first[i] <= '9'; ++i) {
        pid = pid * 10 + (first[i] - '0');
        if (pid > INT32_MAX) return 0;  // no process has such a pid
    }
    return pid;
}

std::optional<long long> Tiny::is_pidfile_running(const std::string& file) const {
    auto pid = get_pid_from_pidfile(file);
    if (pid && *pid > 0 && is_pid_running(*pid)) return pid;
    return std::nullopt;
}

// ============ 4. Writing PID files ============

namespace {

// Who could race: other starters, each creating the file or removing a
// stale one. A file appears at the path whole (link of a written temporary
// file), so an empty or unreadable file is never a starter's half-made one.
// Removal happens under the file's flock and only while the path still
// names the inode we locked: two removers of one stale file cannot remove
// a fresh file that a third starter linked in between.
bool remove_if_still(const std::string& file, const std::function<bool(std::optional<long long>)>& still_stale,
                     const Tiny& self) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno == ENOENT;
    if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) return false;
    struct stat locked {}, now {};
    if (::fstat(fd.get(), &locked) != 0 || ::lstat(file.c_str(), &now) != 0) return false;
    if (locked.st_dev != now.st_dev || locked.st_ino != now.st_ino) return false;
    if (!still_stale(self.get_pid_from_pidfile(file))) return false;
    return ::unlink(file.c_str()) == 0 || errno == ENOENT;
}

// Writes `pid` into a temporary file beside `file` and links it there:
// EEXIST when the path is taken, with nothing left behind either way.
bool create_exclusively(const std::string& file, long long pid) {
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "" : file.substr(0, slash + 1);
    std::string tmp = dir + "." + (slash == std::string::npos ? file : file.substr(slash + 1)) + "." +
                      std::to_string(::getpid()) + "." + Rand::Get::getranddata(8) + ".tmp";
    UniqueFd fd = FileUtils::Open::sysopen_with_real_perms(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!fd) return false;
    std::string text = std::to_string(pid);
    bool ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fd.close() == 0;
    int err = errno;
    if (ok && ::link(tmp.c_str(), file.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    ::unlink(tmp.c_str());
    errno = err;
    return ok;
}

// The files to remove when this process exits, if they still name it.
class ExitCleanup {
public:
    static ExitCleanup& instance() {
        static ExitCleanup cleanup;
        return cleanup;
    }
    void add(const std::string& file) {
        std::lock_guard<std::mutex> g(mutex_);
        files_.push_back(file);
    }
    ~ExitCleanup() {
        try {
            Tiny self;
            for (const std::string& f : files_) {
                auto pid = self.get_pid_from_pidfile(f);
                if (pid && *pid == ::getpid() && ::unlink(f.c_str()) != 0 && errno != ENOENT)
                    Debug::log_warn("The system failed to remove the PID file “" + f + "”: " + std::strerror(errno));
            }
        } catch (...) {
        }
    }

private:
    // Statics end in the reverse order of their making: touch the logger's
    // first, so that it is still there when this one warns at exit.
    ExitCleanup() { (void)Debug::has_logger(); }

    std::mutex mutex_;
    std::vector<std::string> files_;
};

}  // namespace

std::optional<bool> Tiny::pid_file(const std::string& file, std::optional<long long> pid, const Retry& retry) {
    const long long own = ::getpid();
    auto r = pid_file_no_cleanup(file, pid, retry);
    if (r == true && pid.value_or(own) == own) ExitCleanup::instance().add(file);
    return r;
}

std::optional<bool> Tiny::pid_file_no_cleanup(const std::string& file, std::optional<long long> pid_in,
                                              const Retry& retry) {
    const long long own = ::getpid();
    const long long pid = pid_in.value_or(own);
    for (int pass = 1;; ++pass) {
        auto current = get_pid_from_pidfile(file);
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0) {
            if (current && *current == own) {
                if (pid == own) return true;
                return std::nullopt;
            }
            if (current && *current > 0 && is_pid_running(*current)) return std::nullopt;
            remove_if_still(
                file, [&](std::optional<long long> now) { return !(now && *now > 0 && is_pid_running(*now)) && now != own; },
                *this);
        }
        if (create_exclusively(file, pid)) return true;
        if (pass >= retry.passes) return false;
        size_t i = static_cast<size_t>(pass - 1);
        if (i < retry.waits.size()) {
            const Wait& w = retry.waits[i];
            if (const auto* secs = std::get_if<unsigned>(&w)) {
                if (*secs > 0) std::this_thread::sleep_for(std::chrono::seconds(*secs));
            } else if (const auto* fn = std::get_if<std::function<void(Tiny&, const std::string&, int)>>(&w)) {
                if (*fn) (*fn)(*this, file, pass);
            }
        }
    }
}

// ==================== 5. The run lock ====================

std::optional<bool> Tiny::get_run_lock(const std::string& file, double min_age, double max_age,
                                       const std::optional<std::string>& cmdline_pattern) {
    std::optional<Regex> pattern;
    if (cmdline_pattern) pattern.emplace(*cmdline_pattern);
    Tiny self;
    for (int round = 0; round < 2; ++round) {
        if (self.pid_file(file) == true) return true;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) continue;
        const double age = now_seconds() - static_cast<double>(st.st_mtim.tv_sec);
        if (min_age > 0 && age < min_age) return false;

        auto holder = self.get_pid_from_pidfile(file);
        if (!holder) continue;
        auto stale = [&](std::optional<long long> now) { return now == holder; };
        // Pin the holder before looking at it: whatever we then read of
        // /proc is about this process or about nobody.
        UniqueFd pidfd = *holder > 0 ? open_pidfd(*holder) : UniqueFd();
        struct stat pst {};
        if (!pidfd || ::stat(proc_path(*holder).c_str(), &pst) != 0) {
            remove_if_still(file, stale, self);
            continue;
        }
        auto cmdline = read_cmdline(*holder);
        if (!cmdline) continue;
        if (has_ended(pidfd.get(), 0)) {  // what we read may be of a successor
            remove_if_still(file, stale, self);
            continue;
        }
        bool same_program;
        if (pattern) {
            same_program = !cmdline->empty() && pattern->search(*cmdline).has_value();
        } else {
            auto theirs = exe_of(std::to_string(*holder));
            same_program = !cmdline->empty() && theirs && theirs == exe_of("self");
        }
        if (!same_program) {
            // The pid was reused by another program: the lock is stale and
            // that program is none of our business.
            remove_if_still(file, stale, self);
            continue;
        }
        if (max_age > 0 && age > max_age) {
            send_signal(pidfd.get(), SIGTERM);
            remove_if_still(file, stale, self);
        }
    }
    return std::nullopt;
}

}  // namespace Orvane::Unix::PID
