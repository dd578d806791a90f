// The command runner.
//
// Contents:
//   1. Option values (Input, Output)
//   2. The child's environment
//   3. Descriptor set-up: what the child gets on 0, 1 and 2
//   4. Starting the child: the spawn road and the fork road
//   5. The poll loop: input, outputs and the child's end under the time-outs
//   6. The result object
//   7. The simple front-ends
//   8. The front-end with line hooks
#include "process/SafeRun.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "accounts/PwCache.hpp"
#include "core/Env.hpp"
#include "core/ErrnoGuard.hpp"
#include "core/Logger.hpp"
#include "core/ScopedSignalAction.hpp"
#include "core/Text.hpp"
#include "process/AccessIds.hpp"
#include "process/Child.hpp"
#include "process/ChildEnv.hpp"

extern char** environ;

namespace Orvane::SafeRun {

using Process::Child;
using Process::Pipe;
using Process::UniqueFd;
using Clock = std::chrono::steady_clock;

Seconds& SAFEKILL_TIMEOUT() {
    static Seconds grace{1.0};
    return grace;
}

int& last_child_status() {
    static int status = 0;
    return status;
}

bool privileges_reduced() { return ::getuid() == 0 && ::geteuid() != 0; }

// ===== 1. Option values ==================================================

Input Input::text(std::string data) {
    if (data.empty()) return Input();
    return Input(Value(std::move(data)));
}
Input Input::fd(int descriptor) { return Input(Value(Fd{descriptor})); }
Input Input::source(Source next) { return Input(Value(std::move(next))); }
Input Input::writer(Writer write) { return Input(Value(std::move(write))); }
Input Input::inherit() {
    Input i;
    i.value_.emplace<Inherit>();
    return i;
}

Output Output::capture() { return Output(); }
Output Output::fd(int descriptor) { return Output(Value(Fd{descriptor})); }
Output Output::callback(Sink sink) { return Output(Value(std::move(sink))); }
Output Output::null() {
    Output o;
    o.value_.emplace<Null>();
    return o;
}
Output Output::inherit() {
    Output o;
    o.value_.emplace<Inherit>();
    return o;
}
Output Output::merge() {
    Output o;
    o.value_.emplace<Merge>();
    return o;
}

namespace {

constexpr const char* kNullDevice = "/dev/null";

// ===== 2. The child's environment ========================================

using ChildEnv::EnvMap;
using ChildEnv::to_entries;

// HOME and USER from the options, else (with `keep_set`) from `env`, else
// from the effective user's password entry; TMP and TEMP inside the home
// when unset.
void add_identity(EnvMap& env, const Options& o, bool keep_set) {
    auto given = [&](const char* name, const std::optional<std::string>& option) {
        if (option && !option->empty()) return *option;
        if (auto it = env.find(name); keep_set && it != env.end() && !it->second.empty()) return it->second;
        return std::string();
    };
    std::string user = given("USER", o.user);
    std::string home = given("HOME", o.homedir);
    if (user.empty() || home.empty()) {
        auto pw = PwCache::getpwuid_noshadow(::geteuid());
        if (pw && user.empty()) user = pw->name;
        if (pw && home.empty()) home = pw->dir;
    }
    if (user.empty() || home.empty())
        throw_exception("Orvane::Exception",
                        "The system could not determine the name and home directory of the user with ID “[_1]”.",
                        {std::to_string(::geteuid())});
    env["HOME"] = home;
    env["USER"] = user;
    std::string tmp = home + "/" + std::string(HOME_TMP_DIR);
    if (!env.count("TMP")) env["TMP"] = tmp;
    if (!env.count("TEMP")) env["TEMP"] = tmp;
}

// The environment for Object runs: a map, so that no name appears twice and
// the caller's choices are applied last. Unless keep_env, it holds the
// allow-listed variables, HOME and USER, and TMP/TEMP inside the home. With
// keep_env it is the caller's; on the fork road HOME, USER, TMP and TEMP
// are added there when unset.
std::vector<std::string> object_environment(const Options& o, bool fork_road) {
    EnvMap env;
    if (o.keep_env) {
        env = ChildEnv::current();
        if (o.user) env["USER"] = *o.user;
        if (o.homedir) env["HOME"] = *o.homedir;
        if (fork_road) add_identity(env, o, /*keep_set=*/true);
    } else {
        env = ChildEnv::cleaned(ChildEnv::current());
        add_identity(env, o, /*keep_set=*/false);
    }
    for (const auto& [k, v] : o.set_env) env[k] = v;
    return to_entries(env);
}

// The environment of the simple front-ends: the caller's, less the variables
// that change how shells and tools behave, with a default PATH.
EnvMap simple_environment() {
    EnvMap env = ChildEnv::current();
    for (auto name : Simple::DROPPED_ENV) env.erase(std::string(name));
    auto path = env.find("PATH");
    if (path == env.end() || path->second.empty()) env["PATH"] = Env::get_safe_path();
    return env;
}

// ===== 3. Descriptor set-up ==============================================

// Marker for "the child's descriptor 2 is a copy of its descriptor 1".
constexpr int kCopyOfStdout = -2;

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        throw_exception("SystemCall", Json{{"name", "fcntl"}, {"error", errno}});
}

UniqueFd dup_above_standard(int fd, std::string_view what) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        throw_exception("SystemCall", "The system failed to duplicate the descriptor [_1] given for “[_2]”: [_3]",
                        {std::to_string(fd), std::string(what), std::strerror(errno)},
                        Json{{"name", "fcntl"}, {"error", errno}});
    return UniqueFd(copy);
}

UniqueFd open_null() {
    int fd = ::open(kNullDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) throw_exception("IO::FileOpenError", Json{{"path", kNullDevice}, {"mode", "+<"}, {"error", errno}});
    return Process::above_standard(UniqueFd(fd));
}

// One output pipe being read by the parent.
struct Reader {
    UniqueFd fd;
    std::shared_ptr<std::string> text;  // captured here, or
    Output::Sink sink;                  // passed on here
};

// Standard input being written by the parent.
struct Feeder {
    UniqueFd fd;
    std::string pending;
    std::size_t offset = 0;
    Input::Source source;
    bool source_done = true;
    std::size_t written = 0;
};

// What the child gets: descriptors for 0, 1 and 2 (-1: keep the caller's;
// kCopyOfStdout: a copy of 1), and what the parent keeps of the pipes.
struct Wiring {
    UniqueFd child[3];
    int child_fd[3] = {-1, -1, -1};
    std::optional<Reader> out, err;
    std::optional<Feeder> in;
    std::shared_ptr<std::string> out_text, err_text;  // captured texts (null: not captured)
    Output::Sink err_sink;                             // where a start failure's text goes
    int err_fd = -1;
    bool err_inherit = false;

    void give(int target, UniqueFd fd) {
        child_fd[target] = fd.get();
        child[target] = std::move(fd);
    }
    // The child's ends are closed in the parent once the child has them.
    void close_child_ends() {
        for (auto& fd : child) fd.reset();
    }
};

void wire_output(Wiring& w, int target, const Output& spec, UniqueFd& null_fd) {
    const char* name = target == 1 ? "stdout" : "stderr";
    std::optional<Reader>& reader = target == 1 ? w.out : w.err;
    std::shared_ptr<std::string>& text = target == 1 ? w.out_text : w.err_text;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Output::Capture> || std::is_same_v<T, Output::Sink>) {
                Pipe p = Pipe::create();
                set_nonblocking(p.read.get());
                Reader r{std::move(p.read), nullptr, nullptr};
                if constexpr (std::is_same_v<T, Output::Capture>) {
                    text = std::make_shared<std::string>();
                    r.text = text;
                } else {
                    if (!v) throw_exception("InvalidParameter", Json{{"name", name}, {"value", "an empty callback"}});
                    r.sink = v;
                    if (target == 2) w.err_sink = v;
                }
                reader = std::move(r);
                w.give(target, std::move(p.write));
            } else if constexpr (std::is_same_v<T, Output::Fd>) {
                if (v.fd < 0) throw_exception("InvalidParameter", Json{{"name", name}, {"value", std::to_string(v.fd)}});
                w.give(target, dup_above_standard(v.fd, name));
                if (target == 2) w.err_fd = w.child_fd[2];
            } else if constexpr (std::is_same_v<T, Output::Null>) {
                if (!null_fd) null_fd = open_null();
                w.give(target, dup_above_standard(null_fd.get(), name));
            } else if constexpr (std::is_same_v<T, Output::Inherit>) {
                if (target == 2) w.err_inherit = true;
            } else {  // Merge
                if (target == 1) throw_exception("InvalidParameter", Json{{"name", "stdout"}, {"value", "merge"}});
                w.child_fd[2] = kCopyOfStdout;
                w.err_text = w.out_text;  // one text for both
                if (w.out && w.out->sink) w.err_sink = w.out->sink;
                if (!w.out && w.child_fd[1] >= 0) w.err_fd = w.child_fd[1];
                if (!w.out && w.child_fd[1] == -1) w.err_inherit = true;
            }
        },
        spec.value());
}

void wire_input(Wiring& w, const Input& spec, UniqueFd& null_fd) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Input::Null>) {
                if (!null_fd) null_fd = open_null();
                w.give(0, dup_above_standard(null_fd.get(), "stdin"));
            } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Input::Source>) {
                Pipe p = Pipe::create();
                set_nonblocking(p.write.get());
                Feeder f;
                f.fd = std::move(p.write);
                if constexpr (std::is_same_v<T, std::string>) {
                    f.pending = v;
                } else {
                    if (!v) throw_exception("InvalidParameter", Json{{"name", "stdin"}, {"value", "an empty callback"}});
                    f.source = v;
                    f.source_done = false;
                }
                w.in = std::move(f);
                w.give(0, std::move(p.read));
            } else if constexpr (std::is_same_v<T, Input::Fd>) {
                if (v.fd < 0) throw_exception("InvalidParameter", Json{{"name", "stdin"}, {"value", std::to_string(v.fd)}});
                w.give(0, dup_above_standard(v.fd, "stdin"));
            } else if constexpr (std::is_same_v<T, Input::Writer>) {
                if (!v) throw_exception("InvalidParameter", Json{{"name", "stdin"}, {"value", "an empty callback"}});
                int fd = ::memfd_create("orvane-stdin", MFD_CLOEXEC);
                if (fd < 0) throw_exception("SystemCall", Json{{"name", "memfd_create"}, {"error", errno}});
                UniqueFd mem = Process::above_standard(UniqueFd(fd));
                v(mem.get());
                if (::lseek(mem.get(), 0, SEEK_SET) < 0)
                    throw_exception("SystemCall", Json{{"name", "lseek"}, {"error", errno}});
                w.give(0, std::move(mem));
            } else {  // Inherit
            }
        },
        spec.value());
}

// ===== 4. Starting the child =============================================

// Everything the child needs, built before the fork: argv and envp point into
// these vectors, which the child only reads.
struct Launch {
    std::string program;    // as the caller named it (messages, the result)
    // The file to execute when it is not `program`. An empty path names no
    // file: the start fails with ENOENT.
    std::optional<std::string> exec_path;
    std::vector<std::string> argv_text;
    std::vector<std::string> env_text;
    bool inherit_env = false;
    bool fork_road = false;
    bool reduced = false;
    std::function<void()> before_exec;
    std::vector<char*> argv, envp;
    std::string failure_prefix;

    void prepare() {
        argv.clear();
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        envp.clear();
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        failure_prefix = "The system failed to execute “" + program + "”: ";
    }
    const std::string& file() const { return exec_path ? *exec_path : program; }
    char* const* environment() const { return inherit_env ? environ : const_cast<char* const*>(envp.data()); }
};

class SpawnActions {
public:
    SpawnActions() {
        posix_spawn_file_actions_init(&fa_);
        posix_spawnattr_init(&attr_);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&fa_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t fa_;
    posix_spawnattr_t attr_;
};

// The pid of the spawned child, or the errno of the failed spawn.
struct Spawned {
    pid_t pid = -1;
    int error = 0;
};

Spawned spawn(const Launch& l, const int child_fd[3]) {
    SpawnActions s;
    for (int t = 0; t < 3; ++t) {
        if (child_fd[t] >= 0) posix_spawn_file_actions_adddup2(&s.fa_, child_fd[t], t);
        else if (child_fd[t] == kCopyOfStdout) posix_spawn_file_actions_adddup2(&s.fa_, 1, t);
    }
    // No descriptor above 2 reaches the program, whatever the caller left open.
    posix_spawn_file_actions_addclosefrom_np(&s.fa_, 3);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&s.attr_, &all);
    posix_spawnattr_setsigmask(&s.attr_, &none);
    posix_spawnattr_setflags(&s.attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, l.file().c_str(), &s.fa_, &s.attr_, l.argv.data(), l.environment());
    if (rc != 0) return {-1, rc};
    return {pid, 0};
}

// What a forked child reports through its status pipe when it could not
// start the program.
struct StartFailure {
    int error;
};

void write_quietly(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The forked child. It never returns and never unwinds into the caller's
// frames: every failure is written to the status pipe and to the child's
// stderr, then the child ends with _exit. Only the before_exec hook and the
// privilege drop may allocate; the process has a single thread, so the
// allocator is in a usable state after the fork.
[[noreturn]] void child_main(const Launch& l, const int child_fd[3], int status_fd) noexcept {
    auto fail = [&](int err, std::string_view text) {
        StartFailure f{err};
        write_quietly(status_fd, std::string_view(reinterpret_cast<const char*>(&f), sizeof f));
        write_quietly(2, l.failure_prefix);
        write_quietly(2, text);
        write_quietly(2, "\n");
        ::_exit(err > 0 && err < 256 ? err : 127);
    };
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    for (int t = 0; t < 3; ++t) {
        int src = child_fd[t] == kCopyOfStdout ? 1 : child_fd[t];
        if (src >= 0 && ::dup2(src, t) < 0) fail(errno, strerrordesc_np(errno));
    }
    if (!l.inherit_env) environ = const_cast<char**>(l.envp.data());
    try {
        if (l.reduced) {
            // Leave the reduced state for good: take the noted ids, regain
            // root only to give it up completely in the drop.
            uid_t euid = ::geteuid();
            gid_t egid = ::getegid();
            if (::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0)
                fail(errno, "The system could not leave the reduced-privileges state.");
            Sys::Setsid::Fast::fast_setsid();
            AccessIds::setuids(std::to_string(euid), {std::to_string(egid)});
        }
        if (l.before_exec) l.before_exec();
    } catch (const std::exception& e) {
        fail(127, get_string(e));
    } catch (...) {
        fail(127, "unknown error");
    }
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(l.file().c_str(), l.argv.data(), environ);
    int err = errno;
    fail(err, strerrordesc_np(err));
    ::_exit(127);  // fail() does not return
}

// ===== 5. The poll loop ==================================================

int poll_ms(Clock::duration left) {
    if (left <= Clock::duration::zero()) return 0;
    double ms = std::ceil(std::chrono::duration<double, std::milli>(left).count());
    return ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

struct LoopResult {
    std::optional<double> timed_out_after;
};

// Returns true when the reader is still open.
bool drain(Reader& r) {
    char buf[STDIN_CHUNK];
    ssize_t n = ::read(r.fd.get(), buf, sizeof buf);
    if (n > 0) {
        if (r.text) r.text->append(buf, static_cast<std::size_t>(n));
        else r.sink(std::string_view(buf, static_cast<std::size_t>(n)));
        return true;
    }
    if (n == 0) return false;
    if (errno == EAGAIN || errno == EINTR) return true;
    throw_exception("SystemCall", Json{{"name", "read"}, {"error", errno}});
}

// Returns true while there is more to write.
bool feed(Feeder& f, const std::string& command) {
    for (;;) {
        if (f.offset >= f.pending.size()) {
            f.pending.clear();
            f.offset = 0;
            if (f.source_done) return false;
            std::optional<std::string> chunk = f.source(STDIN_CHUNK);
            if (!chunk || chunk->empty()) {
                f.source_done = true;
                return false;
            }
            f.pending = std::move(*chunk);
        }
        ssize_t n = ::write(f.fd.get(), f.pending.data() + f.offset, f.pending.size() - f.offset);
        if (n > 0) {
            f.offset += static_cast<std::size_t>(n);
            f.written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        throw_exception("IO::WriteError", "The system failed to write to the standard input of “[_1]” after [_2] bytes: [_3]",
                        {command, std::to_string(f.written), std::strerror(errno)},
                        Json{{"path", command}, {"bytes", f.written}, {"command", command}, {"error", errno}});
    }
}

LoopResult pump(Child& child, Wiring& w, Seconds timeout, Seconds read_timeout, const std::string& command) {
    LoopResult result;
    auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (timeout > Seconds::zero()) deadline = start + std::chrono::duration_cast<Clock::duration>(timeout);
    auto silence = std::chrono::duration_cast<Clock::duration>(read_timeout);
    auto last_activity = start;
    std::optional<ScopedSignalAction> no_sigpipe;
    if (w.in) no_sigpipe.emplace(SIGPIPE, SIG_IGN);
    // Input with nothing to write is closed at once.
    if (w.in && w.in->pending.empty() && w.in->source_done) w.in.reset();

    for (;;) {
        bool io_open = w.in || w.out || w.err;
        if (!io_open && child.reaped()) break;
        auto now = Clock::now();
        std::optional<Clock::time_point> wake = deadline;
        if (silence > Clock::duration::zero() && io_open) {
            auto quiet_end = last_activity + silence;
            if (!wake || quiet_end < *wake) wake = quiet_end;
        }
        if (wake && now >= *wake) {
            result.timed_out_after = (deadline && now >= *deadline) ? timeout.count() : read_timeout.count();
            break;
        }
        struct pollfd fds[4];
        int n = 0, in_i = -1, out_i = -1, err_i = -1, pid_i = -1;
        if (w.in) { in_i = n; fds[n++] = {w.in->fd.get(), POLLOUT, 0}; }
        if (w.out) { out_i = n; fds[n++] = {w.out->fd.get(), POLLIN, 0}; }
        if (w.err) { err_i = n; fds[n++] = {w.err->fd.get(), POLLIN, 0}; }
        if (!child.reaped()) { pid_i = n; fds[n++] = {child.pidfd(), POLLIN, 0}; }
        int ready = ::poll(fds, static_cast<nfds_t>(n), wake ? poll_ms(*wake - now) : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_exception("SystemCall", Json{{"name", "poll"}, {"error", errno}});
        }
        if (ready == 0) continue;
        constexpr short kDone = POLLIN | POLLHUP | POLLERR | POLLNVAL;
        if (out_i >= 0 && (fds[out_i].revents & kDone)) {
            last_activity = Clock::now();
            if (!drain(*w.out)) w.out.reset();
        }
        if (err_i >= 0 && (fds[err_i].revents & kDone)) {
            last_activity = Clock::now();
            if (!drain(*w.err)) w.err.reset();
        }
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) {
            std::size_t before = w.in->written;
            bool more = feed(*w.in, command);
            if (w.in->written != before) last_activity = Clock::now();
            if (!more) w.in.reset();  // closing tells the child its input ended
        }
        if (pid_i >= 0 && (fds[pid_i].revents & POLLIN)) child.try_reap();
    }
    return result;
}

// Where the text of a start failure goes: where the child's stderr would have.
void report_start_failure(const Wiring& w, const std::string& text) {
    if (w.err_text) w.err_text->append(text);
    else if (w.err_sink) w.err_sink(text);
    else if (w.err_fd >= 0) write_quietly(w.err_fd, text);
    else if (w.err_inherit) write_quietly(2, text);
}

}  // namespace

// ===== 6. The result object ==============================================

struct Runner {
    // The engine both front-ends use.
    static Object execute(Launch& launch, const Input& in, const Output& out, const Output& err, Seconds timeout,
                          Seconds read_timeout, const std::function<void(pid_t)>& after_fork,
                          const std::vector<std::string>& args) {
        Object result;
        result.program_ = launch.program;
        result.set_program(launch.program);
        result.args_ = args;
        std::string command = result.command_line();

        UniqueFd null_fd;
        Wiring w;
        wire_output(w, 1, out, null_fd);
        wire_output(w, 2, err, null_fd);
        wire_input(w, in, null_fd);
        null_fd.reset();
        launch.prepare();

        // SIGCHLD at its default action, without SA_NOCLDWAIT, whatever the
        // caller set: an ignored SIGCHLD, or a handler of the caller's that
        // reaps every child, would take the child's status before it is read.
        ScopedSignalAction chld(SIGCHLD, SIG_DFL);

        std::optional<Child> child;
        UniqueFd status_read;
        if (launch.fork_road) {
            Pipe status = Pipe::create();
            pid_t pid = ::fork();
            if (pid < 0) throw_exception("IO::ForkError", Json{{"error", errno}});
            if (pid == 0) child_main(launch, w.child_fd, status.write.get());
            status.write.reset();
            status_read = std::move(status.read);
            child.emplace(pid);
        } else {
            Spawned spawned = spawn(launch, w.child_fd);
            if (spawned.error) {
                result.set_child_error(spawned.error << 8);
                result.set_exec_failed(true);
                if (w.out_text) result.stdout_ = w.out_text;
                result.stderr_ = w.err_text;
                report_start_failure(w, launch.failure_prefix + std::strerror(spawned.error) + "\n");
                return result;
            }
            child.emplace(spawned.pid);
        }
        result.child_pid_ = child->pid();
        if (after_fork) after_fork(child->pid());
        w.close_child_ends();

        LoopResult loop = pump(*child, w, timeout, read_timeout, command);
        if (loop.timed_out_after) {
            result.timed_out_after_ = loop.timed_out_after;
            result.set_child_error(child->terminate(SAFEKILL_TIMEOUT()));
            result.child_pid_.reset();
        } else {
            result.set_child_error(child->wait());
        }
        if (status_read) {
            StartFailure f{};
            if (::read(status_read.get(), &f, sizeof f) == static_cast<ssize_t>(sizeof f)) result.set_exec_failed(true);
        }
        result.stdout_ = w.out_text;
        result.stderr_ = w.err_text;
        return result;
    }

    // The checks and the launch every start shares, on either front-end.
    static Launch launch_for(const Options& o) {
        if (o.program.empty()) throw_exception("MissingParameter", Json{{"name", "program"}});
        if (o.timeout < Seconds::zero() || o.read_timeout < Seconds::zero())
            throw_exception("InvalidParameter", Json{{"name", "timeout"}, {"value", "negative"}});
        if (o.program.find_first_of(COMMAND_LINE_CHARS) != std::string::npos && ::access(o.program.c_str(), F_OK) != 0)
            throw_exception("ProgramNotFound", Json{{"name", o.program}});
        if (std::holds_alternative<Output::Merge>(o.stdout.value()))
            throw_exception("InvalidParameter", Json{{"name", "stdout"}, {"value", "merge"}});

        Launch l;
        l.program = o.program;
        // A bare name is searched in PATH, as an exec of the command list
        // would; one found nowhere fails to start as a missing file does.
        if (o.program.find('/') == std::string::npos) {
            const char* path = ::getenv("PATH");
            l.exec_path = ChildEnv::program_file(o.program, path ? path : "");
        }
        l.argv_text.push_back(o.program);
        l.argv_text.insert(l.argv_text.end(), o.args.begin(), o.args.end());
        l.reduced = privileges_reduced();
        l.before_exec = o.before_exec;
        l.fork_road = l.reduced || static_cast<bool>(o.before_exec);
        l.env_text = object_environment(o, l.fork_road);
        return l;
    }

    static Object run(Options o) {
        Launch l = launch_for(o);
        return execute(l, o.stdin, o.stdout, o.stderr, o.timeout, o.read_timeout, o.after_fork, o.args);
    }

    // Starts the child on the same roads as execute, but hands it over at
    // once: the caller talks to it through its own descriptors and waits on
    // the returned handle. Nothing here pumps a stream, so only streams the
    // child reads or writes directly are accepted.
    static Child start(Options o) {
        Launch launch = launch_for(o);
        UniqueFd null_fd;
        Wiring w;
        wire_output(w, 1, o.stdout, null_fd);
        wire_output(w, 2, o.stderr, null_fd);
        wire_input(w, o.stdin, null_fd);
        null_fd.reset();
        if (w.in || w.out || w.err)
            throw_exception("InvalidParameter", Json{{"name", w.in ? "stdin" : (w.out ? "stdout" : "stderr")},
                                                     {"value", "a stream only the poll loop of run can serve"}});
        launch.prepare();

        if (!launch.fork_road) {
            Spawned spawned = spawn(launch, w.child_fd);
            if (spawned.error) throw_exception("IO::ExecError", Json{{"path", launch.program}, {"error", spawned.error}});
            Child child(spawned.pid);
            if (o.after_fork) o.after_fork(child.pid());
            return child;
        }
        Pipe status = Pipe::create();
        pid_t pid = ::fork();
        if (pid < 0) throw_exception("IO::ForkError", Json{{"error", errno}});
        if (pid == 0) child_main(launch, w.child_fd, status.write.get());
        status.write.reset();
        Child child(pid);
        // The status pipe closes at the exec; a failure record comes first.
        StartFailure f{};
        ssize_t n = retry_eintr([&] { return ::read(status.read.get(), &f, sizeof f); });
        if (n == static_cast<ssize_t>(sizeof f)) {
            child.wait();
            throw_exception("IO::ExecError", Json{{"path", launch.program}, {"error", f.error}});
        }
        if (o.after_fork) o.after_fork(child.pid());
        return child;
    }
};

Object Object::run(Options options) { return Runner::run(std::move(options)); }

Child start(Options options) { return Runner::start(std::move(options)); }

Object Object::run_or_die(Options options) {
    Object r = run(std::move(options));
    r.die_if_error();
    return r;
}

namespace {
[[noreturn]] void not_captured(const char* stream, const std::string& program) {
    throw_exception("Orvane::Exception", "The “[_1]” stream of “[_2]” was not captured.", {stream, program});
}
}  // namespace

const std::string& Object::stdout() const {
    if (!stdout_) not_captured("stdout", program_);
    return *stdout_;
}
const std::string& Object::stderr() const {
    if (!stderr_) not_captured("stderr", program_);
    return *stderr_;
}
std::shared_ptr<const std::string> Object::stdout_r() const {
    if (!stdout_) not_captured("stdout", program_);
    return stdout_;
}
std::shared_ptr<const std::string> Object::stderr_r() const {
    if (!stderr_) not_captured("stderr", program_);
    return stderr_;
}

std::string Object::command_line() const {
    std::string out = program_;
    for (const auto& a : args_) out += " " + a;
    return out;
}

std::optional<LocaleString> Object::status_phrase_for_autopsy() const {
    std::string pid = child_pid_ ? std::to_string(*child_pid_) : "?";
    if (int sig = signal_code().value_or(0))
        return LocaleString("“[_1]” (process ID [_2]) ended because of the signal “[_3]” ([_4]).",
                            {command_line(), pid, signal_name(), std::to_string(sig)});
    if (int code = error_code().value_or(0))
        return LocaleString("“[_1]” (process ID [_2]) reported error code “[_3]” when it ended.",
                            {command_line(), pid, std::to_string(code)});
    return std::nullopt;
}

std::vector<LocaleString> Object::additional_phrases_for_autopsy() const {
    if (!timed_out_after_) return {};
    return {LocaleString("The system stopped the process because it reached the time-out of [_1] seconds.",
                         {Text::to_text(Json(*timed_out_after_))})};
}

Json Object::extra_error_args_for_die_if_error() const {
    return Json{{"stdout", stdout_ ? *stdout_ : ""}, {"stderr", stderr_ ? *stderr_ : ""}};
}

Exception::Ptr Object::to_exception() const {
    if (timed_out_after_) {
        Json meta = extra_error_args_for_die_if_error();
        meta["program"] = program_;
        meta["timeout"] = *timed_out_after_;
        meta["pid"] = child_pid_ ? Json(*child_pid_) : Json(nullptr);
        return Exception::create("Timeout", "“[_1]” did not finish within [_2] seconds.",
                                 {command_line(), Text::to_text(Json(*timed_out_after_))}, meta);
    }
    return ChildErrorStringifier::to_exception();
}

const Object& Object::die_if_error() const {
    ChildErrorStringifier::die_if_error();
    return *this;
}

// ===== 7. The simple front-ends ==========================================

namespace Simple {

namespace {

// The part of a path the executable check looks at: a path that does not
// exist and holds white space or a shell operator is checked up to it.
std::string executable_part(const std::string& path) {
    if (::access(path.c_str(), F_OK) == 0) return path;
    // The characters of the pattern [\s<>&|;].
    auto pos = path.find_first_of(" \t\n\r\f\v<>&|;");
    return pos == std::string::npos ? path : path.substr(0, pos);
}

}  // namespace

std::optional<std::string> saferun_mode(const std::vector<std::string>& command, Mode mode) {
    if (privileges_reduced())
        throw_exception("Orvane::Exception", "The system cannot run “[_1]” while privileges are reduced.",
                        {command.empty() ? "" : command[0]});
    if (command.empty() || command[0].empty()) throw_exception("MissingParameter", Json{{"name", "program"}});
    if (command.size() == 1 && command[0].find_first_of(COMMAND_LINE_CHARS) != std::string::npos)
        throw_exception("InvalidParameter",
                        "The command “[_1]” looks like a command line; give the program and its arguments separately.",
                        {command[0]}, Json{{"name", "command"}, {"value", command[0]}});
    if (command[0].front() == '/') {
        std::string check = executable_part(command[0]);
        struct stat st {};
        if (::stat(check.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(check.c_str(), X_OK) != 0) {
            last_child_status() = -1;
            return std::nullopt;
        }
    }

    EnvMap env = simple_environment();
    Launch l;
    l.program = command[0];
    l.argv_text = command;
    // A bare name is searched in the child's PATH.
    if (command[0].find('/') == std::string::npos) l.exec_path = ChildEnv::program_file(command[0], env["PATH"]);
    l.env_text = to_entries(env);
    std::vector<std::string> args(command.begin() + 1, command.end());
    Output out = mode == NULL_STDOUT ? Output::null() : Output::capture();
    Output err = mode == KEEP_STDERR    ? Output::inherit()
                 : mode == MERGE_STDERR ? Output::merge()
                 : mode == NULL_STDERR  ? Output::null()
                                        : Output::capture();
    Object r = Runner::execute(l, Input::inherit(), out, err, Seconds::zero(), Seconds::zero(), nullptr, args);
    if (r.exec_failed()) {
        last_child_status() = -1;
        return std::nullopt;
    }
    last_child_status() = r.CHILD_ERROR();
    return mode == NULL_STDOUT ? r.stderr() : r.stdout();
}

std::optional<std::string> saferun(const std::vector<std::string>& c) { return saferun_mode(c, KEEP_STDERR); }
std::optional<std::string> saferunallerrors(const std::vector<std::string>& c) { return saferun_mode(c, MERGE_STDERR); }
std::optional<std::string> saferunnoerror(const std::vector<std::string>& c) { return saferun_mode(c, NULL_STDERR); }
std::optional<std::string> saferunonlyerrors(const std::vector<std::string>& c) { return saferun_mode(c, NULL_STDOUT); }

}  // namespace Simple

namespace Errors {

namespace {
std::vector<std::string> lines_of(const std::optional<std::string>& text) {
    if (!text) return {};
    return Text::split(*text, '\n');
}
}  // namespace

std::optional<std::string> saferunallerrors(const std::vector<std::string>& c) { return Simple::saferun_mode(c, MERGE_STDERR); }
std::optional<std::string> saferunnoerror(const std::vector<std::string>& c) { return Simple::saferun_mode(c, NULL_STDERR); }
std::optional<std::string> saferunonlyerrors(const std::vector<std::string>& c) { return Simple::saferun_mode(c, NULL_STDOUT); }
std::vector<std::string> saferunallerrors_lines(const std::vector<std::string>& c) { return lines_of(saferunallerrors(c)); }
std::vector<std::string> saferunnoerror_lines(const std::vector<std::string>& c) { return lines_of(saferunnoerror(c)); }
std::vector<std::string> saferunonlyerrors_lines(const std::vector<std::string>& c) { return lines_of(saferunonlyerrors(c)); }

}  // namespace Errors

// ===== 8. The front-end with line hooks ==================================

namespace Extra {

namespace {

// Cuts a stream into lines and hands each complete line to every hook, in
// the order the hooks were added.
class LineSplitter {
public:
    void add(LineHook hook) { hooks_.push_back(std::move(hook)); }
    bool empty() const { return hooks_.empty(); }
    void write(std::string_view data) {
        pending_.append(data);
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
            emit(std::string_view(pending_).substr(start, nl + 1 - start));
        pending_.erase(0, start);
    }
    // The last line, when the stream did not end with a line feed.
    void finish() {
        if (!pending_.empty()) emit(pending_);
        pending_.clear();
    }

private:
    void emit(std::string_view line) {
        for (const auto& h : hooks_) h(line);
    }
    std::vector<LineHook> hooks_;
    std::string pending_;
};

LineHook to_logger(std::function<void(std::string_view)> logger) {
    return [logger = std::move(logger)](std::string_view line) {
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        logger(line);
    };
}

LineHook to_buffer(std::string* buffer) {
    return [buffer](std::string_view line) {
        if (!line.empty()) buffer->append(line);
    };
}

std::map<std::string, std::string> kept_variables(const Envs& envs) {
    std::map<std::string, std::string> out;
    auto take = [&](const std::string& name) {
        if (const char* v = ::getenv(name.c_str())) out[name] = v;
    };
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) take(v);
            else if constexpr (std::is_same_v<T, std::vector<std::string>>) for (const auto& n : v) take(n);
            else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) out = v;
        },
        envs);
    return out;
}

void attach(Output& stream, const char* name, const std::shared_ptr<LineSplitter>& lines) {
    if (lines->empty()) return;
    if (!std::holds_alternative<Output::Capture>(stream.value()))
        throw_exception("InvalidParameter",
                        "The “[_1]” stream cannot be given both line hooks and an output of its own.", {name},
                        Json{{"name", name}, {"value", "hooks and an output"}});
    stream = Output::callback([lines](std::string_view data) { lines->write(data); });
}

}  // namespace

Object run(Options o) {
    auto out = std::make_shared<LineSplitter>(), err = std::make_shared<LineSplitter>();
    // The order of the hooks: logger, then buffers.
    if (o.logger) {
        out->add(to_logger(o.logger));
        err->add(to_logger(o.logger));
    }
    if (std::string* b = o.stdout_buffer ? o.stdout_buffer : o.buffer) out->add(to_buffer(b));
    if (std::string* b = o.stderr_buffer ? o.stderr_buffer : o.buffer) err->add(to_buffer(b));
    // The kept variables are applied after the cleaning, on either road.
    for (auto& [k, v] : kept_variables(o.envs)) o.base.set_env.emplace(k, v);
    attach(o.base.stdout, "stdout", out);
    attach(o.base.stderr, "stderr", err);
    Object r = Object::run(std::move(o.base));
    out->finish();
    err->finish();
    return r;
}

}  // namespace Extra

}  // namespace Orvane::SafeRun
