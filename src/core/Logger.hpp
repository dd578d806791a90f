// Leveled logging to the panel's error log (with a copy of the gravest lines
// in the panic log) and a short echo on the terminal. Orvane::Debug is the
// facade the rest of the system calls; it never disturbs the caller's errno.
//
//   Orvane::Debug::log_warn("The cache “" + path + "” is stale.");
//   Orvane::Debug::log_die("cannot go on");   // logs, then throws PlainError
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/Json.hpp"

namespace Orvane {

class Logger {
public:
    // Creation arguments (all optional).
    struct Options {
        bool open_now = false;
        bool use_no_files = false;
        bool no_load_from_cache = false;
        std::optional<std::string> alternate_logfile;
        bool log_pid = false;
        bool timestamp_prefix = false;
        bool use_stdout = false;
        std::optional<bool> backtrace;
    };

    // One log record.
    struct Record {
        std::string message;
        std::string level;
        int output = 0;  // 0 none, 1 stdout, 2 stderr, 3 both
        std::optional<bool> backtrace;
        std::string service;
        bool die = false;
        std::string subject;  // a heading for notifications about the record
        bool use_no_files = false;
        bool use_fullmsg = false;
    };

    // The cached logger for these options (a new one with no_load_from_cache).
    // Throws for open_now together with use_no_files.
    static std::shared_ptr<Logger> create(const Options& options);
    static std::shared_ptr<Logger> create();
    explicit Logger(Options options);
    ~Logger();

    bool info(std::string_view message);
    bool success(std::string_view message) { return info(message); }
    bool out(std::string_view message) { return info(message); }
    bool warn(std::string_view message);
    bool warning(std::string_view message) { return warn(message); }
    bool error(std::string_view message);
    [[noreturn]] void die(std::string_view message);
    [[noreturn]] void fatal(std::string_view message) { die(message); }
    [[noreturn]] void throw_(std::string_view message) { die(message); }
    [[noreturn]] void panic(std::string_view message);
    bool invalid(std::string_view message);
    bool deprecated(std::string_view message);
    bool raw(std::string_view message);
    std::optional<Record> debug(std::string_view message, const Json& conf = Json::object());

    // The writer: returns true when every write succeeded.
    bool logger(Record record);

    // The function form: terminal output on standard output unless
    // `nostdout`; the trace from ENABLE_BACKTRACE, else the trace marker file.
    static bool ovlog(std::string_view message, std::string_view loglevel = "info", std::string_view service = "",
                      bool nostdout = false);
    // The safe stack trace of `text`, without the logger's own frames.
    static std::string backtrace(std::string_view text);

    // The open log descriptor (-1 before the first write); set_fh replaces
    // it (the logger does not close a descriptor it was given).
    int get_fh() const { return fd_; }
    void set_fh(int fd);
    // True when the log handle is standard error.
    bool usingstderr() const { return fd_ == 2; }

    int cloned() const { return cloned_; }
    const Options& options() const { return options_; }
    bool get_backtrace() const;

    // Process-wide settings.
    static std::string& STD_LOG_FILE();    // empty: the default path under the log root
    static std::string& PANIC_LOG_FILE();  // likewise
    static std::optional<bool>& ENABLE_BACKTRACE();
    static bool& ALWAYS_OUTPUT_TO_STDERR();
    static bool& DISABLE_OUTPUT();

    static std::string std_log_file();
    static std::string panic_log_file();
    // Marker files: traces on, development machine, automated-test machine,
    // and no notifications for `invalid` on a development machine.
    static std::string trace_marker_file();
    static std::string sandbox_marker_file();
    static std::string smoker_marker_file();
    static std::string no_invalid_notify_marker_file();

    // The service name: the process name's base name, cut at the first "."
    // and at the first blank; cached per process id.
    static std::string find_progname();
    static void clear_singleton_stash();
    static bool redirect_stderr_to_error_log();
    static bool is_sandbox();
    static bool is_smoker();
    // Sends a notification about a record. No notification service is wired
    // in yet: the least layer writes it to the log as a warning.
    static void notify(std::string_view call, const Record& record);

private:
    int open_log();
    int log_fd();
    bool fd_is_still_ours() const;
    void close_own_fd();

    Options options_;
    int fd_ = -1;
    // Device and inode of the file fd_ named when it was opened or given.
    std::optional<std::pair<dev_t, ino_t>> fd_identity_;
    bool owns_fd_ = false;
    int cloned_ = 0;
    friend class LoggerCache;
};

// A logger made only when first used.
namespace LoggerAdapter {
class Lazy {
public:
    explicit Lazy(Logger::Options args) : args_(std::move(args)) {}
    bool info(std::string_view m) { return real().info(m); }
    bool warn(std::string_view m) { return real().warn(m); }
    [[noreturn]] void throw_(std::string_view m) { real().die(m); }
    void notify(std::string_view call, const Logger::Record& r) {
        (void)real();
        Logger::notify(call, r);
    }
    bool is_loaded() const { return logger_ != nullptr; }

private:
    Logger& real() {
        if (!logger_) logger_ = Logger::create(args_);
        return *logger_;
    }
    Logger::Options args_;
    std::shared_ptr<Logger> logger_;
};
}  // namespace LoggerAdapter

namespace Debug {
void log_info(std::string_view message);
void log_warn(std::string_view message);
void log_warn_no_backtrace(std::string_view message);
void log_error(std::string_view message);
void log_invalid(std::string_view message);
void log_deprecated(std::string_view message);
[[noreturn]] void log_panic(std::string_view message);
[[noreturn]] void log_die(std::string_view message);
void log_debug(std::string_view message, const Json& conf = Json::object());
void log_dump(const Json& value);
// The default logger; replaced when one is given.
std::shared_ptr<Logger> logger(std::shared_ptr<Logger> replacement = nullptr);
// True once the default logger exists in this process.
bool has_logger();
// The hooks debug file; empty: the default path.
std::string& HOOKS_DEBUG_FILE();
std::string hooks_debug_file();
int debug_level(std::optional<int> level = std::nullopt);
// The size of the hooks debug file, read once.
long debug_hooks_value();
}  // namespace Debug

namespace Server::Utils {
// True for children of the panel's daemon (it sets "ORVANE" in their
// environment), never inside the daemon itself.
bool is_subprocess_of_vanterd();
// Marks this process as the panel's daemon.
void set_in_panel_daemon(bool on);
}  // namespace Server::Utils

}  // namespace Orvane
