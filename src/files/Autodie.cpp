// Throwing system-call wrappers.
//
// Contents: errno discipline · open modes · files · pipes · writes ·
// the remaining calls.
#include "files/Autodie.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/ErrnoGuard.hpp"
#include "core/Exception.hpp"
#include "files/Chattr.hpp"
#include "process/ForkAsync.hpp"
#include "process/SafeRun.hpp"

namespace Orvane::Autodie {

namespace {

// ---- errno discipline ----
// A successful wrapper hands the caller back the errno it had before.
class KeepErrnoOnSuccess {
public:
    // Takes errno at construction, so the object must exist before the system call it covers.
    KeepErrnoOnSuccess() : saved_(errno) {}
    // Has to be called explicitly on each successful path. A path that throws leaves it out, and
    // the saved value is not put back.
    void success() const { errno = saved_; }

private:
    int saved_;
};

// ---- open modes ----
struct OpenMode {
    std::string_view name;
    int flags;
};

// Names are compared whole, after strip_layers. Only the modes with ">" create a file, and only
// ">" and "+>" empty it; "+<" needs an existing one.
constexpr std::array<OpenMode, 6> kModes = {{
    {"<", O_RDONLY},
    {">", O_WRONLY | O_CREAT | O_TRUNC},
    {">>", O_WRONLY | O_CREAT | O_APPEND},
    {"+<", O_RDWR},
    {"+>", O_RDWR | O_CREAT | O_TRUNC},
    {"+>>", O_RDWR | O_CREAT | O_APPEND},
}};

// Cuts everything from the first colon and then trailing spaces: "+< :raw" becomes "+<". Leading
// spaces stay, so " <" is later refused as unknown.
std::string_view strip_layers(std::string_view mode) {
    auto colon = mode.find(':');
    if (colon != std::string_view::npos) mode = mode.substr(0, colon);
    while (!mode.empty() && mode.back() == ' ') mode.remove_suffix(1);
    return mode;
}

// Compares the stripped mode but reports the one the caller gave. A mode of layers only, such as
// ":raw", strips to nothing and is refused as invalid, not as missing.
int flags_for(std::string_view mode) {
    if (mode.empty()) throw_exception("MissingParameter", Json{{"name", "mode"}});
    std::string_view bare = strip_layers(mode);
    for (const OpenMode& m : kModes)
        if (m.name == bare) return m.flags;
    throw_exception("InvalidParameter", Json{{"name", "mode"}, {"value", std::string(mode)}});
}

// "-|" reads what the child writes to its output, "|-" writes to the child's input. Layers are not
// stripped here, so "-|:raw" is not a pipe mode.
bool is_pipe_mode(std::string_view mode) { return mode == "-|" || mode == "|-"; }

// The error number comes in as an argument because the attribute lookup makes further calls that
// may change errno. The two flags are added only when the lookup yields something; they can
// explain a refusal that the permissions do not.
[[noreturn]] void throw_open_failure(std::string_view mode, const std::string& path, int error) {
    Json meta{{"mode", std::string(mode)}, {"path", path}, {"error", error}};
    if (auto attrs = FileUtils::Attr::get_file_or_fh_attributes(path)) {
        meta["immutable"] = attrs->immutable ? 1 : 0;
        meta["append_only"] = attrs->append_only ? 1 : 0;
    }
    throw_exception("IO::FileOpenError", std::move(meta));
}

// ---- pipes ----
void check_pipe_mode(std::string_view mode) {
    if (!is_pipe_mode(mode)) throw_exception("InvalidParameter", Json{{"name", "mode"}, {"value", std::string(mode)}});
}

// ---- writes ----
ssize_t write_part(int fd, std::string_view buffer, std::optional<long long> length, long long offset, bool retry) {
    long long size = static_cast<long long>(buffer.size());
    if (length && *length < 0) throw_exception("InvalidParameter", Json{{"name", "length"}, {"value", *length}});
    // A negative offset counts from the end. For a 10-byte buffer, -3 gives start 7 and 3 bytes,
    // and 4 gives start 4 and 6 bytes; an offset of 10 is allowed and writes nothing, while -11
    // gives start -1 and is refused. A length can only shorten the result: offset 4 with length 2
    // writes 2 bytes.
    long long start = offset >= 0 ? offset : size + offset;
    if (start < 0 || start > size) throw_exception("InvalidParameter", Json{{"name", "offset"}, {"value", offset}});
    long long requested = offset > 0 ? size - offset : (offset < 0 ? -offset : size);
    if (length) requested = std::min(requested, *length);
    long long count = std::min(size - start, requested);
    KeepErrnoOnSuccess keep;
    const char* data = buffer.data() + start;
    auto once = [&] { return ::write(fd, data, static_cast<size_t>(count)); };
    // One write only: a short count is returned to the caller, not resumed. Without retry, an
    // interrupted write surfaces as IO::WriteError with EINTR.
    ssize_t n = retry ? retry_eintr(once) : once();
    if (n < 0) throw_exception("IO::WriteError", Json{{"error", errno}, {"length", requested}});
    keep.success();
    return n;
}

// The names import accepts. The size is written out, so it must change with the list: a number too
// large would add empty names, which import would then accept.
constexpr std::array<std::string_view, 15> kOperations = {
    "close", "exists", "exists_nofollow", "fcntl", "open", "print", "readlink", "readlink_if_exists",
    "rename", "seek", "stat", "syswrite_sigguard", "syswrite", "truncate", "open_pipe"};

}  // namespace

// Only checks the names and stops at the first unknown one; nothing is loaded or bound.
void import(const std::vector<std::string>& names) {
    ErrnoGuard keep;
    for (const std::string& name : names) {
        if (std::find(kOperations.begin(), kOperations.end(), name) == kOperations.end())
            throw_exception("ModuleLoadError", Json{{"module", "Orvane::Autodie::" + name}, {"error", "unknown operation"}});
    }
}

// ---- files ----

void close(UniqueFd& fd, std::string_view path) {
    KeepErrnoOnSuccess keep;
    // A failure is reported and not tried again here: on Linux the descriptor is normally released
    // even when close fails, and its number may already belong to another file. The path serves
    // only the error.
    if (fd.close() != 0) throw_exception("IO::FileCloseError", Json{{"path", std::string(path)}, {"error", errno}});
    keep.success();
}

namespace {
// The call passed in decides about links: for a dangling symbolic link ::stat gives false and
// ::lstat gives true.
bool exists_with(int (*call)(const char*, struct stat*), const std::string& path) {
    KeepErrnoOnSuccess keep;
    struct stat st {};
    if (call(path.c_str(), &st) == 0) {
        keep.success();
        return true;
    }
    // Only ENOENT means "no", and as an ordinary answer it restores errno too. Other errors, such
    // as EACCES or ENOTDIR, leave the question open and throw.
    if (errno == ENOENT) {
        keep.success();
        return false;
    }
    throw_exception("IO::StatError", Json{{"path", path}, {"error", errno}});
}
}  // namespace

bool exists(const std::string& path) { return exists_with(&::stat, path); }
bool exists_nofollow(const std::string& path) { return exists_with(&::lstat, path); }

// The result is handed through because its meaning depends on cmd, for example the descriptor
// flags for F_GETFD.
int fcntl(int fd, int cmd, long arg) {
    KeepErrnoOnSuccess keep;
    int r = retry_eintr([&] { return ::fcntl(fd, cmd, arg); });
    if (r < 0) throw_exception("SystemCall", Json{{"name", "fcntl"}, {"error", errno}, {"arguments", {fd, cmd, arg}}});
    keep.success();
    return r;
}

UniqueFd open(std::string_view mode, const std::string& path, mode_t perms) {
    if (is_pipe_mode(mode))
        throw_exception("InvalidParameter", Json{{"name", "mode"}, {"value", std::string(mode)}});
    int flags = flags_for(mode);
    if (path.empty()) throw_exception("MissingParameter", Json{{"name", "path"}});
    KeepErrnoOnSuccess keep;
    // O_CLOEXEC keeps the descriptor out of programs started later, and O_NOCTTY keeps a terminal
    // opened by path from becoming the controlling one. perms matters only when the mode creates
    // the file, and the umask still applies.
    UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, perms); }));
    if (!fd) throw_open_failure(mode, path, errno);
    keep.success();
    return fd;
}

// Gives an in-memory file the behaviour of a real one opened in this mode: the content is stored
// first, then the truncating modes empty it again, as they would an existing file.
UniqueFd open_memory(std::string_view mode, std::string_view content) {
    int flags = flags_for(mode);
    KeepErrnoOnSuccess keep;
    UniqueFd fd(::memfd_create("orvane-memory", MFD_CLOEXEC));
    if (!fd) throw_raw("Orvane::Exception", std::string("memfd_create: ") + std::strerror(errno), Json{{"error", errno}});
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = retry_eintr([&] { return ::write(fd.get(), content.data() + done, content.size() - done); });
        if (n <= 0) throw_raw("Orvane::Exception", std::string("write: ") + std::strerror(errno), Json{{"error", errno}});
        done += static_cast<size_t>(n);
    }
    if ((flags & O_TRUNC) && ::ftruncate(fd.get(), 0) != 0)
        throw_raw("Orvane::Exception", std::string("ftruncate: ") + std::strerror(errno), Json{{"error", errno}});
    // Reopen through /proc so that the access mode is the one asked for.
    std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    // memfd_create always gives a read-write descriptor, so "<" needs this second open to refuse
    // writes. The new descriptor also has its own offset, so reading starts at 0 and not after the
    // content just written. O_CREAT and O_TRUNC are left out because the file exists and has
    // already been truncated. The first descriptor goes at return; the memory lives on through the
    // second.
    UniqueFd opened(::open(self.c_str(), (flags & (O_ACCMODE | O_APPEND)) | O_CLOEXEC));
    if (!opened) throw_raw("Orvane::Exception", std::string("open: ") + std::strerror(errno), Json{{"error", errno}});
    keep.success();
    return opened;
}

// ---- pipes ----

Pipe::Pipe(Pipe&& other) noexcept : fd_(std::move(other.fd_)), child_(std::move(other.child_)) {
    // A moved-from optional still counts as holding a value. Without the reset, the destructor of
    // other would wait for a child it no longer owns.
    other.child_.reset();
}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
    if (this != &other) {
        // The old pipe is finished first, which can block until its child exits. It also leaves
        // child_ empty, ready to take the new child.
        close();
        fd_ = std::move(other.fd_);
        if (other.child_) child_.emplace(std::move(*other.child_));
        other.child_.reset();
    }
    return *this;
}

// Waits for a child still attached, so leaving a scope can block; the exit status is lost unless
// close was called before.
Pipe::~Pipe() { close(); }

int Pipe::close() {
    ErrnoGuard keep;
    // Our end goes first: a child reading its input to the end sees the
    // end only then, and may only then exit.
    fd_.reset();
    // No child is left after an earlier close or a move, so calling close again is harmless and
    // gives -1.
    if (!child_) return -1;
    int status = child_->wait();
    child_.reset();
    return status;
}

Pipe open_pipe(std::string_view mode, const std::vector<std::string>& argv) {
    check_pipe_mode(mode);
    // The program must be an absolute path; no search through PATH takes place here.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
        throw_exception("InvalidParameter", Json{{"name", "command"}, {"value", argv.empty() ? "" : argv[0]}});
    const bool reading = mode == "-|";
    Process::Pipe p = Process::Pipe::create();
    SafeRun::Options run{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
    // The child gets the end opposite to ours, and its other streams are inherited. These are
    // borrowed descriptor numbers, so p must stay alive until start has returned.
    run.stdin = reading ? SafeRun::Input::inherit() : SafeRun::Input::fd(p.read.get());
    run.stdout = reading ? SafeRun::Output::fd(p.write.get()) : SafeRun::Output::inherit();
    run.stderr = SafeRun::Output::inherit();
    KeepErrnoOnSuccess keep;
    Process::Child child = SafeRun::start(std::move(run));
    keep.success();
    // Our end moves into the result, while the child's end stays in p and is closed with it. Were
    // the parent to keep the write end, a reader would never see the end of the data.
    return reading ? Pipe(std::move(p.read), std::move(child)) : Pipe(std::move(p.write), std::move(child));
}

Pipe open_fork(std::string_view mode, const std::function<int()>& body) {
    check_pipe_mode(mode);
    const bool reading = mode == "-|";
    Process::Pipe p = Process::Pipe::create();
    KeepErrnoOnSuccess keep;
    // Who races: nobody; what matters is who holds the pipe. The child keeps
    // one copy of its end, on its standard descriptor: an original left open
    // in it (of either end; close-on-exec does not help a child that never
    // execs) would keep its own input from ever ending.
    pid_t pid = ForkAsync::do_in_child_with_status([&]() -> int {
        const int target = reading ? STDOUT_FILENO : STDIN_FILENO;
        // dup2 gives the copy no close-on-exec flag, so it also survives if the body executes a
        // program.
        if (::dup2(reading ? p.write.get() : p.read.get(), target) < 0)
            throw_exception("SystemCall", Json{{"name", "dup2"}, {"error", errno}});
        p.read.reset();
        p.write.reset();
        return body();
    });
    // The process id is wrapped so that Pipe::close can wait for this child just as for a started
    // program.
    Process::Child child(pid);
    keep.success();
    return reading ? Pipe(std::move(p.read), std::move(child)) : Pipe(std::move(p.write), std::move(child));
}

// ---- writes ----

void print(int fd, std::string_view data, std::string_view path) {
    KeepErrnoOnSuccess keep;
    size_t done = 0;
    // Resumes after short writes: if 4 of 10 bytes are taken, the next write starts at byte 4 with
    // 6 left. Empty data makes no system call.
    while (done < data.size()) {
        ssize_t n = retry_eintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
        if (n <= 0) {
            // A write that returns 0 sets no errno and would repeat forever, so it is reported as
            // EIO. The length in the error is the whole text's, not the remainder's.
            int error = n < 0 ? errno : EIO;
            Json meta{{"length", data.size()}, {"error", error}};
            if (!path.empty()) meta["path"] = std::string(path);
            throw_exception("IO::WriteError", std::move(meta));
        }
        done += static_cast<size_t>(n);
    }
    keep.success();
}

ssize_t syswrite_sigguard(int fd, std::string_view buffer, std::optional<long long> length, long long offset) {
    return write_part(fd, buffer, length, offset, true);
}

// For callers that want to see an interruption: EINTR is thrown here, whereas syswrite_sigguard
// goes through retry_eintr.
ssize_t syswrite(int fd, std::string_view buffer, std::optional<long long> length, long long offset) {
    return write_part(fd, buffer, length, offset, false);
}

// ---- the remaining calls ----

std::string readlink(const std::string& path) {
    if (path.empty()) throw_exception("MissingParameter", Json{{"name", "path"}});
    KeepErrnoOnSuccess keep;
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) throw_exception("IO::ReadlinkError", Json{{"path", path}, {"error", errno}});
        // readlink neither terminates the text nor reports truncation, so a completely filled
        // buffer may hold a cut target. A 300-byte target fills the first 256 bytes, the buffer
        // doubles to 512, and the second call fits.
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    keep.success();
    return target;
}

std::optional<std::string> readlink_if_exists(const std::string& path) {
    KeepErrnoOnSuccess keep;
    try {
        return readlink(path);
    } catch (const Exception::IO::ReadlinkError& e) {
        // Only a missing path becomes nullopt. EINVAL, for a path that exists but is no link, is
        // thrown on, as is the MissingParameter error for an empty path, which this catch does not
        // take.
        if (e.get("error") != ENOENT) throw;
        keep.success();
        return std::nullopt;
    }
}

// An existing newpath is replaced in one step. Both paths must lie on the same file system;
// otherwise the call fails with EXDEV and throws.
void rename(const std::string& oldpath, const std::string& newpath) {
    KeepErrnoOnSuccess keep;
    if (::rename(oldpath.c_str(), newpath.c_str()) != 0)
        throw_exception("IO::RenameError", Json{{"oldpath", oldpath}, {"newpath", newpath}, {"error", errno}});
    keep.success();
}

off_t seek(int fd, off_t position, int whence) {
    KeepErrnoOnSuccess keep;
    // The result is the new offset from the start of the file, so position 0 with SEEK_CUR asks
    // where the descriptor stands. Pipes and sockets cannot seek and throw.
    off_t r = ::lseek(fd, position, whence);
    if (r < 0)
        throw_exception("IO::FileSeekError", Json{{"handle", fd}, {"position", position}, {"whence", whence}, {"error", errno}});
    keep.success();
    return r;
}

// Follows links, and unlike exists treats a missing file as an error. The return type needs the
// word struct because the function's name hides the type's.
struct stat stat(const std::string& path) {
    KeepErrnoOnSuccess keep;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_exception("IO::StatError", Json{{"path", path}, {"error", errno}});
    keep.success();
    return st;
}

struct stat stat(int fd) {
    KeepErrnoOnSuccess keep;
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_exception("IO::StatError", Json{{"handle", fd}, {"error", errno}});
    keep.success();
    return st;
}

// A length beyond the end extends the file with zero bytes. The descriptor's offset does not move,
// so a later write may start past the new end and leave a gap.
void truncate(int fd, off_t length) {
    KeepErrnoOnSuccess keep;
    if (retry_eintr([&] { return ::ftruncate(fd, length); }) != 0)
        throw_exception("IO::FileTruncateError", Json{{"handle", fd}, {"length", length}, {"error", errno}});
    keep.success();
}

// The file must already exist; unlike open with ">", this does not create it.
void truncate(const std::string& path, off_t length) {
    KeepErrnoOnSuccess keep;
    if (retry_eintr([&] { return ::truncate(path.c_str(), length); }) != 0)
        throw_exception("IO::FileTruncateError", Json{{"path", path}, {"length", length}, {"error", errno}});
    keep.success();
}

}  // namespace Orvane::Autodie
