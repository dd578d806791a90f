// Leveled logging to the panel's error log (with a copy of the gravest lines
// in the panic log) and a short echo on the terminal. Orvane::Debug is the
// facade the rest of the system calls; it never disturbs the caller's errno.
//
//   Orvane::Debug::log_warn("The cache “" + path + "” is stale.");
//   Orvane::Debug::log_die("cannot go on");   // logs, then throws PlainError
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
    bool warn(std::string_view message);
    bool error(std::string_view message);
    [[noreturn]] void die(std::string_view message);
    [[noreturn]] void panic(std::string_view message);
    bool invalid(std::string_view message);
    bool deprecated(std::string_view message);
    bool raw(std::string_view message);
    std::optional<Record> debug(std::string_view message, const Json& conf = Json::object());

    // The writer: returns true when every write succeeded.
    bool logger(Record record);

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

    // The service name: the process name's base name, cut at the first "."
    // and at the first blank; cached per process id.
    static std::string find_progname();
    static void clear_singleton_stash();
    static bool redirect_stderr_to_error_log();
    static bool is_sandbox();
    static bool is_smoker();
    // Notifications go through the least layer: a warning in the log.
    static void notify(std::string_view call, const Record& record);

private:
    int open_log();

    Options options_;
    int fd_ = -1;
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
    void notify(std::string_view call, const Logger::Record& r) { Logger::notify(call, r); (void)real(); }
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
int debug_level(std::optional<int> level = std::nullopt);
// The size of the hooks debug file, read once.
long debug_hooks_value();
}  // namespace Debug

namespace Time::Local {
// "2026-12-31 08:23:06 +0000": local time with the UTC offset from tm_gmtoff.
std::string localtime2timestamp(time_t when = 0);
}  // namespace Time::Local

}  // namespace Orvane
