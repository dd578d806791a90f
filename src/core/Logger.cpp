// The logger: file lines, panic copies and terminal echoes.
#include "core/Logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "core/ProcessTitle.hpp"
#include "core/StackTrace.hpp"
#include "core/Text.hpp"
#include "core/WriteAll.hpp"
#include "files/Open.hpp"
#include "files/TrustedPath.hpp"
#include "files/UniqueFd.hpp"
#include "util/TimeLocal.hpp"

namespace Orvane {

namespace {

std::string cache_key(const Logger::Options& o) {
    return std::to_string(o.open_now) + std::to_string(o.use_no_files) + "|" + o.alternate_logfile.value_or("") +
           "|" + std::to_string(o.log_pid) + std::to_string(o.timestamp_prefix) + std::to_string(o.use_stdout) +
           (o.backtrace ? (*o.backtrace ? "1" : "0") : "u");
}

// Root writes a log only into a directory nobody else can reach into (no
// link or directory on the way that another user owns or may write): else a
// planted link would make it create and append to files anywhere. A refused
// directory is said once per open on standard error, where the line goes.
bool log_directory_trusted(const std::string& path) {
    if (::geteuid() != 0) return true;
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    auto why = TrustedPath::distrust_reason(dir, 0);
    if (!why) return true;
    write_all_fd(STDERR_FILENO, *why + "; the system does not write the log “" + path + "” there.\n");
    errno = EACCES;
    return false;
}

std::map<std::string, std::shared_ptr<Logger>>& stash() {
    static std::map<std::string, std::shared_ptr<Logger>> s;
    return s;
}

// Opens a log file for appending. A new file gets mode 0600 whatever the
// umask and belongs to the caller's real ids (a set-id caller must not make
// files that its real user cannot read). An existing file keeps its mode;
// a link or anything but a regular file is refused. Log directories are
// writable by others, so the open itself must never wait: a FIFO or device
// planted at the path would otherwise hang the process (and whatever lock
// it holds) until someone reads it.
int open_append(const std::string& path) {
    if (!log_directory_trusted(path)) return -1;
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW;
    bool created = true;
    UniqueFd fd = FileUtils::Open::open_regular(path, kFlags | O_CREAT | O_EXCL, 0600);
    if (!fd) {
        if (errno != EEXIST) return -1;
        created = false;
        fd = FileUtils::Open::open_regular(path, kFlags);
        if (!fd) return -1;
    }
    if (created) {
        (void)::fchmod(fd.get(), 0600);
        if (::geteuid() != ::getuid() || ::getegid() != ::getgid()) (void)::fchown(fd.get(), ::getuid(), ::getgid());
    }
    return fd.release();
}

// The file a descriptor names now, or nullopt when it is not open.
std::optional<std::pair<dev_t, ino_t>> identity_of(int fd) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

// The terminal output a caller asked for: a number, or a text that is one;
// anything else gives the default, standard output. Logging never fails
// because of its own options.
int output_of(const Json& value) {
    double number = 0;
    if (value.is_number()) {
        number = value.get<double>();
    } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (ec != std::errc() || end != text.data() + text.size()) return 1;
    } else {
        return 1;
    }
    if (!std::isfinite(number) || number < INT_MIN || number > INT_MAX) return 1;
    return static_cast<int>(number);
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string& Logger::STD_LOG_FILE() {
    static std::string s;
    return s;
}
std::string& Logger::PANIC_LOG_FILE() {
    static std::string s;
    return s;
}
std::optional<bool>& Logger::ENABLE_BACKTRACE() {
    static std::optional<bool> s;
    return s;
}
bool& Logger::ALWAYS_OUTPUT_TO_STDERR() {
    static bool s = false;
    return s;
}
bool& Logger::DISABLE_OUTPUT() {
    static bool s = false;
    return s;
}

std::string Logger::std_log_file() {
    return STD_LOG_FILE().empty() ? Paths::under(Paths::Root::Logs, "error_log") : STD_LOG_FILE();
}
std::string Logger::panic_log_file() {
    return PANIC_LOG_FILE().empty() ? Paths::under(Paths::Root::Logs, "panic_log") : PANIC_LOG_FILE();
}
std::string Logger::trace_marker_file() { return Paths::under(Paths::Root::Var, "log_backtrace"); }
std::string Logger::sandbox_marker_file() { return Paths::under(Paths::Root::Product, "sandbox"); }
std::string Logger::smoker_marker_file() { return Paths::under(Paths::Root::Product, "smoker"); }
std::string Logger::no_invalid_notify_marker_file() {
    return Paths::under(Paths::Root::Product, "sandbox_no_invalid_notify");
}

std::shared_ptr<Logger> Logger::create(const Options& options) {
    if (options.open_now && options.use_no_files)
        throw PlainError("Logger: open_now and use_no_files cannot be combined");
    if (options.no_load_from_cache) return std::make_shared<Logger>(options);
    auto& slot = stash()[cache_key(options)];
    if (slot) {
        ++slot->cloned_;
        return slot;
    }
    slot = std::make_shared<Logger>(options);
    return slot;
}

std::shared_ptr<Logger> Logger::create() { return create(Options{}); }

Logger::Logger(Options options) : options_(std::move(options)) {
    // ENABLE_BACKTRACE still overrides at write time (get_backtrace).
    if (!options_.backtrace) options_.backtrace = file_exists(trace_marker_file());
    if (options_.open_now) open_log();
}

bool Logger::fd_is_still_ours() const {
    return fd_ >= 0 && fd_identity_ && identity_of(fd_) == fd_identity_;
}

void Logger::close_own_fd() {
    if (owns_fd_ && fd_is_still_ours()) ::close(fd_);
    fd_ = -1;
    fd_identity_.reset();
    owns_fd_ = false;
}

void Logger::set_fh(int fd) {
    if (fd != fd_) close_own_fd();
    fd_ = fd;
    fd_identity_ = identity_of(fd);
    owns_fd_ = false;
}

Logger::~Logger() { close_own_fd(); }

void Logger::clear_singleton_stash() { stash().clear(); }

bool Logger::get_backtrace() const {
    if (ENABLE_BACKTRACE()) return *ENABLE_BACKTRACE();
    if (options_.backtrace) return *options_.backtrace;
    return false;
}

int Logger::open_log() {
    close_own_fd();
    std::string path = options_.alternate_logfile.value_or(std_log_file());
    // The daemon collects its children's standard error into the log itself.
    if (path == std_log_file() && Server::Utils::is_subprocess_of_vanterd()) {
        fd_ = STDERR_FILENO;
    } else if (int fd = open_append(path); fd >= 0) {
        fd_ = fd;
        owns_fd_ = true;
    } else {
        fd_ = STDERR_FILENO;
    }
    fd_identity_ = identity_of(fd_);
    return fd_;
}

// The descriptor can be closed behind the logger's back, and its number then
// handed to the next file opened (a state file, say): a descriptor that no
// longer names the file the logger opened is not the logger's any more, so
// it is neither written to nor closed, and the log is opened again.
int Logger::log_fd() { return fd_is_still_ours() ? fd_ : open_log(); }

std::string Logger::find_progname() {
    static pid_t cached_pid = 0;
    static std::string cached;
    if (cached_pid == ::getpid() && !cached.empty()) return cached;
    std::string name = ProcessTitle::get();
    if (name.empty() && program_invocation_name) name = program_invocation_name;
    if (name.empty()) name = "unknown";
    // Cut at the first blank before taking the base name, so that options
    // holding slashes do not become the name.
    if (size_t sp = name.find(' '); sp != std::string::npos) name.resize(sp);
    if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (size_t dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    cached = name;
    cached_pid = ::getpid();
    return cached;
}

bool Logger::logger(Record r) {
    ErrnoGuard keep;
    if (r.message.empty()) r.message = "Something is wrong";
    if (r.level.empty()) r.level = "info";
    if (DISABLE_OUTPUT()) r.output = 0;
    if (!r.backtrace) r.backtrace = get_backtrace();
    if (r.service.empty()) r.service = find_progname();

    std::string text = *r.backtrace ? backtrace(r.message) + "\n" : r.message + "\n";
    std::string stamp = Time::Local::localtime2timestamp();
    std::string line;
    if (r.level == "raw") {
        line = r.message;
    } else {
        line = "[" + stamp + "] " + r.level + " [" + r.service + "]";
        if (options_.log_pid) line += " [" + std::to_string(::getpid()) + "]";
        line += " " + text;
    }

    bool ok = true;
    if (!r.use_no_files && !options_.use_no_files) {
        int fd = ALWAYS_OUTPUT_TO_STDERR() ? STDERR_FILENO : log_fd();
        if (!write_all_fd(fd, line)) ok = false;
        if (r.level == "panic" || r.level == "invalid" || r.level == "deprecated") {
            int pfd = open_append(panic_log_file());
            if (pfd >= 0) {
                write_all_fd(pfd, "[" + stamp + "] " + r.level + " [" + r.service + "] " + text);
                ::close(pfd);
            }
        }
    }

    if (r.output) {
        std::string term = r.use_fullmsg ? line : r.level + " [" + r.service + "] " + r.message + "\n";
        if (options_.timestamp_prefix && !r.use_fullmsg) term = "[" + stamp + "] " + term;
        if (r.output == 3) {
            write_all_fd(STDOUT_FILENO, term);
            write_all_fd(STDERR_FILENO, term);
        } else if (r.output == 1) {
            if (options_.use_stdout || ::isatty(STDOUT_FILENO)) write_all_fd(STDOUT_FILENO, term);
        } else if (r.output == 2) {
            write_all_fd(STDERR_FILENO, term);
        }
    }

    if (r.die || r.level == "die" || r.level == "panic")
        throw PlainError(r.level + " [" + std::to_string(::getpid()) + "] " + r.message);
    return ok;
}

namespace {
int tty_output() { return ::isatty(STDIN_FILENO) ? 2 : 0; }
}  // namespace

bool Logger::info(std::string_view m) {
    return logger({.message = std::string(m), .level = "info", .output = options_.open_now ? 0 : 1, .backtrace = false});
}
bool Logger::warn(std::string_view m) { return logger({.message = std::string(m), .level = "warn", .output = tty_output()}); }
bool Logger::error(std::string_view m) { return logger({.message = std::string(m), .level = "error", .output = tty_output()}); }
void Logger::die(std::string_view m) {
    logger({.message = std::string(m), .level = "die", .output = tty_output()});
    throw PlainError(std::string(m));
}
void Logger::panic(std::string_view m) {
    logger({.message = std::string(m), .level = "panic", .output = 2});
    throw PlainError(std::string(m));
}
// On a development machine these two also notify and show on the terminal,
// so that developers see them at once; `deprecated` then throws.
bool Logger::invalid(std::string_view m) {
    Record r{.message = std::string(m), .level = "invalid"};
    if (is_sandbox()) {
        if (!file_exists(no_invalid_notify_marker_file())) notify("invalid", r);
        r.output = ::isatty(STDIN_FILENO) ? 2 : 1;
    }
    return logger(r);
}
bool Logger::deprecated(std::string_view m) {
    Record r{.message = std::string(m), .level = "deprecated"};
    if (is_sandbox()) {
        notify("deprecated", r);
        r.output = ::isatty(STDIN_FILENO) ? 2 : 1;
        r.die = true;
    }
    return logger(r);
}
bool Logger::raw(std::string_view m) { return logger({.message = std::string(m), .level = "raw", .backtrace = false}); }

std::optional<Logger::Record> Logger::debug(std::string_view m, const Json& conf) {
    bool force = conf.is_object() && Text::truthy(conf.value("force", Json()));
    if (!force && Debug::debug_level() == 0) return std::nullopt;
    Record r{.message = std::string(m), .level = "debug"};
    r.output = conf.is_object() ? output_of(conf.value("output", Json())) : 1;
    r.backtrace = conf.is_object() && Text::truthy(conf.value("backtrace", Json()));
    logger(r);
    return r;
}

bool Logger::redirect_stderr_to_error_log() {
    ErrnoGuard keep;
    int fd = open_append(std_log_file());
    if (fd < 0) return false;
    bool ok = ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    return ok;
}

bool Logger::is_sandbox() {
    static const bool v = file_exists(sandbox_marker_file());
    return v;
}
bool Logger::is_smoker() {
    static const bool v = file_exists(smoker_marker_file());
    return v;
}

void Logger::notify(std::string_view call, const Record& record) {
    std::string service = record.service.empty() ? find_progname() : record.service;
    std::string text = "[" + Time::Local::localtime2timestamp() + "] " + service + ": " + backtrace(record.message);
    std::string about = record.subject.empty() ? "" : " about “" + record.subject + "”";
    Debug::log_warn("Notification “" + std::string(call) + "” from “" + service + "”" + about + ": " + text);
}

bool Logger::ovlog(std::string_view message, std::string_view loglevel, std::string_view service, bool nostdout) {
    Record r{.message = std::string(message), .level = std::string(loglevel), .output = nostdout ? 0 : 1,
             .service = std::string(service)};
    r.backtrace = ENABLE_BACKTRACE() ? *ENABLE_BACKTRACE() : file_exists(trace_marker_file());
    return Debug::logger()->logger(std::move(r));
}

std::string Logger::backtrace(std::string_view text) {
    std::vector<std::string> lines = Text::split(StackTrace::symbolize(StackTrace::capture()), '\n');
    size_t first = 0;
    for (size_t i = 0; i < lines.size() && i < 16; ++i) {
        const std::string& l = lines[i];
        if (l.find("Orvane::Logger") != std::string::npos || l.find("Orvane::Debug") != std::string::npos ||
            l.find("Orvane::StackTrace") != std::string::npos)
            first = i + 1;
    }
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
    return std::string(text) + "\n" + StackTrace::sanitize_longmess(Text::join(lines, "\n"));
}

namespace Server::Utils {
namespace {
bool g_in_panel_daemon = false;
}
bool is_subprocess_of_vanterd() {
    if (g_in_panel_daemon) return false;
    return ::getenv("ORVANE") != nullptr;
}
void set_in_panel_daemon(bool on) { g_in_panel_daemon = on; }
}  // namespace Server::Utils

namespace Debug {
namespace {
int g_level = 0;
std::shared_ptr<Logger>& default_logger() {
    static std::shared_ptr<Logger> l;
    return l;
}
}  // namespace

bool has_logger() { return default_logger() != nullptr; }

std::string& HOOKS_DEBUG_FILE() {
    static std::string s;
    return s;
}
std::string hooks_debug_file() {
    return HOOKS_DEBUG_FILE().empty() ? Paths::under(Paths::Root::Var, "hooks/debug") : HOOKS_DEBUG_FILE();
}

std::shared_ptr<Logger> logger(std::shared_ptr<Logger> replacement) {
    if (replacement) default_logger() = std::move(replacement);
    if (!default_logger()) default_logger() = Logger::create();
    return default_logger();
}

void log_info(std::string_view m) { ErrnoGuard k; logger()->info(m); }
void log_warn(std::string_view m) { ErrnoGuard k; logger()->warn(m); }
void log_warn_no_backtrace(std::string_view m) {
    ErrnoGuard k;
    auto saved = Logger::ENABLE_BACKTRACE();
    Logger::ENABLE_BACKTRACE() = false;
    logger()->warn(m);
    Logger::ENABLE_BACKTRACE() = saved;
}
void log_error(std::string_view m) { ErrnoGuard k; logger()->error(m); }
void log_invalid(std::string_view m) { ErrnoGuard k; logger()->invalid(m); }
void log_deprecated(std::string_view m) { ErrnoGuard k; logger()->deprecated(m); }
void log_panic(std::string_view m) { ErrnoGuard k; logger()->panic(m); }
void log_die(std::string_view m) { ErrnoGuard k; logger()->die(m); }
void log_debug(std::string_view m, const Json& conf) { ErrnoGuard k; logger()->debug(m, conf); }
void log_dump(const Json& v) { log_info(v.dump(2, ' ', false, Json::error_handler_t::replace)); }
int debug_level(std::optional<int> level) {
    if (level) g_level = *level;
    return g_level;
}
long debug_hooks_value() {
    static const long v = [] {
        struct stat st;
        return ::stat(hooks_debug_file().c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0L;
    }();
    return v;
}
}  // namespace Debug

}  // namespace Orvane
