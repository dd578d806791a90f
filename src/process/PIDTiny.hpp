// PID files and the processes they name: writing a file that holds the pid
// of a running program, asking whether a pid is alive, ending a process by
// a ladder of signals, and a run lock with an age limit.
//
//   Orvane::Unix::PID::Tiny pid;
//   if (pid.pid_file("/run/mytool.pid") != true) return;          // another one runs
//   if (Orvane::Unix::PID::Tiny::get_run_lock(lock, 900, 72000, R"(\A/usr/bin/mytool\b)") != true) return;
//   pid.kill(other, 5);                                           // 15, 2, 1, 9, 5 s each
//
// A PID file is the decimal pid without a line feed, and it appears at its
// path whole: it is written into a temporary file that is then linked to
// the path, which fails when the path exists, so of two starters exactly one
// wins. A stale file (its pid is dead) is removed only under its flock and
// only while the path still names that same file, so a starter never
// removes the fresh file of another.
//
// Signals are sent through a pidfd opened before the target is checked, so a
// pid that ends and is reused by another program between the check and the
// signal is never hit.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Orvane::Unix::PID {

class Tiny;

// The settings of a Tiny object and of pid_file's retries (outside the
// class, so that they can be default arguments of its functions).
struct TinyOptions {
    // Directory of the process-listing tool (default: the system's
    // binary directory); used only when it holds an executable "ps".
    std::optional<std::string> ps_path;
    // Pids below this are never signalled (default 11); negative values
    // are ignored.
    std::optional<long long> minimum_pid;
};

// A wait between two passes of pid_file: seconds to sleep, or a function
// called with the object, the file and the pass number.
using TinyWait = std::variant<unsigned, std::function<void(Tiny&, const std::string&, int)>>;
struct TinyRetry {
    int passes = 3;
    std::vector<TinyWait> waits = {1u, 2u};
};

class Tiny {
public:
    using Options = TinyOptions;
    using Wait = TinyWait;
    using Retry = TinyRetry;

    Tiny() : Tiny(Options{}) {}
    explicit Tiny(const Options& options);

    const std::string& ps_path() const { return ps_path_; }
    long long minimum_pid() const { return minimum_pid_; }

    // False for 0 or negative pids. As root: signal 0 reaches it. Otherwise:
    // the process file system shows both our own process and the pid.
    bool is_pid_running(long long pid) const;

    // Ends `pid` by signals 15, 2, 1 and 9 in turn; after each it waits up to
    // `wait_seconds` for the process to go (without a wait it looks once).
    // True when it is gone (or was not running), false when it survived
    // signal 9 and false, with a warning naming the minimum, for a pid below
    // minimum_pid. A child of ours that is (or becomes) a zombie is reaped.
    bool kill(long long pid, std::optional<double> wait_seconds = std::nullopt) const;

    // The listing tool's header mapped to the values of the pid's line (at
    // most 11 fields each, the last holding the rest); empty when the tool
    // cannot run or does not list the pid.
    std::map<std::string, std::string> pid_info_hash(long long pid) const;

    // 0 for a missing or empty file, or one whose first line says 0;
    // nothing when it cannot be opened; else the absolute value of the
    // number the first line starts with.
    std::optional<long long> get_pid_from_pidfile(const std::string& file) const;
    // The pid when the file names a live process.
    std::optional<long long> is_pidfile_running(const std::string& file) const;

    // pid_file_no_cleanup, and when it wrote our own pid, the file is
    // removed when this process exits normally, if it still names us.
    std::optional<bool> pid_file(const std::string& file, std::optional<long long> pid = std::nullopt,
                                 const Retry& retry = {});
    // True: the file now names `pid` (or already named us, for our own pid).
    // Nothing: it names another live process (or us, for another pid).
    // False: it could not be created within the retry's passes.
    std::optional<bool> pid_file_no_cleanup(const std::string& file, std::optional<long long> pid = std::nullopt,
                                            const Retry& retry = {});
    std::optional<bool> pid_file_no_unlink(const std::string& file, std::optional<long long> pid = std::nullopt,
                                           const Retry& retry = {}) {
        return pid_file_no_cleanup(file, pid, retry);
    }

    // A run lock on `file` (a PID file): true when taken, false when another
    // holder's file is younger than `min_age` seconds, nothing otherwise.
    // The holder's command line must match `cmdline_pattern` (PCRE; without
    // one, the holder must run the same executable as this process) for the
    // holder to count: a file whose pid runs another program is removed and
    // that program is never signalled. A holder older than `max_age` gets
    // SIGTERM and its file is removed. 0 disables either age.
    static std::optional<bool> get_run_lock(const std::string& file, double min_age = 900, double max_age = 72000,
                                            const std::optional<std::string>& cmdline_pattern = std::nullopt);

private:
    std::string ps_path_;
    long long minimum_pid_ = 11;
};

}  // namespace Orvane::Unix::PID
