/*
 * Checks Autodie, whose calls wrap open, print, seek, rename, stat, readlink and pipe handling and
 * report failure by throwing an exception that carries the call's arguments and errno. The first
 * tests use plain files in a temporary directory. The later ones start children through open_pipe
 * and open_fork, talk to them over the pipe's descriptor and take the wait status from close().
 * Pipe and in-memory contents are read back through /proc/self/fd, so the read ends only when no
 * process holds the write end. Scenarios that could deadlock run in a forked process under a time
 * limit.
 */
#include "files/Autodie.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "core/Exception.hpp"
#include "process/Child.hpp"
#include "process/ForkAsync.hpp"
#include "FilesTestSupport.hpp"

using namespace Orvane;
using FilesTest::TempDir;

TEST(Autodie, OpenModesReadWriteAppend) {
    TempDir dir;
    const std::string p = dir / "f";
    {
        UniqueFd w = Autodie::open(">", p);
        Autodie::print(w.get(), "one\n", p);
        Autodie::close(w, p);
        // close() empties the UniqueFd as well, so its destructor at the end of the block cannot
        // close the same number again after something else has reused it.
        EXPECT_FALSE(w.valid());
    }
    {
        // A ":raw" suffix is accepted after the mode. Nothing closes this handle explicitly: the
        // destructor does so at the end of the block.
        UniqueFd a = Autodie::open(">>:raw", p);
        Autodie::print(a.get(), "two\n", p);
    }
    EXPECT_EQ(FilesTest::read_plain(p), "one\ntwo\n");
    UniqueFd r = Autodie::open("<", p);
    EXPECT_EQ(::fcntl(r.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // "one\n" takes offsets 0 to 3, so offset 4 is the start of "two". The zeroed buffer supplies
    // the terminator that the string comparison needs after a read of three bytes.
    EXPECT_EQ(Autodie::seek(r.get(), 4, SEEK_SET), 4);
    char buf[8] = {};
    ASSERT_EQ(::read(r.get(), buf, 3), 3);
    EXPECT_STREQ(buf, "two");
    // The descriptor was opened for reading only, so the write itself fails and has to surface as
    // an exception.
    EXPECT_THROW(Autodie::print(r.get(), "x", p), Exception::IO::WriteError);
}

TEST(Autodie, FailuresNameCallPathAndErrno) {
    TempDir dir;
    const std::string missing = dir / "missing";
    // A stale value that no call here produces: the ENOENT expected below must come from the
    // failed open.
    errno = 1234;
    try {
        (void)Autodie::open("<", missing);
        // FAIL() returns from the test instead of throwing, so the catch below cannot swallow it.
        FAIL();
    } catch (const Exception::IO::FileOpenError& e) {
        EXPECT_EQ(e.get("path"), missing);
        EXPECT_EQ(e.get("mode"), "<");
        EXPECT_EQ(e.get("error"), ENOENT);
        EXPECT_NE(e.to_string().find(missing), std::string::npos);
        EXPECT_NE(e.to_string().find("No such file or directory"), std::string::npos);
    }
    try {
        Autodie::rename(missing, dir / "b");
        FAIL();
    } catch (const Exception::IO::RenameError& e) {
        EXPECT_EQ(e.get("oldpath"), missing);
        EXPECT_EQ(e.get("newpath"), dir / "b");
        EXPECT_EQ(e.get("error"), ENOENT);
    }
    try {
        (void)Autodie::stat(missing);
        FAIL();
    } catch (const Exception::IO::StatError& e) {
        EXPECT_EQ(e.get("path"), missing);
        EXPECT_EQ(e.get("error"), ENOENT);
    }
    try {
        (void)Autodie::fcntl(-1, F_GETFL);
        FAIL();
    } catch (const Exception::SystemCall& e) {
        EXPECT_EQ(e.get("name"), "fcntl");
        EXPECT_EQ(e.get("error"), EBADF);
    }
    try {
        (void)Autodie::seek(-1, 5, SEEK_SET);
        FAIL();
    } catch (const Exception::IO::FileSeekError& e) {
        // The position and whence are those asked for, reported even though the descriptor was
        // never valid.
        EXPECT_EQ(e.get("position"), 5);
        EXPECT_EQ(e.get("whence"), SEEK_SET);
        EXPECT_EQ(e.get("error"), EBADF);
    }
    EXPECT_THROW(Autodie::truncate(missing, 0), Exception::IO::FileTruncateError);
    // The path is missing too, yet neither mode ends in a FileOpenError: an empty or unknown mode
    // is refused as a parameter error.
    EXPECT_THROW((void)Autodie::open("", missing), Exception::MissingParameter);
    EXPECT_THROW((void)Autodie::open("<<", missing), Exception::InvalidParameter);
    // One unknown name fails the whole list, although "open" is a valid one.
    EXPECT_THROW(Autodie::import({"open", "no_such_call"}), Exception::ModuleLoadError);
}

TEST(Autodie, SuccessKeepsCallersErrno) {
    TempDir dir;
    FilesTest::write_plain(dir / "f", "x");
    // Set after the file is written, because that may change errno too. The value has to survive
    // all the calls below, including the lookups of "nope", for which the system reports ENOENT
    // although the answer is an ordinary one.
    errno = EAGAIN;
    EXPECT_TRUE(Autodie::exists(dir / "f"));
    EXPECT_FALSE(Autodie::exists(dir / "nope"));
    EXPECT_EQ(Autodie::readlink_if_exists(dir / "nope"), std::nullopt);
    Autodie::import({"open", "rename"});
    UniqueFd fd = Autodie::open("<", dir / "f");
    EXPECT_EQ(errno, EAGAIN);
}

TEST(Autodie, ExistsAndReadlinkOnLinks) {
    TempDir dir;
    ::symlink("nowhere", (dir / "dangling").c_str());
    // The link is there but its target is not: exists() follows the link, exists_nofollow() looks
    // at the link itself.
    EXPECT_FALSE(Autodie::exists(dir / "dangling"));
    EXPECT_TRUE(Autodie::exists_nofollow(dir / "dangling"));
    EXPECT_EQ(Autodie::readlink(dir / "dangling"), "nowhere");
    EXPECT_EQ(Autodie::readlink_if_exists(dir / "dangling"), "nowhere");
    try {
        (void)Autodie::readlink(dir / "gone");
        FAIL();
    } catch (const Exception::IO::ReadlinkError& e) {
        EXPECT_EQ(e.get("error"), ENOENT);
        EXPECT_EQ(e.get("path"), dir / "gone");
    }
    FilesTest::write_plain(dir / "plain", "x");
    try {
        (void)Autodie::readlink_if_exists(dir / "plain");
        FAIL();
    } catch (const Exception::IO::ReadlinkError& e) {
        // Only a missing path becomes an empty result. A regular file is there but is no link, so
        // EINVAL still throws.
        EXPECT_EQ(e.get("error"), EINVAL);
    }
    // readlink(2) cuts a target that is too long for its buffer without an error, so a long one
    // must be shown to come back whole.
    std::string longer(1000, 'x');
    ::symlink(longer.c_str(), (dir / "long").c_str());
    EXPECT_EQ(Autodie::readlink(dir / "long"), longer);
}

TEST(Autodie, SyswriteRangesFollowOffsetAndLength) {
    // No length means everything from the offset on, and a negative offset counts from the end. In
    // "abcdef", offset -2 starts at index 4 and gives "ef"; length 1 at offset -3 gives "d";
    // length 100 is cut to the six characters there are.
    struct Case {
        std::optional<long long> length;
        long long offset;
        std::string written;
    };
    const Case cases[] = {
        {std::nullopt, 0, "abcdef"}, {3, 0, "abc"}, {std::nullopt, 2, "cdef"}, {2, 2, "cd"},
        {std::nullopt, -2, "ef"},    {1, -3, "d"},  {100, 0, "abcdef"},      {0, 0, ""},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        UniqueFd r(fds[0]), w(fds[1]);
        ssize_t n = Autodie::syswrite(w.get(), "abcdef", c.length, c.offset);
        EXPECT_EQ(n, static_cast<ssize_t>(c.written.size()));
        // Without this the read below would wait forever for the end of the input. The bytes
        // written stay in the pipe because r is still open.
        w.reset();
        EXPECT_EQ(FilesTest::read_plain("/proc/self/fd/" + std::to_string(r.get())), c.written);
    }
    // "abc" has three characters: offset 4 lies behind its end and -4 before its start.
    EXPECT_THROW(Autodie::syswrite(1, "abc", std::nullopt, 4), Exception::InvalidParameter);
    EXPECT_THROW(Autodie::syswrite(1, "abc", std::nullopt, -4), Exception::InvalidParameter);
    EXPECT_THROW(Autodie::syswrite(1, "abc", -1, 0), Exception::InvalidParameter);
    try {
        Autodie::syswrite_sigguard(-1, "abcdef", 4, 1);
        FAIL();
    } catch (const Exception::IO::WriteError& e) {
        EXPECT_EQ(e.get("error"), EBADF);
        // The length reported is the one requested, not the five characters left after offset 1.
        EXPECT_EQ(e.get("length"), 4);
    }
}

TEST(Autodie, PipesRunArgumentVectorsWithoutShell) {
    TempDir dir;
    {
        // A shell would expand this; an argument vector passes it as it is.
        Autodie::Pipe p = Autodie::open_pipe("-|", {"/bin/echo", "$(id)", ";", "*"});
        std::string out = FilesTest::read_plain("/proc/self/fd/" + std::to_string(p.fd()));
        EXPECT_EQ(out, "$(id) ; *\n");
        int status = p.close();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    {
        const std::string out = dir / "copied";
        Autodie::Pipe p = Autodie::open_pipe("|-", {"/usr/bin/tee", out});
        Autodie::print(p.fd(), "through stdin\n");
        // tee copies until its input ends, so close() has to shut the write end before it waits.
        // Once it returns, tee has exited and the copy is complete.
        int status = p.close();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(FilesTest::read_plain(out), "through stdin\n");
    }
    {
        // The body runs in the child with its standard output on the pipe, and its return value
        // becomes the exit status.
        Autodie::Pipe p = Autodie::open_fork("-|", [] {
            (void)!::write(STDOUT_FILENO, "from child", 10);
            return 7;
        });
        EXPECT_EQ(FilesTest::read_plain("/proc/self/fd/" + std::to_string(p.fd())), "from child");
        int status = p.close();
        EXPECT_EQ(WEXITSTATUS(status), 7);
    }
    try {
        // A program that cannot be executed is reported here, by open_pipe itself, and not left to
        // the status from close().
        Autodie::open_pipe("-|", {"/nonexistent/program"});
        FAIL();
    } catch (const Exception::IO::ExecError& e) {
        EXPECT_EQ(e.get("path"), "/nonexistent/program");
        EXPECT_EQ(e.get("error"), ENOENT);
    }
    EXPECT_THROW(Autodie::open_pipe("-|", {"echo", "relative names are not searched"}), Exception::InvalidParameter);
    EXPECT_THROW(Autodie::open_pipe("<", {"/bin/true"}), Exception::InvalidParameter);
}

namespace {

// Runs `scenario` in a forked process group and gives its exit status, or
// -1 when it had not ended after `limit` (the whole group, children of the
// scenario included, is then killed): a deadlock fails the test instead of
// hanging it.
int exit_status_within(std::chrono::seconds limit, const std::function<int()>& scenario) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // Stays 100 when the scenario throws, which sets that case apart from the results the
        // scenarios return.
        int code = 100;
        try {
            code = scenario();
        } catch (...) {
        }
        ::_exit(code);
    }
    Process::Child child(pid);
    auto status = child.wait_for(limit);
    // No status means the limit has passed. The negative pid addresses the group the child opened
    // with setpgid, which takes in the processes it forked itself.
    if (!status) {
        ::kill(-pid, SIGKILL);
        child.terminate(std::chrono::seconds(1));
        return -1;
    }
    // Death by a signal is mapped as shells do it: SIGKILL, number 9, gives 137.
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

}  // namespace

TEST(Autodie, AForkedReaderSeesTheEndOfItsInputWhenThePipeIsClosed) {
    int result = exit_status_within(std::chrono::seconds(30), [] {
        // The body counts what it read to the end; its status says how much.
        Autodie::Pipe p = Autodie::open_fork("|-", [] {
            char b[256];
            int total = 0;
            // The loop ends only when every copy of the write end is closed. A copy inherited over
            // the fork and left open in this child would keep it waiting for itself, and the
            // parent's close() with it.
            for (ssize_t n; (n = ::read(STDIN_FILENO, b, sizeof b)) > 0;) total += static_cast<int>(n);
            return total;
        });
        Autodie::print(p.fd(), "one\n");
        int status = p.close();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
    });
    EXPECT_EQ(result, 4) << "-1: close() never returned, the child never saw the end of its input";
}

TEST(Autodie, AForkedWriterThatClosesItsOutputEndsTheParentsRead) {
    // The body closes its output and then waits for its input (the parent's
    // end): the parent's read must end at once, not when the child exits.
    int result = exit_status_within(std::chrono::seconds(30), [] {
        // Created before the fork, so both processes hold both ends and each has to drop the one
        // it does not use.
        Process::Pipe hold = Process::Pipe::create();
        Autodie::Pipe p = Autodie::open_fork("-|", [&] {
            (void)!::write(STDOUT_FILENO, "done", 4);
            ::close(STDOUT_FILENO);
            // With its own copy of the write end open, the child would never see the end of this
            // pipe. After the parent's reset the read returns 0, which becomes the exit status.
            hold.write.reset();
            char c;
            return static_cast<int>(::read(hold.read.get(), &c, 1));
        });
        hold.read.reset();
        std::string got = FilesTest::read_plain("/proc/self/fd/" + std::to_string(p.fd()));
        hold.write.reset();  // lets the child end
        int status = p.close();
        return got == "done" && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    });
    EXPECT_EQ(result, 0) << "-1: the read never ended while the child lived";
}

TEST(Autodie, AForkedBodyThatThrowsEndsTheChildWithAFailureStatus) {
    Autodie::Pipe p = Autodie::open_fork("-|", []() -> int {
        // With errno at zero, the status expected is the default error code.
        errno = 0;
        throw std::runtime_error("the body failed");
    });
    int status = p.close();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ForkAsync::DEFAULT_ERROR_CODE);
}

TEST(Autodie, PipedProgramsGetTheRunnersCleanedEnvironmentAndNoStrayDescriptors) {
    // A descriptor the caller left inheritable and a variable of the
    // caller's own must not reach the program.
    int stray = ::open("/dev/null", O_RDONLY);
    // Numbers below 3 are the standard streams, which a program has open anyway, so they would
    // prove nothing.
    ASSERT_GE(stray, 3);
    ::setenv("ORVANE_AUTODIE_PRIVATE", "leaked", 1);
    auto output_of = [](const std::vector<std::string>& argv) {
        Autodie::Pipe p = Autodie::open_pipe("-|", argv);
        std::string out = FilesTest::read_plain("/proc/self/fd/" + std::to_string(p.fd()));
        p.close();
        return out;
    };
    std::string env = output_of({"/usr/bin/env"});
    // /proc/self is the readlink process here, not the test. It prints nothing when the link does
    // not exist, so empty output means that this number is closed in the program.
    std::string fd = output_of({"/usr/bin/readlink", "/proc/self/fd/" + std::to_string(stray)});
    ::unsetenv("ORVANE_AUTODIE_PRIVATE");
    ::close(stray);
    EXPECT_EQ(env.find("ORVANE_AUTODIE_PRIVATE"), std::string::npos) << env;
    // The environment is cleaned, not emptied.
    EXPECT_NE(env.find("HOME="), std::string::npos) << env;
    EXPECT_EQ(fd, "") << "the program saw the caller's descriptor " << stray;
}

TEST(Autodie, MemoryFilesHoldContentAndAreCloseOnExec) {
    UniqueFd r = Autodie::open_memory("<", "in memory");
    EXPECT_EQ(::fcntl(r.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(FilesTest::read_plain("/proc/self/fd/" + std::to_string(r.get())), "in memory");
    EXPECT_EQ(::write(r.get(), "x", 1), -1) << "a read-only in-memory file took a write";
    UniqueFd w = Autodie::open_memory(">", "dropped");
    Autodie::print(w.get(), "fresh");
    // Opening the /proc path gives a new file position at 0, so the position left behind by the
    // write does not matter. The initial "dropped" is gone because ">" truncates.
    EXPECT_EQ(FilesTest::read_plain("/proc/self/fd/" + std::to_string(w.get())), "fresh");
}
