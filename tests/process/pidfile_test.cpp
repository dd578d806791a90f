/*
 * Checks pid files, run locks, the kill ladder and the process listing of Tiny against real
 * processes, since liveness, signals and reaping can only be seen on those. Waiter and spawn_sleep
 * supply live pids, a forked child that exits at once supplies a dead one, and race lets a crowd
 * of children try for the same file. A test typically puts a pid into a file, may age the file
 * through its timestamps, calls Tiny, and then compares the answer with the file's content and the
 * process's wait status. Tests that need files use a TempDir of their own, so counting its entries
 * shows whether a helper file was left behind.
 */
#include "process/PIDTiny.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/SafeRun.hpp"
#include "../files/FilesTestSupport.hpp"
#include "../support/Child.hpp"

using Orvane::Unix::PID::Tiny;

extern char** environ;

namespace {

// A real /bin/sleep, started without a shell.
pid_t spawn_sleep() {
    const char* argv[] = {"/bin/sleep", "30", nullptr};
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno; every failure becomes -1 here,
    // which the caller's check for a pid above 0 catches.
    if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    return pid;
}

// A forked child that waits until its pipe closes (or it is signalled).
struct Waiter {
    pid_t pid = -1;
    // At -1 there is nothing to let go, and the destructor neither closes nor waits. A test whose
    // child was already reaped elsewhere sets it to -1 itself.
    int release = -1;  // close to let the child go
    explicit Waiter(const std::function<void()>& before = {}) {
        int p[2];
        // Close-on-exec keeps programs executed later from inheriting the write end; a copy held
        // there would keep the child waiting after finish() has closed this one.
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(p[1]);
            // Runs in the child before it waits. The parent gets no sign that it is done, so a
            // test that depends on its effect has to allow some time.
            if (before) before();
            char c;
            while (::read(p[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(p[0]);
        // The child has closed its copy of the write end, so closing this one gives its read the
        // end of file.
        release = p[1];
    }
    // Lets the child go, then reaps it; waiting before the close would block for ever on a child
    // that still reads. The result is the raw wait status: 0 for a child that left by itself,
    // SIGTERM for one ended by that signal.
    int finish() {
        if (release >= 0) ::close(release);
        release = -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
    ~Waiter() {
        if (release >= 0) finish();
    }
};

// Drops the output and gives the raw wait status, so a caller that expects a non-zero exit code
// has to decode it with WEXITSTATUS.
int run_status(const std::vector<std::string>& cmd) {
    Orvane::SafeRun::Simple::saferunallerrors(cmd);
    return Orvane::SafeRun::last_child_status();
}

// Moves both timestamps of the file into the past, so a lock can be hours old without waiting:
// 100000 seconds are almost 28 hours.
void age_file(const std::string& path, double seconds) {
    struct timespec t = {static_cast<time_t>(std::time(nullptr) - static_cast<time_t>(seconds)), 0};
    struct timespec times[2] = {t, t};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

bool still_our_unsignalled_child(pid_t pid) {
    int status = 0;
    // With WNOHANG, 0 means the child exists and has not ended; a sleep ended by a signal would
    // give its pid instead. This works for children of the calling process only, and reaps nothing
    // while the answer is true.
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Forks `n` children that start together; each runs `decide`, reports its
// verdict and stays alive until every child has decided (so that a winner
// cannot die and leave a stale file to a slow loser). The verdicts, and the
// children's pids in `pids`.
std::string race(int n, const std::function<char()>& decide, std::vector<pid_t>& pids) {
    // Closing the parent's write end of `go` starts all children at once, and closing that of
    // `done` lets them all exit; `report` carries the verdicts back.
    int go[2], done[2], report[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return "";
    for (int i = 0; i < n; ++i) {
        pid_t pid = ::fork();
        // A child has to drop its copies of the write ends of `go` and `done`; otherwise it would
        // hold both pipes open itself and the end of file it waits for would never come.
        if (pid == 0) {
            ::close(go[1]);
            ::close(done[1]);
            ::close(report[0]);
            char c;
            (void)!::read(go[0], &c, 1);
            char verdict = decide();
            (void)!::write(report[1], &verdict, 1);
            (void)!::read(done[0], &c, 1);
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(done[0]);
    ::close(report[1]);
    ::close(go[1]);
    // The loop counts to n rather than waiting for end of file, because children that have
    // reported keep `report` open while they block on `done`. That pipe may therefore be closed
    // only after the loop, and the children reaped only after that.
    std::string verdicts;
    char c;
    while (verdicts.size() < static_cast<size_t>(n) && ::read(report[0], &c, 1) == 1) verdicts += c;
    ::close(report[0]);
    ::close(done[1]);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    return verdicts;
}

}  // namespace

TEST(PidFile, TheFileIsTheBarePidAndOtherToolsAcceptIt) {
    FilesTest::TempDir dir;
    const std::string file = dir / "tool.pid";
    Tiny t;
    Waiter daemon;
    // The result is an optional, so it is compared with true; a plain truth test would also accept
    // an optional that holds false.
    ASSERT_EQ(t.pid_file_no_cleanup(file, daemon.pid), true);
    // The exact comparison also shows that no line feed follows the number.
    EXPECT_EQ(FilesTest::read_plain(file), std::to_string(daemon.pid));
    EXPECT_EQ(FilesTest::mode_of(file), 0644u);
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 1u);  // no temporary file left

    EXPECT_EQ(run_status({"/sbin/start-stop-daemon", "--status", "--pidfile", file}), 0);
    EXPECT_EQ(Orvane::SafeRun::Simple::saferunnoerror({"/usr/bin/pgrep", "-F", file}).value_or(""),
              std::to_string(daemon.pid) + "\n");
    // The answer is the pid that was found, and it tests as false once the process is gone.
    EXPECT_EQ(t.is_pidfile_running(file), daemon.pid);

    // finish() also reaps the child; as a zombie it would still have an entry in the process
    // table.
    daemon.finish();
    // The tool answers 1 for a dead process whose pid file is still there, so this differs from a
    // missing file.
    EXPECT_EQ(WEXITSTATUS(run_status({"/sbin/start-stop-daemon", "--status", "--pidfile", file})), 1);
    EXPECT_FALSE(t.is_pidfile_running(file));
}

TEST(PidFile, OwnAndStaleAndLiveFiles) {
    FilesTest::TempDir dir;
    const std::string file = dir / "tool.pid";
    Tiny t;
    // our own file again for ourselves: success; for another pid: refused
    ASSERT_EQ(t.pid_file_no_cleanup(file), true);
    EXPECT_EQ(t.pid_file_no_cleanup(file), true);
    // A refusal because of a live holder is nullopt, not false; the same holds for the other
    // process further down.
    EXPECT_EQ(t.pid_file_no_cleanup(file, 12345), std::nullopt);

    // a file of a dead process is replaced at once
    pid_t dead = ::fork();
    // _exit skips the exit handlers and buffers inherited from the test process, which must run
    // only once, in the parent.
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    FilesTest::write_plain(file, std::to_string(dead));
    // With a single pass there is no second attempt, so the stale file has to be recognised and
    // replaced in the first one.
    EXPECT_EQ(t.pid_file_no_cleanup(file, std::nullopt, {.passes = 1}), true);
    EXPECT_EQ(FilesTest::read_plain(file), std::to_string(::getpid()));

    // a live process's file is left alone
    Waiter other;
    FilesTest::write_plain(file, std::to_string(other.pid));
    EXPECT_EQ(t.pid_file_no_cleanup(file), std::nullopt);
    EXPECT_EQ(FilesTest::read_plain(file), std::to_string(other.pid));
}

TEST(PidFile, ReadingPidsFromFiles) {
    FilesTest::TempDir dir;
    Tiny t;
    // The sign is dropped and the first line decides, so "-42\n7\n" gives 42. Content without a
    // usable number gives 0, and so does 99999999999, which lies above the 2147483647 a 32-bit pid
    // can hold.
    const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
        {"", 0}, {"0", 0}, {"42", 42}, {"-42\n7\n", 42}, {"  42 junk", 42}, {"junk", 0}, {"99999999999", 0},
    };
    for (const auto& [content, want] : cases) {
        FilesTest::write_plain(dir / "f", content);
        EXPECT_EQ(t.get_pid_from_pidfile(dir / "f"), want) << content;
    }
    // A missing file reads as 0, like an empty one; nullopt is kept for a path that exists but
    // cannot be read.
    EXPECT_EQ(t.get_pid_from_pidfile(dir / "missing"), 0);
    EXPECT_EQ(t.get_pid_from_pidfile(dir.path()), std::nullopt);  // a directory cannot be read as one
}

TEST(PidFile, SixteenStartersRacingOverAStaleFileGiveExactlyOneWinner) {
    for (int round = 0; round < 5; ++round) {
        FilesTest::TempDir dir;
        const std::string file = dir / "race.pid";
        pid_t dead = ::fork();
        if (dead == 0) ::_exit(0);
        ::waitpid(dead, nullptr, 0);
        // All sixteen find the same stale file. A starter that acted late on its judgement would
        // replace the winner's fresh file, and a second W would be counted.
        FilesTest::write_plain(file, std::to_string(dead));

        std::vector<pid_t> kids;
        std::string verdicts = race(16, [&] {
            auto r = Tiny().pid_file_no_cleanup(file, std::nullopt, {.passes = 1});
            // W is true, L is false and N is nullopt. The test counts the W and leaves open which
            // of the other two a loser gets.
            return r == true ? 'W' : r == false ? 'L' : 'N';
        }, kids);
        EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), 'W'), 1) << "round " << round << ": " << verdicts;
        // The name has to be that of a racing child, which rules out the dead pid the file began
        // with.
        const std::string holder = FilesTest::read_plain(file);
        EXPECT_TRUE(std::any_of(kids.begin(), kids.end(), [&](pid_t p) { return std::to_string(p) == holder; }))
            << holder;
        EXPECT_EQ(FilesTest::count_entries(dir.path()), 1u);
    }
}

TEST(RunLock, SixteenProcessesRacingForOneRunLockGiveExactlyOneWinner) {
    FilesTest::TempDir dir;
    const std::string file = dir / "run.lock";
    std::vector<pid_t> kids;
    std::string verdicts = race(16, [&] {
        auto r = Tiny::get_run_lock(file);
        return r == true ? 'W' : r == false ? 'L' : 'N';
    }, kids);
    EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), 'W'), 1) << verdicts;
    // There is no file at the start of this race, and a loser's answer is fixed: 1 W and 15 L
    // account for all 16, so no child may end with nullopt.
    EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), 'L'), 15) << verdicts;
    // the file names one of them, and nothing else was left beside it
    const std::string holder = FilesTest::read_plain(file);
    EXPECT_TRUE(std::any_of(kids.begin(), kids.end(), [&](pid_t p) { return std::to_string(p) == holder; })) << holder;
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 1u);
}

// The file names a running /bin/sleep that is no holder of this lock; it is
// old enough that a real holder would be ended.
TEST(RunLock, APidReusedByAnotherProgramIsNeverSignalled) {
    // Two ways to recognise a holder: by a pattern, or without one by the executable. The sleep
    // fits neither.
    const std::vector<std::optional<std::string>> patterns = {R"(\A/usr/local/orvane/bin/mytool\b)", std::nullopt};
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern.value_or("(same executable)"));
        FilesTest::TempDir dir;
        const std::string file = dir / "run.lock";
        pid_t sleeper = spawn_sleep();
        ASSERT_GT(sleeper, 0);
        FilesTest::write_plain(file, std::to_string(sleeper));
        age_file(file, 100000);
        // The exit code is 0 only if the lock was taken although the process named in the file is
        // alive.
        auto r = OrvaneTest::run_child([&] { return Tiny::get_run_lock(file, 900, 72000, pattern) == true ? 0 : 1; });
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        // This has to come before the cleanup's SIGKILL, which would make the sleep look signalled
        // in any case.
        EXPECT_TRUE(still_our_unsignalled_child(sleeper)) << "the sleep was signalled";
        ::kill(sleeper, SIGKILL);
        ::waitpid(sleeper, nullptr, 0);
    }
}

TEST(RunLock, AnOldHolderIsEndedAYoungOneIsKeptAndAStaleFileIsTakenOver) {
    FilesTest::TempDir dir;
    const std::string file = dir / "run.lock";
    Tiny t;
    // young holder (10 minutes): refused
    Waiter young;
    ASSERT_EQ(t.pid_file_no_cleanup(file, young.pid), true);
    age_file(file, 600);
    EXPECT_EQ(Tiny::get_run_lock(file), false);
    EXPECT_EQ(FilesTest::read_plain(file), std::to_string(young.pid));
    young.finish();

    // the holder is now dead: taken over
    EXPECT_EQ(Tiny::get_run_lock(file), true);
    EXPECT_EQ(FilesTest::read_plain(file), std::to_string(::getpid()));
    ::unlink(file.c_str());

    // an old holder of the same program: ended with SIGTERM, lock taken
    Waiter old;
    // The waiter is a fork of this test and so runs the same executable, which makes it count as a
    // holder although no pattern is given.
    ASSERT_EQ(t.pid_file_no_cleanup(file, old.pid), true);
    age_file(file, 100000);
    auto r = Tiny::get_run_lock(file, 900, 72000);
    // Had get_run_lock reaped the child itself, this wait would fail and the status would stay 0
    // instead of showing the signal.
    int status = old.finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(r, true);
    ::unlink(file.c_str());
}

TEST(PidFile, TheOwnFileGoesWhenTheProcessExitsButNotWhenAnotherOneNamesIt) {
    FilesTest::TempDir dir;
    const std::string mine = dir / "mine.pid", other = dir / "other.pid";
    auto r = OrvaneTest::run_child([&]() -> int {
        Tiny t;
        if (t.pid_file(mine) != true || t.pid_file(other) != true) return 1;
        FilesTest::write_plain(other, "1");  // taken over by someone else
        // std::exit runs the exit handlers but does not destroy the local `t`, so the removal has
        // to hang on the end of the process and not on the object's destructor.
        std::exit(0);
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(FilesTest::read_plain(mine), "<missing>");
    EXPECT_EQ(FilesTest::read_plain(other), "1");
}

TEST(Kill, TheLadderEndsProcessesAndReapsZombieChildren) {
    Tiny t;
    EXPECT_FALSE(t.kill(5));  // below the minimum pid
    EXPECT_EQ(Tiny({.minimum_pid = 3}).minimum_pid(), 3);
    // A negative minimum is not taken over but replaced by 11, while 3 is accepted as given. The
    // pid 5 refused above lies below that 11.
    EXPECT_EQ(Tiny({.minimum_pid = -3}).minimum_pid(), 11);

    // a child that is already a zombie
    pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    // A pidfd becomes readable when its process ends, without reaping it. The poll can thus wait
    // for the zombie state, where a waitpid would already remove the zombie.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, zombie, 0));
    ASSERT_GE(pidfd, 0);
    struct pollfd p = {pidfd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ::close(pidfd);
    EXPECT_TRUE(t.kill(zombie, 1));
    errno = 0;
    // -1 with ECHILD says that this process has no such child any more, so kill must have
    // collected it.
    EXPECT_EQ(::waitpid(zombie, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the zombie was not reaped";

    // a child that ignores 15, 2 and 1 falls to 9
    Waiter stubborn([] {
        ::signal(SIGTERM, SIG_IGN);
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
    });
    ::usleep(100000);
    // The pause before this call lets the child install its three ignores; without it SIGTERM
    // could end the child and the step down to SIGKILL would go untested.
    EXPECT_TRUE(t.kill(stubborn.pid, 0.3));
    EXPECT_EQ(::waitpid(stubborn.pid, nullptr, WNOHANG), -1);  // reaped by kill
    // Keeps the destructor from waiting for a pid that has already been reaped.
    stubborn.release = -1;
    // A process that is already gone counts as success, since the wanted state is reached.
    EXPECT_TRUE(t.kill(stubborn.pid));  // no longer running
}

TEST(PidInfo, TheListingToolsColumnsMapToTheProcessValues) {
    Tiny t;
    EXPECT_EQ(t.ps_path(), "/bin/");
    // A directory that does not exist falls back to "/bin/", and an accepted one gets its trailing
    // slash added.
    EXPECT_EQ(Tiny({.ps_path = "/nonexistent"}).ps_path(), "/bin/");
    EXPECT_EQ(Tiny({.ps_path = "/usr/bin"}).ps_path(), "/usr/bin/");
    auto info = t.pid_info_hash(::getpid());
    EXPECT_EQ(info["PID"], std::to_string(::getpid()));
    // Holds only when the tests run as root.
    EXPECT_EQ(info["USER"], "root");
    EXPECT_NE(info["COMMAND"].find("process_pidfile_test"), std::string::npos) << info["COMMAND"];
    // Linux caps pids at 4194304, so this one can never exist.
    EXPECT_TRUE(t.pid_info_hash(999999999).empty());
}

TEST(PidFile, AsAnUnprivilegedUserLivenessComesFromTheProcessFileSystem) {
    FilesTest::TempDir dir;
    // The directory goes to uid 65534, because the unprivileged child has to create the pid file
    // in it.
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    const std::string file = dir / "nobody.pid";
    Waiter roots;  // a root process nobody may not signal
    auto r = OrvaneTest::run_child_as_nobody([&] {
        Tiny t;
        // A signal from this user to a root process fails with EPERM, which says nothing about its
        // death. The separate exit codes 10 to 12 tell which step went wrong.
        if (!t.is_pid_running(roots.pid)) return 10;
        if (t.pid_file_no_cleanup(file, roots.pid) != true) return 11;
        if (t.pid_file_no_cleanup(file) != std::nullopt) return 12;  // a live process holds it
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(FilesTest::read_plain(file), std::to_string(roots.pid));
}
