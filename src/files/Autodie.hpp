// File-system calls that throw an Orvane::Exception instead of returning a
// failure. Each keeps the caller's errno when it succeeds and returns what
// the system call returns; a failure throws with `error` set to its errno
// and the path (or handle) it concerned.
//
//   Orvane::UniqueFd fd = Orvane::Autodie::open(">", path, 0600);
//   Orvane::Autodie::print(fd.get(), "text\n", path);
//   Orvane::Autodie::rename(tmp, path);     // IO::RenameError {oldpath, newpath, error}
//
// Pipes never go through a shell: a command is an argument vector whose
// first element is an absolute program path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/UniqueFd.hpp"
#include "process/Child.hpp"

namespace Orvane::Autodie {

// Makes the named operations available. Every operation here is compiled
// in, so this only checks the names: an unknown one throws ModuleLoadError.
// errno is kept.
void import(const std::vector<std::string>& names);

// Closes `fd` (the descriptor is gone afterwards either way). Failure:
// IO::FileCloseError {path, error}. Never retried.
void close(UniqueFd& fd, std::string_view path = {});

// True when `path` exists, false for ENOENT; any other stat failure throws
// IO::StatError {path, error}. exists_nofollow uses lstat.
bool exists(const std::string& path);
bool exists_nofollow(const std::string& path);

// fcntl(fd, cmd, arg). Failure: SystemCall {name "fcntl", error}.
int fcntl(int fd, int cmd, long arg = 0);

// Opens `path` with a mode of "<", ">", ">>", "+<", "+>" or "+>>" (read,
// write, append, and their read-write forms; a ":layer" suffix is ignored).
// Always close-on-exec. Failure: IO::FileOpenError {mode, path, error,
// immutable, append_only}; a missing mode: MissingParameter; an unknown one
// InvalidParameter.
UniqueFd open(std::string_view mode, const std::string& path, mode_t perms = 0666);

// A child process joined to us by a pipe. "-|" reads the child's standard
// output, "|-" writes its standard input. close() closes our end and reaps
// the child, returning its wait status; the destructor does the same.
class Pipe {
public:
    Pipe(UniqueFd fd, Process::Child child) : fd_(std::move(fd)), child_(std::move(child)) {}
    Pipe(Pipe&& other) noexcept;
    Pipe& operator=(Pipe&& other) noexcept;
    ~Pipe();

    int fd() const { return fd_.get(); }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    // Closes our end, waits for the child; its wait status (-1 when there
    // was no child to wait for).
    int close();

private:
    UniqueFd fd_;
    std::optional<Process::Child> child_;
};

// Runs `argv` (argv[0] an absolute path; no shell, no PATH search) through
// the command runner (SafeRun::start: its environment and privilege rules)
// with a pipe to it; the child's other standard streams are ours. Failure:
// IO::ExecError {path: the program, error}; a bad mode or an empty vector:
// InvalidParameter.
Pipe open_pipe(std::string_view mode, const std::vector<std::string>& argv);

// Forks (ForkAsync); the child runs `body` with its standard output (for
// "-|") or input (for "|-") on the pipe, and no other descriptor of the
// pipe open, so a body that reads to the end sees the end once we close
// ours. It ends with _exit(body's result); when the body throws, the error
// is shown on standard error and the status is as ForkAsync::do_in_child
// gives it (the errno, else 127). Failure to pipe or fork: IO::PipeError,
// IO::ForkError {error}.
Pipe open_fork(std::string_view mode, const std::function<int()>& body);

// An in-memory file holding `content`, opened for `mode` (positioned at the
// start, or at the end for appending modes). Failure: a base exception with
// the error.
UniqueFd open_memory(std::string_view mode, std::string_view content);

// Writes all of `data`. Failure: IO::WriteError {path, length (of data),
// error}.
void print(int fd, std::string_view data, std::string_view path = {});

// The target of a symbolic link. Failure (ENOENT too): IO::ReadlinkError
// {path, error}. readlink_if_exists gives nullopt for ENOENT; an empty path
// throws MissingParameter.
std::string readlink(const std::string& path);
std::optional<std::string> readlink_if_exists(const std::string& path);

// Failure: IO::RenameError {oldpath, newpath, error}.
void rename(const std::string& oldpath, const std::string& newpath);

// lseek. Failure: IO::FileSeekError {handle, position, whence, error}.
off_t seek(int fd, off_t position, int whence);

// stat of a path (IO::StatError {path, error}) or of a handle
// (IO::StatError {error}).
struct stat stat(const std::string& path);
struct stat stat(int fd);

// One write of part of `buffer`: from `offset` (negative counts from the
// end) at most `length` bytes. Returns the bytes written. Failure:
// IO::WriteError {length (requested), error}; an offset outside the buffer
// or a negative length: InvalidParameter. The _sigguard form retries on
// EINTR; syswrite treats EINTR as a failure.
ssize_t syswrite_sigguard(int fd, std::string_view buffer, std::optional<long long> length = std::nullopt,
                          long long offset = 0);
ssize_t syswrite(int fd, std::string_view buffer, std::optional<long long> length = std::nullopt,
                 long long offset = 0);

// Failure: IO::FileTruncateError {path?, length, error}.
void truncate(int fd, off_t length);
void truncate(const std::string& path, off_t length);

}  // namespace Orvane::Autodie
