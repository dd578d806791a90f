// Running external programs. Every outside program the system starts goes
// through here: an absolute path and an argument vector (never a shell),
// standard input fed from text, a descriptor or a callback, standard output
// and standard error captured separately or merged (or given to descriptors
// or callbacks), an overall time-out and an optional inactivity time-out,
// after which the child is terminated and reaped.
//
//   auto run = Orvane::SafeRun::Object::run({.program = "/bin/ls", .args = {"-l", dir}, .timeout = 30s});
//   if (run.CHILD_ERROR() != 0) run.die_if_error();
//   use(run.stdout());
//
// Standard input is written while the outputs are read, in one poll loop
// under the time-outs, so a child that never reads its input, or that fills
// its output before reading, can never hold the caller past the time-out.
// A program that cannot be started is reported by `exec_failed()`, the status
// (the errno in the exit-code byte) and a text on standard error; it is never
// thrown. Argument errors are thrown before anything starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ChildErrorStringifier.hpp"
#include "core/Exception.hpp"
#include "process/Child.hpp"

namespace Orvane::SafeRun {

using Seconds = std::chrono::duration<double>;

inline constexpr Seconds DEFAULT_TIMEOUT{3600};
inline constexpr Seconds DEFAULT_READ_TIMEOUT{0};
// The size of the pieces standard input is copied in.
inline constexpr std::size_t STDIN_CHUNK = 131072;
// The grace between SIGTERM and SIGKILL when a child is terminated
// (adjustable, process-wide; 1 second by default).
Seconds& SAFEKILL_TIMEOUT();

// Characters that mark a command line rather than a program path.
inline constexpr std::string_view COMMAND_LINE_CHARS = " \t\n|&;<>()$`\\\"'*?[]{}";
// Where TMP and TEMP point for a child, relative to its home directory.
inline constexpr std::string_view HOME_TMP_DIR = "tmp";

// Where the child's standard input comes from.
class Input {
public:
    // The null device (also what an empty text gives).
    Input() = default;
    // Written whole into a pipe.
    static Input text(std::string data);
    // The child reads this descriptor directly (it stays the caller's).
    static Input fd(int descriptor);
    // Pulled chunk by chunk (at most STDIN_CHUNK bytes a call) and copied
    // into a pipe as the child reads; nullopt or an empty chunk ends it.
    using Source = std::function<std::optional<std::string>(std::size_t max)>;
    static Input source(Source next);
    // Called once with a descriptor to write the whole input to; the child
    // reads it afterwards. The descriptor is an anonymous in-memory file, so
    // the writer can never block on a child that does not read.
    using Writer = std::function<void(int fd)>;
    static Input writer(Writer write);
    // The caller's own standard input.
    static Input inherit();

    struct Null {};
    struct Inherit {};
    struct Fd { int fd = -1; };
    using Value = std::variant<Null, std::string, Fd, Source, Writer, Inherit>;
    const Value& value() const { return value_; }

private:
    explicit Input(Value v) : value_(std::move(v)) {}
    Value value_ = Null{};
};

// Where one of the child's output streams goes.
class Output {
public:
    // Captured into a text (the default).
    Output() = default;
    static Output capture();
    // The child writes this descriptor directly (it stays the caller's).
    static Output fd(int descriptor);
    // Read through a pipe and passed on to the callback as it arrives (not
    // kept).
    using Sink = std::function<void(std::string_view data)>;
    static Output callback(Sink sink);
    // The null device.
    static Output null();
    // The caller's own descriptor of the same number.
    static Output inherit();
    // For stderr only: the same destination as stdout (merged streams).
    static Output merge();

    struct Capture {};
    struct Null {};
    struct Inherit {};
    struct Merge {};
    struct Fd { int fd = -1; };
    using Value = std::variant<Capture, Fd, Sink, Null, Inherit, Merge>;
    const Value& value() const { return value_; }

private:
    explicit Output(Value v) : value_(std::move(v)) {}
    Value value_ = Capture{};
};

struct Options {
    std::string program;                // required, non-empty; a name without "/" is searched in PATH
    std::vector<std::string> args;
    Input stdin;
    Output stdout;
    Output stderr;
    Seconds timeout = DEFAULT_TIMEOUT;  // 0: no overall limit
    Seconds read_timeout = DEFAULT_READ_TIMEOUT;  // longest silence; 0: no limit
    // Runs in the child just before the program replaces it; sends the run
    // down the fork road. It may change the child's environment.
    std::function<void()> before_exec;
    // Runs in the parent with the child's pid once the child exists.
    std::function<void(pid_t)> after_fork;
    // USER and HOME for the child; default: the effective user's name and home.
    std::optional<std::string> user;
    std::optional<std::string> homedir;
    // The child inherits the caller's environment unchanged (the variables of
    // `set_env` and an explicit user/homedir still apply).
    bool keep_env = false;
    // Variables set in the child's environment over everything else.
    std::map<std::string, std::string> set_env;
};

// The result of one run. The status questions (CHILD_ERROR, error_code,
// signal_code, dumped_core, signal_name, error_name, exec_failed, autopsy,
// terse_autopsy) are answered as ChildErrorStringifier answers them; the
// autopsy names the command line and the pid, and the time-out.
class Object : public ChildErrorStringifier {
public:
    // Runs the program to completion (or to its time-out) and returns the
    // result. Throws for bad options and for failures of the parent's own
    // steps (pipes, writing the input); the child is then terminated and
    // reaped before the error leaves.
    static Object run(Options options);
    // `run` followed by `die_if_error`.
    static Object run_or_die(Options options);

    const std::string& program() const { return program_; }
    const std::vector<std::string>& args() const { return args_; }
    // The child's pid; nothing once it was terminated.
    std::optional<pid_t> child_pid() const { return child_pid_; }
    // The seconds after which the run was cut off; nothing when it finished.
    std::optional<double> timed_out() const { return timed_out_after_; }

    // The captured texts. With merged streams both give the same text.
    // Throws (with a stack trace) for a stream that was not captured.
    const std::string& stdout() const;
    const std::string& stderr() const;
    std::shared_ptr<const std::string> stdout_r() const;
    std::shared_ptr<const std::string> stderr_r() const;

    // The error this run amounts to (a time-out, a signal or an error exit),
    // carrying program, pid (for a time-out), both captured streams, and the
    // time-out; null when the run succeeded.
    Exception::Ptr to_exception() const override;
    // Throws to_exception() when there is one.
    const Object& die_if_error() const;

protected:
    std::optional<LocaleString> status_phrase_for_autopsy() const override;
    std::vector<LocaleString> additional_phrases_for_autopsy() const override;
    Json extra_error_args_for_die_if_error() const override;

private:
    Object() : ChildErrorStringifier(0) {}
    friend struct Runner;

    std::string command_line() const;

    std::string program_;
    std::vector<std::string> args_;
    std::optional<pid_t> child_pid_;
    std::shared_ptr<std::string> stdout_;
    std::shared_ptr<std::string> stderr_;
    std::optional<double> timed_out_after_;
};

// Starts a program as Object::run does (the same checks, environment,
// privileges and roads) and returns at once, for a caller that talks to the
// child through descriptors of its own while it runs and then waits on the
// returned handle. Each stream must be one the child uses directly: a
// descriptor, the null device or the caller's own (and stderr merged into
// stdout); a text, a callback or a capture needs run's poll loop and is
// InvalidParameter. The time-outs are not applied: the caller waits.
// A program that cannot be started throws IO::ExecError {path, error}.
//
//   auto p = Orvane::Process::Pipe::create();
//   Orvane::Process::Child child = Orvane::SafeRun::start(
//       {.program = "/usr/bin/tee", .args = {out}, .stdin = Input::fd(p.read.get()),
//        .stdout = Output::inherit(), .stderr = Output::inherit()});
[[nodiscard]] Process::Child start(Options options);

// The child-status value of the last run of the simple front-ends (-1 when
// nothing could be started).
int& last_child_status();

// Output modes of the simple front-ends.
enum Mode : int {
    KEEP_STDERR = 0,   // stdout captured, stderr inherited
    MERGE_STDERR = 1,  // both captured into one text
    NULL_STDERR = 2,   // stdout captured, stderr to the null device
    NULL_STDOUT = 3,   // stdout to the null device, stderr captured
};

namespace Simple {
// Run `command` (program first) and return the captured text, or nothing
// when the program could not be started; the status is in last_child_status().
// A program named without a "/" is searched in the child's PATH (absolute
// entries only); a path that starts with "/" must be an executable file.
// The environment is the caller's, less a few variables that change how
// shells and tools behave (and a default PATH when it is empty or unset).
// Refused while privileges are reduced, and for a single command-line-like
// argument.
std::optional<std::string> saferun(const std::vector<std::string>& command);
std::optional<std::string> saferunallerrors(const std::vector<std::string>& command);
std::optional<std::string> saferunnoerror(const std::vector<std::string>& command);
std::optional<std::string> saferunonlyerrors(const std::vector<std::string>& command);
std::optional<std::string> saferun_mode(const std::vector<std::string>& command, Mode mode);
// The variables the simple front-ends take out of the environment.
inline constexpr std::string_view DROPPED_ENV[] = {"BASH_ENV", "ENV", "IFS", "CDPATH"};
}  // namespace Simple

namespace Errors {
// The same engine; the `_lines` forms split the text at line feeds.
std::optional<std::string> saferunallerrors(const std::vector<std::string>& command);
std::optional<std::string> saferunnoerror(const std::vector<std::string>& command);
std::optional<std::string> saferunonlyerrors(const std::vector<std::string>& command);
std::vector<std::string> saferunallerrors_lines(const std::vector<std::string>& command);
std::vector<std::string> saferunnoerror_lines(const std::vector<std::string>& command);
std::vector<std::string> saferunonlyerrors_lines(const std::vector<std::string>& command);
}  // namespace Errors

// The runner with line hooks: every complete line of stdout and of stderr is
// handed to a logger and appended to buffers as it arrives, and a few of the
// caller's environment variables are kept in the child's cleaned
// environment.
//
//   std::string log;
//   auto run = Orvane::SafeRun::Extra::run({.base = {.program = "/usr/bin/apt-get", .args = {"update"}},
//                                           .logger = [&](std::string_view l) { logger.info(l); },
//                                           .buffer = &log,
//                                           .envs = std::vector<std::string>{"http_proxy"}});
//
// A stream that goes to hooks is not captured: its accessor throws.
namespace Extra {

// Called with each line, its line feed included (a last line without one is
// passed at the end as it is).
using LineHook = std::function<void(std::string_view line)>;

// Variables to keep: one name or a list of names (their values are taken
// from the caller's environment when the run is built; a name that is not
// set there stays unset), or names with the values to give them.
using Envs = std::variant<std::monostate, std::string, std::vector<std::string>, std::map<std::string, std::string>>;

struct Options {
    SafeRun::Options base;
    // Given every line of both streams without its line feed (pass the
    // logger's info method).
    std::function<void(std::string_view line)> logger;
    // Each non-empty line of both streams is appended here, unless a buffer
    // of the stream's own is given.
    std::string* buffer = nullptr;
    std::string* stdout_buffer = nullptr;
    std::string* stderr_buffer = nullptr;
    Envs envs;
};

// Runs as Object::run. Throws InvalidParameter naming the stream when hooks
// and the base's own stdout or stderr option are both given.
Object run(Options options);

}  // namespace Extra

// True while the process runs with reduced privileges: real uid 0 with a
// different effective uid. Commands then take the fork road, which drops to
// the effective ids for good before the program starts.
bool privileges_reduced();

}  // namespace Orvane::SafeRun
