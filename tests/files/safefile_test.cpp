// The dot-lock protocol against real files and processes: lock names, wait
// times, stale and planted lock files, live holders, foreign flock holders,
// permanent errors, and the unprivileged user.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "FilesTestSupport.hpp"
#include "LockTestSupport.hpp"
#include "../support/Strace.hpp"
#include "core/Exception.hpp"
#include "files/lock/LockSupport.hpp"
#include "files/lock/SafeFile.hpp"
#include "files/lock/SafeFileLocker.hpp"
#include "util/Hash.hpp"

using namespace Orvane;
using LockTest::now;
using LockTest::read_file;
using LockTest::TempDir;
using LockTest::write_file;

namespace {

// Every wait of the protocol shortened: a check every 20 ms, a held lock
// waited for one second, the flock on the opened file for one second.
SafeFile::Settings fast_settings() {
    SafeFile::Settings s;
    s.MAX_FLOCK_WAIT = 1;
    s.TIME_BETWEEN_FLOCK_CHECKS = 0.01;
    s.TIME_BETWEEN_DOTLOCK_CHECKS = 0.02;
    s.LOCK_WAIT_TIME = 1;
    return s;
}

class SafeFileTest : public ::testing::Test {
protected:
    TempDir tmp;
    LockTest::Root root{tmp.path()};
    SafeFile::ScopedSettings fast{fast_settings()};
    std::string file = tmp / "data";
    std::string lock_file = tmp / "data.lock";
};

// The class of the error `fn` throws, without the common prefix.
std::string error_class(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Exception& e) {
        std::string name = e.class_name();
        const std::string prefix = "Orvane::Exception::";
        return name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
    }
    return "<none>";
}

}  // namespace

TEST(SafeFileNames, LockPathsAndLongNames) {
    const std::string long_dir = "/" + std::string(290, 'd');
    const std::string base230(230, 'b');
    struct Case {
        std::string path;
        std::optional<std::string> lock;
    } cases[] = {
        {"/var/x/state", "/var/x/state.lock"},
        {"<>/var/x/state", "/var/x/state.lock"},
        {"relative", "relative.lock"},
        // A long path with a short base name stays as it is.
        {long_dir + "/short", long_dir + "/short.lock"},
        // A base name over the limit becomes its hash, in the same directory.
        {"/var/x/" + base230, "/var/x/" + std::to_string(Hash::get_fastest_hash(base230 + ".lock")) + ".lock"},
        {"", std::nullopt},
        {"/var/x/a\nb", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SafeFile::lock_path_for(c.path), c.lock) << c.path;
}

TEST(SafeFileNames, WaitTimeFollowsTheGuardedFileSize) {
    TempDir tmp;
    SafeFile::ScopedSettings defaults{SafeFile::Settings{}};
    struct Case {
        off_t size;
        double wait;
    } cases[] = {{0, 196}, {1500000, 196}, {2000000, 200}, {5000000, 400}};
    for (const auto& c : cases) {
        std::string f = tmp / ("f" + std::to_string(c.size));
        write_file(f, "");
        ASSERT_EQ(::truncate(f.c_str(), c.size), 0);
        EXPECT_EQ(SafeFile::lock_wait_time(f), c.wait) << c.size;
    }
    EXPECT_EQ(SafeFile::lock_wait_time(tmp / "missing"), 196);
    SafeFile::settings().LOCK_WAIT_TIME = 3;
    EXPECT_EQ(SafeFile::lock_wait_time(tmp / "f5000000"), 3);
}

TEST_F(SafeFileTest, LongBaseNamesLockOpenAndReleaseWithoutNameErrors) {
    // 250 characters: the lock name and the temporary name would both pass
    // the system's 255-character limit unhashed.
    std::string name = tmp / std::string(250, 'n');
    write_file(name, "1");
    SafeFile::Handle fh;
    auto lock = SafeFile::safeopen(fh, "+<", name);
    ASSERT_TRUE(lock);
    EXPECT_LT(std::filesystem::path(lock->get_path()).filename().string().size(), 64u);
    EXPECT_TRUE(SafeFile::safeclose(fh, *lock));
    EXPECT_EQ(LockTest::list_dir(tmp.path()), (std::set<std::string>{"proc", std::string(250, 'n')}));
}

TEST_F(SafeFileTest, LockFileNamesItsHolderAndGoesAwayOnUnlock) {
    auto lock = SafeFile::safelock(file);
    ASSERT_TRUE(lock);
    std::string text = read_file(lock_file);
    EXPECT_EQ(text.substr(0, text.find('\n')), std::to_string(::getpid()));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    struct stat st;
    ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(SafeFile::is_locked(file));
    EXPECT_TRUE(SafeFile::safeunlock(*lock));
    EXPECT_FALSE(SafeFile::is_locked(file));
    EXPECT_EQ(LockTest::list_dir(tmp.path()), std::set<std::string>{"proc"});
}

TEST_F(SafeFileTest, SecondLockOfTheSameProcessIsRefusedAtOnce) {
    SafeFile::settings().LOCK_WAIT_TIME = 30;
    auto lock = SafeFile::safelock(file);
    ASSERT_TRUE(lock);
    double t = now();
    EXPECT_FALSE(SafeFile::safelock(file));
    SafeFile::Handle fh;
    EXPECT_FALSE(SafeFile::safeopen(fh, "<", file));
    EXPECT_LT(now() - t, 5);  // no wait for ourselves
    EXPECT_TRUE(LockTest::wait_for_file(lock_file, 0));  // still ours
    EXPECT_TRUE(SafeFile::safeunlock(*lock));
}

// Lock files whose flock nobody holds: taken over on the next check, long
// before the wait time, whatever pid they name.
TEST_F(SafeFileTest, StaleLockFilesAreTakenOver) {
    SafeFile::settings().LOCK_WAIT_TIME = 30;
    // A live process that never took the lock: its pid was reused after the
    // holder was killed.
    LockTest::Holder unrelated([] {});
    ASSERT_TRUE(unrelated.ready());
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"dead holder", std::to_string(LockTest::dead_pid()) + "\nold\n"},
        {"live unrelated pid", std::to_string(unrelated.pid()) + "\nvanterd\n"},
        {"pid 0", "0\nold\n"},
        {"pid above the system maximum", "99999999\nold\n"},
        // Our pid, left by an earlier boot: we do not hold it.
        {"our pid, not our lock", std::to_string(::getpid()) + "\nold\n"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        write_file(lock_file, c.content);
        double t = now();
        auto lock = SafeFile::safelock(file);
        ASSERT_TRUE(lock) << c.what;
        EXPECT_LT(now() - t, 10) << c.what;
        std::string text = read_file(lock_file);
        EXPECT_EQ(text.substr(0, text.find('\n')), std::to_string(::getpid())) << c.what;
        EXPECT_TRUE(SafeFile::safeunlock(*lock)) << c.what;
        EXPECT_FALSE(LockTest::wait_for_file(lock_file, 0)) << c.what;
    }
}

// A lock file that names no holder was written by something outside this
// protocol, or cut short: waited for while it is younger than the wait,
// taken over once older.
TEST_F(SafeFileTest, LockFileNamingNoHolderIsWaitedForUntilOlderThanTheWait) {
    SafeFile::settings().LOCK_WAIT_TIME = 3;
    struct Case {
        const char* what;
        time_t age;
        bool waits;
    } cases[] = {{"a minute old", 60, false}, {"fresh", 0, true}};
    for (const auto& c : cases) {
        write_file(lock_file, "not a lock\n");
        struct timespec at[2] = {{::time(nullptr) - c.age, 0}, {::time(nullptr) - c.age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, lock_file.c_str(), at, 0), 0);
        double t = now();
        auto lock = SafeFile::safelock(file);
        ASSERT_TRUE(lock) << c.what;
        // The lower bound is this process's own wait, which load only lengthens.
        if (c.waits) EXPECT_GE(now() - t, 2.9) << c.what;
        else EXPECT_LT(now() - t, 2.5) << c.what;
        EXPECT_TRUE(SafeFile::safeunlock(*lock)) << c.what;
    }
}

// The wait is over and nobody flocks the lock file, but a process holds the
// guarded file's flock (`flock -x FILE cmd`): it is in use, so the waiter
// times out rather than take the lock. The lock file's mtime lies ahead of
// the clock, so that only the end of the wait can decide.
TEST_F(SafeFileTest, ExpiredLockTimesOutWhileTheGuardedFileIsFlocked) {
    SafeFile::settings().LOCK_WAIT_TIME = 0.5;
    write_file(file, "in use\n");
    write_file(lock_file, "not a lock\n");
    struct timespec ahead[2] = {{::time(nullptr) + 3600, 0}, {::time(nullptr) + 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock_file.c_str(), ahead, 0), 0);
    pid_t pid = LockTest::spawn({"/usr/bin/flock", "-x", file, "/bin/sh", "-c", "touch " + tmp / "held" + "; exec sleep 60"});
    ASSERT_TRUE(LockTest::wait_for_file(tmp / "held"));
    EXPECT_EQ(error_class([&] { SafeFile::safelock(file); }), "Timeout");
    EXPECT_EQ(read_file(lock_file), "not a lock\n");
    LockTest::kill_group(pid);
    LockTest::wait_exit(pid);
    // Once the guarded file is free, the same lock file is taken over.
    auto lock = SafeFile::safelock(file);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(SafeFile::safeunlock(*lock));
}

// A FIFO would block an open for writing or reading forever; a link would
// send the lock elsewhere; a directory never goes away. None is waited on.
TEST_F(SafeFileTest, PlantedLockFilesAreRefusedAtOnce) {
    SafeFile::settings().LOCK_WAIT_TIME = 30;
    write_file(tmp / "target", "keep\n");
    struct Case {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(lock_file.c_str(), 0644), 0); }},
        {"symlink", [&] { ASSERT_EQ(::symlink((tmp / "target").c_str(), lock_file.c_str()), 0); }},
        {"dangling symlink", [&] { ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), lock_file.c_str()), 0); }},
        {"directory", [&] { ASSERT_EQ(::mkdir(lock_file.c_str(), 0755), 0); }},
    };
    for (const auto& c : cases) {
        c.plant();
        double t = now();
        EXPECT_EQ(error_class([&] { SafeFile::safelock(file); }), "IO::FileOpenError") << c.what;
        SafeFile::Handle fh;
        EXPECT_EQ(error_class([&] { SafeFile::safeopen(fh, ">", file); }), "IO::FileOpenError") << c.what;
        EXPECT_LT(now() - t, 5) << c.what;  // not the wait of 30 s
        EXPECT_EQ(read_file(tmp / "target"), "keep\n");
        std::filesystem::remove(lock_file);
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere"));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SafeFileTest, LiveHolderTimesOutTheWaiterAndKeepsItsLock) {
    LockTest::Holder holder([&] {
        auto lock = SafeFile::safelock(file);
        if (!lock) throw 1;
        static std::optional<SafeFileLock> kept;  // held until the process ends
        kept = std::move(lock);
    });
    ASSERT_TRUE(holder.ready());
    std::string before = read_file(lock_file);
    double t = now();
    EXPECT_EQ(error_class([&] { SafeFile::safelock(file); }), "Timeout");
    EXPECT_GE(now() - t, 0.9);
    EXPECT_LT(now() - t, 3);
    EXPECT_EQ(read_file(lock_file), before);
    EXPECT_EQ(LockTest::list_dir(tmp.path()), (std::set<std::string>{"data.lock", "proc"}));
}

TEST_F(SafeFileTest, HolderKilledWhileHoldingIsTakenOverByTheNextWaiter) {
    SafeFile::settings().LOCK_WAIT_TIME = 30;
    LockTest::Holder holder([&] {
        auto lock = SafeFile::safelock(file);
        if (!lock) throw 1;
        static std::optional<SafeFileLock> kept;  // held until the process ends
        kept = std::move(lock);
    });
    ASSERT_TRUE(holder.ready());
    holder.kill();
    double t = now();
    auto lock = SafeFile::safelock(file);
    ASSERT_TRUE(lock);
    EXPECT_LT(now() - t, 1);
    EXPECT_TRUE(SafeFile::safeunlock(*lock));
}

// A holder forked a worker without exec and was killed: the worker keeps
// the lock file's descriptor, and with it the flock. The pid in the file is
// dead, but the flock says the lock lives on: the waiter sleeps between
// looks, times out, and leaves the lock file as it was.
TEST_F(SafeFileTest, AWaiterSleepsWhileADeadHoldersLockFileIsStillFlocked) {
    SafeFile::settings().LOCK_WAIT_TIME = 2;
    write_file(lock_file, std::to_string(LockTest::dead_pid()) + "\nholder\n");
    LockTest::Holder keeper([&] {
        static int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);  // kept until the process ends
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) throw 1;
    });
    ASSERT_TRUE(keeper.ready());
    std::string before = read_file(lock_file);
    LockTest::CapturedLog log;
    double t = now();
    double cpu = LockTest::cpu_seconds();
    EXPECT_EQ(error_class([&] { SafeFile::safelock(file); }), "Timeout");
    double wall = now() - t;
    cpu = LockTest::cpu_seconds() - cpu;
    EXPECT_GE(wall, 1.9);
    EXPECT_LT(cpu, wall / 4) << "the waiter spun: " << cpu << " s CPU in " << wall << " s";
    EXPECT_EQ(read_file(lock_file), before);
    EXPECT_FALSE(log.has("taken over")) << log.text();
    EXPECT_EQ(LockTest::list_dir(tmp.path()), (std::set<std::string>{"data.lock", "proc"}));
}

// The re-check that keeps two takers of one stale lock from both winning,
// driven step by step across two processes: B opens the stale lock file, A
// takes it over, then B flocks the old inode. B must see that the path no
// longer names that inode; A's lock stays.
TEST_F(SafeFileTest, ATakerThatOpenedTheStaleLockBeforeAnotherTookItOverBacksOff) {
    write_file(lock_file, std::to_string(LockTest::dead_pid()) + "\nold\n");
    auto seen = LockSupport::lstat_version(lock_file);
    ASSERT_TRUE(seen);
    int opened[2], go[2];
    ASSERT_EQ(::pipe2(opened, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_t b = ::fork();
    if (b == 0) {
        int rc = 10;
        try {
            LockSupport::StaleTakeOver step(lock_file, *seen);
            char c = step.open() == LockSupport::TakeOver::Done ? 'o' : 'x';
            (void)!::write(opened[1], &c, 1);
            if (::read(go[0], &c, 1) == 1) {
                switch (step.flock_and_recheck()) {
                    case LockSupport::TakeOver::Changed: rc = 0; break;
                    case LockSupport::TakeOver::Busy: rc = 1; break;
                    case LockSupport::TakeOver::Done:
                        rc = 2;
                        write_file(tmp / "b", "b\n");
                        ::rename((tmp / "b").c_str(), lock_file.c_str());
                        break;
                }
            }
        } catch (...) {
        }
        ::_exit(rc);
    }
    ::close(opened[1]);
    ::close(go[0]);
    char c = 0;
    ASSERT_EQ(::read(opened[0], &c, 1), 1);
    ASSERT_EQ(c, 'o');
    auto lock = SafeFile::safelock(file);  // A takes the stale lock over
    ASSERT_TRUE(lock);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    EXPECT_EQ(LockTest::wait_exit(b), 0) << "1: B found the old inode flocked, 2: B took the lock too";
    ::close(opened[0]);
    ::close(go[1]);
    std::string text = read_file(lock_file);
    EXPECT_EQ(text.substr(0, text.find('\n')), std::to_string(::getpid()));
    EXPECT_TRUE(SafeFile::safeunlock(*lock));
}

// Many waiters see the same stale lock at once: exactly one takes it over,
// the others wait for it. A marker made with O_EXCL inside the lock fails
// for a second holder.
TEST_F(SafeFileTest, WaitersRacingForOneStaleLockNeverBothWin) {
    SafeFile::settings().LOCK_WAIT_TIME = 30;
    const std::string marker = tmp / "inside";
    for (int round = 0; round < 10; ++round) {
        write_file(lock_file, std::to_string(LockTest::dead_pid()) + "\nold\n");
        auto statuses = LockTest::run_children(12, [&](int) {
            auto lock = SafeFile::safelock(file);
            if (!lock) return false;
            int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) return false;
            ::usleep(2000);
            ::close(fd);
            ::unlink(marker.c_str());
            return SafeFile::safeunlock(*lock);
        });
        for (int s : statuses) ASSERT_EQ(s, 0) << "round " << round;
        ASSERT_FALSE(LockTest::wait_for_file(lock_file, 0));
    }
}

// A waiter's temporary lock file exists only for the moment of a link
// attempt: one killed while it waits leaves nothing behind.
TEST_F(SafeFileTest, AWaiterKilledWhileItWaitsLeavesNoTemporaryLockFile) {
    SafeFile::settings().LOCK_WAIT_TIME = 30;
    auto held = SafeFile::safelock(file);
    ASSERT_TRUE(held);
    pid_t waiter = ::fork();
    if (waiter == 0) {
        try {
            SafeFile::safelock(file);
        } catch (...) {
        }
        ::_exit(0);
    }
    EXPECT_TRUE(LockTest::wait_until_watching(waiter));
    ::kill(waiter, SIGKILL);
    LockTest::wait_exit(waiter);
    EXPECT_EQ(LockTest::list_dir(tmp.path()), (std::set<std::string>{"data.lock", "proc"}));
    EXPECT_TRUE(SafeFile::safeunlock(*held));
}

// The next holder, as it releases the lock, removes the temporary lock
// files of this lock whose creator is dead (nobody holds their flock), and
// only those.
TEST_F(SafeFileTest, TheNextHolderRemovesTemporaryLockFilesOfDeadCreators) {
    const std::string dead = "data.lock." + std::to_string(LockTest::dead_pid()) + "1234";
    const std::string live = "data.lock.98765";
    LockTest::Holder creator([&] {
        static int fd = ::open((tmp / live).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) throw 1;
    });
    ASSERT_TRUE(creator.ready());
    write_file(tmp / dead, "1\nkilled waiter\n");
    write_file(tmp / "data.lock.12x", "not ours\n");            // not a temporary's name
    write_file(tmp / "other.lock.123", "1\nother lock\n");      // another file's
    ASSERT_EQ(::symlink("data", (tmp / "data.lock.777").c_str()), 0);  // no regular file
    auto lock = SafeFile::safelock(file);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(SafeFile::safeunlock(*lock));
    EXPECT_EQ(LockTest::list_dir(tmp.path()),
              (std::set<std::string>{live, "data.lock.12x", "other.lock.123", "data.lock.777", "proc"}));
}

TEST_F(SafeFileTest, UnlockOfALockReplacedByAnotherHolderKeepsTheirs) {
    auto lock = SafeFile::safelock(file);
    ASSERT_TRUE(lock);
    LockTest::Holder other([] {});
    ASSERT_TRUE(other.ready());
    write_file(tmp / "theirs", std::to_string(other.pid()) + "\nother\n");
    ASSERT_EQ(::rename((tmp / "theirs").c_str(), lock_file.c_str()), 0);
    EXPECT_FALSE(SafeFile::safeunlock(*lock));
    EXPECT_EQ(read_file(lock_file), std::to_string(other.pid()) + "\nother\n");
}

// `flock -x FILE sleep` from outside: the opener waits for the flock, and a
// truncating open cuts the file only once it holds it.
TEST_F(SafeFileTest, ForeignFlockHolderIsWaitedForThenTheFileIsOurs) {
    write_file(file, "old contents\n");
    pid_t pid = LockTest::spawn({"/usr/bin/flock", "-x", file, "/bin/sh", "-c",
                                 "touch " + tmp / "held" + "; sleep 0.5; touch " + tmp / "done"});
    ASSERT_TRUE(LockTest::wait_for_file(tmp / "held"));
    SafeFile::Handle fh;
    auto lock = SafeFile::safeopen(fh, "+>", file);
    ASSERT_TRUE(lock);
    // The flock goes only when the command has ended, after its last step.
    EXPECT_TRUE(std::filesystem::exists(tmp / "done"));
    EXPECT_EQ(fh.read_all(), "");
    fh.write_all("new\n");
    EXPECT_TRUE(SafeFile::safeclose(fh, *lock));
    EXPECT_EQ(LockTest::wait_exit(pid), 0);
    EXPECT_EQ(read_file(file), "new\n");
}

TEST_F(SafeFileTest, ForeignFlockHolderPastTheWaitGivesTimeoutAndLeavesTheFile) {
    write_file(file, "old contents\n");
    SafeFile::settings().MAX_FLOCK_WAIT = 0.3;
    pid_t pid = LockTest::spawn({"/usr/bin/flock", "-x", file, "/bin/sh", "-c", "touch " + tmp / "held" + "; sleep 2"});
    ASSERT_TRUE(LockTest::wait_for_file(tmp / "held"));
    for (const char* mode : {">", "+>", "+<"}) {
        SafeFile::Handle fh;
        double t = now();
        EXPECT_EQ(error_class([&] { SafeFile::safeopen(fh, mode, file); }), "Timeout") << mode;
        EXPECT_LT(now() - t, 1.5) << mode;
        EXPECT_EQ(read_file(file), "old contents\n") << mode;
        EXPECT_FALSE(LockTest::wait_for_file(lock_file, 0)) << mode;
        EXPECT_FALSE(fh.is_open());
    }
    EXPECT_EQ(SafeFile::open_locks(), 0);
    LockTest::kill_group(pid);
    LockTest::wait_exit(pid);
}

TEST_F(SafeFileTest, CloseRunsTheCallbackUnderBothLocksThenReleasesBoth) {
    write_file(file, "x");
    SafeFile::Handle fh;
    auto lock = SafeFile::safeopen(fh, "+<", file);
    ASSERT_TRUE(lock);
    EXPECT_EQ(SafeFile::open_locks(), 1);
    // What another process sees: 0 free, 1 flock busy, 2 lock file present.
    auto seen_from_outside = [&] {
        auto r = LockTest::run_children(1, [&](int) {
            int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            return !busy && ::access(lock_file.c_str(), F_OK) != 0;
        });
        return r[0] == 0;
    };
    bool free_in_callback = true;
    EXPECT_TRUE(SafeFile::safeclose(fh, *lock, [&] { free_in_callback = seen_from_outside(); }));
    EXPECT_FALSE(free_in_callback);
    EXPECT_TRUE(seen_from_outside());
    EXPECT_EQ(SafeFile::open_locks(), 0);
}

TEST_F(SafeFileTest, OpenModesFlagsAndExactPermissions) {
    write_file(file, "abc");
    struct Case {
        std::string arg;
        bool ok;
        std::string after;
    } cases[] = {
        {file, true, "abc"},          // no mode: read
        {"<" + file, true, "abc"},
        {">>" + file, true, "abcZ"},
        {"+<" + file, true, "Zbc"},
        {"+>" + file, true, "Z"},
        {">" + file, true, "Z"},
        {"<<" + file, false, "abc"},
        {"|" + file, false, "abc"},
    };
    for (const auto& c : cases) {
        write_file(file, "abc");
        SafeFile::Handle fh;
        auto lock = SafeFile::safeopen(fh, c.arg);
        ASSERT_EQ(lock.has_value(), c.ok) << c.arg;
        if (!lock) continue;
        if (fh.writable()) fh.write_all("Z");
        EXPECT_TRUE(SafeFile::safeclose(fh, *lock));
        EXPECT_EQ(read_file(file), c.after) << c.arg;
    }
    mode_t old = ::umask(0077);
    SafeFile::Handle fh;
    auto lock = SafeFile::safesysopen(fh, tmp / "new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_DIRECT, 0640);
    ::umask(old);
    ASSERT_TRUE(lock);
    EXPECT_EQ(::fcntl(fh.get(), F_GETFL) & O_DIRECT, 0);
    EXPECT_TRUE(SafeFile::safeclose(fh, *lock));
    struct stat st;
    ASSERT_EQ(::stat((tmp / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(::umask(old), old);
    // A failed open releases the dot-lock again.
    EXPECT_FALSE(SafeFile::safesysopen_no_warn_on_fail(fh, tmp / "new", O_WRONLY | O_CREAT | O_EXCL));
    EXPECT_FALSE(LockTest::wait_for_file(tmp / "new.lock", 0));
}

TEST_F(SafeFileTest, ReopenKeepsTheDotLockAndRefusesAClosedHandle) {
    write_file(file, "abc");
    SafeFile::Handle fh;
    auto lock = SafeFile::safeopen(fh, "<", file);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(SafeFile::safereopen(fh, "+<", file));
    fh.write_all("X");
    EXPECT_TRUE(LockTest::wait_for_file(lock_file, 0));
    EXPECT_TRUE(SafeFile::safeclose(fh, *lock));
    EXPECT_EQ(read_file(file), "Xbc");
    SafeFile::Handle closed;
    EXPECT_EQ(error_class([&] { SafeFile::safereopen(closed, "<", file); }), "InvalidParameter");
}

// Errors no retry can mend fail with one error at once.
TEST_F(SafeFileTest, PermanentErrorsFailAtOnce) {
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {
        {"missing directory", tmp / "no/such/dir/file"},
        {"directory name too long", tmp / (std::string(300, 'd') + "/file")},
        {"directory is a file", tmp / "plain/file"},
    };
    write_file(tmp / "plain", "");
    SafeFile::settings().LOCK_WAIT_TIME = 30;
    for (const auto& c : cases) {
        double t = now();
        EXPECT_EQ(error_class([&] { SafeFile::safelock(c.path); }), "IO::FileCreateError") << c.what;
        EXPECT_LT(now() - t, 5) << c.what;  // no wait for a lock that can never be made
    }
}

// The unprivileged user in a directory only root may write: the lock cannot
// be made, which fails at once; with the skip rule the file is opened
// without a dot-lock.
TEST_F(SafeFileTest, UnprivilegedUserWithoutWriteAccessToTheDirectory) {
    write_file(file, "shared\n", 0644);
    int rc = FilesTest::run_as_nobody([&] {
        SafeFile::settings().LOCK_WAIT_TIME = 30;
        double t = now();
        bool refused = error_class([&] { SafeFile::safelock(file); }) == "IO::FileCreateError";
        bool quick = now() - t < 5;
        bool skipped = !SafeFile::safelock_skip_dotlock_if_not_root(file).has_value();
        SafeFile::Handle fh;
        auto lock = SafeFile::safeopen_skip_dotlock_if_not_root(fh, "<", file);
        bool read_ok = lock && fh.read_all() == "shared\n" && SafeFile::safeclose(fh, *lock);
        return refused && quick && skipped && read_ok;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(LockTest::list_dir(tmp.path()), (std::set<std::string>{"data", "proc"}));
}

// A lock of root's in a directory the unprivileged user may write: the
// user's waiter sees a live holder it cannot signal (EPERM) and waits.
TEST_F(SafeFileTest, UnprivilegedWaiterRespectsRootsLiveLock) {
    std::string dir = tmp / "shared";
    ASSERT_EQ(::mkdir(dir.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    auto lock = SafeFile::safelock(dir + "/f");
    ASSERT_TRUE(lock);
    int rc = FilesTest::run_as_nobody([&] {
        SafeFile::settings().LOCK_WAIT_TIME = 0.3;
        std::string got = error_class([&] { SafeFile::safelock(dir + "/f"); });
        return got == "Timeout" && SafeFile::is_locked(dir + "/f");
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(SafeFile::safeunlock(*lock));
}

// The lock keeps changing hands for longer than the wait: the waiter is not
// timed out, because no single holder kept it that long.
TEST_F(SafeFileTest, LockChangingHandsLongerThanTheWaitDoesNotTimeOutTheWaiter) {
    SafeFile::settings().LOCK_WAIT_TIME = 1;
    // Another program's holders: each replaces the lock file with its own
    // (by rename, as a take-over does) and holds its flock, every 100 ms for
    // 2 s, then ends. The relay runs in a grandchild, so that it can end on
    // its own while the test already waits.
    LockTest::Holder relay([&] {
        pid_t pid = ::fork();
        if (pid != 0) return;
        int kept = -1;
        for (int i = 0; i < 20; ++i) {
            std::string mine = lock_file + ".relay";
            write_file(mine, std::to_string(::getpid()) + "\nrelay " + std::to_string(i) + "\n");
            int fd = ::open(mine.c_str(), O_RDONLY | O_CLOEXEC);
            ::flock(fd, LOCK_EX);
            ::rename(mine.c_str(), lock_file.c_str());
            if (kept >= 0) ::close(kept);
            kept = fd;
            ::usleep(100000);
        }
        write_file(tmp / "relay-done", "");
        ::_exit(0);  // the last flock goes with the process
    });
    ASSERT_TRUE(relay.ready());
    ASSERT_TRUE(LockTest::wait_for_file(lock_file));
    auto lock = SafeFile::safelock(file);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(std::filesystem::exists(tmp / "relay-done"));  // the lock came only after the relay
    EXPECT_TRUE(SafeFile::safeunlock(*lock));
}

// With skipping on and a directory it cannot write, the state-file locker
// goes on without a dot-lock: the lock path comes back and unlocks. A real
// double lock and an invalid path keep their own messages.
TEST_F(SafeFileTest, FileLockerGoesOnWithoutADotLockWhereNoneCanBeTaken) {
    int rc = FilesTest::run_as_nobody([&] {
        SafeFile::settings().SKIP_DOTLOCK_WHEN_NO_PERMS = true;
        SafeFile::FileLocker locker;
        std::string got = locker.file_lock(file);
        locker.file_unlock(got);
        return got == lock_file;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(LockTest::list_dir(tmp.path()), std::set<std::string>{"proc"});
    auto message_of = [](const std::function<void()>& fn) -> std::string {
        try {
            fn();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<none>";
    };
    SafeFile::FileLocker locker;
    std::string held = locker.file_lock(file);
    EXPECT_NE(message_of([&] { locker.file_lock(file); }).find("already holds its lock"), std::string::npos);
    EXPECT_NE(message_of([&] { locker.file_lock(""); }).find("the path is invalid"), std::string::npos);
    locker.file_unlock(held);
}

TEST_F(SafeFileTest, SkippingTheOpenWarningSilencesOnlySafesysopen) {
    SafeFile::settings().SKIP_WARN_ON_OPEN_FAIL = true;
    const std::string missing = tmp / "missing";
    LockTest::CapturedLog log;
    SafeFile::Handle fh;
    EXPECT_FALSE(SafeFile::safesysopen(fh, missing, O_RDONLY));
    EXPECT_FALSE(log.has("failed to open")) << log.text();
    EXPECT_FALSE(SafeFile::safeopen(fh, "<", missing));
    EXPECT_TRUE(log.has("failed to open “" + missing + "”")) << log.text();
}

// The guarded files live where others may write: a FIFO, a device or a
// directory planted at the path is refused at once by every opener, and the
// dot-lock taken for the open goes again. A FIFO opened the blocking way
// would hold the process until a writer came: the alarm ends such a child.
TEST_F(SafeFileTest, ANodeThatIsNotARegularFileIsRefusedAtOnceAndLeavesNoLock) {
    std::vector<std::string> nodes = {tmp / "fifo", tmp / "null-link", tmp / "dir", tmp / "fifo-link"};
    ASSERT_EQ(::mkfifo(nodes[0].c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/null", nodes[1].c_str()), 0);
    ASSERT_EQ(::mkdir(nodes[2].c_str(), 0700), 0);
    ASSERT_EQ(::symlink(nodes[0].c_str(), nodes[3].c_str()), 0);
    // A device node of our own where the system lets us make one.
    if (::mknod((tmp / "null-node").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) nodes.push_back(tmp / "null-node");
    write_file(file, "regular\n");
    LockTest::CapturedLog log;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(30);
        int opened = 0;
        auto check = [&](const std::string& what, const std::string& path, bool refused) {
            if (!refused) ++opened, std::fprintf(stderr, "%s opened %s\n", what.c_str(), path.c_str());
            if (::access((path + ".lock").c_str(), F_OK) == 0)
                ++opened, std::fprintf(stderr, "%s left the lock of %s\n", what.c_str(), path.c_str());
        };
        try {
            for (const std::string& node : nodes) {
                for (const char* mode : {"<", "+<", ">", ">>", "+>", "+>>"}) {
                    SafeFile::Handle fh;
                    bool refused = !SafeFile::safeopen(fh, mode, node) && !fh.is_open();
                    check(std::string("safeopen ") + mode, node, refused);
                }
                for (int flags : {O_RDONLY, O_RDWR, O_WRONLY | O_CREAT | O_TRUNC}) {
                    SafeFile::Handle fh;
                    bool refused = !SafeFile::safesysopen(fh, node, flags, 0600) && !fh.is_open();
                    check("safesysopen " + std::to_string(flags), node, refused);
                }
                SafeFile::Handle fh;
                auto lock = SafeFile::safeopen(fh, "<", file);
                if (!lock) ::_exit(100);
                bool refused = !SafeFile::safereopen(fh, "<", node) && !fh.is_open();
                check("safereopen", node, refused);
                SafeFile::safeclose(fh, *lock);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "threw: %s\n", e.what());
            ::_exit(101);
        }
        ::_exit(std::min(opened, 99));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " (an open waited)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const std::string& node : nodes)
        EXPECT_TRUE(log.has("failed to open “" + node + "” in mode “<”: it is not a regular file")) << node << "\n"
                                                                                                    << log.text();
    std::set<std::string> left = LockTest::list_dir(tmp.path());
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& n) { return n.find(".lock") != std::string::npos; }))
        << ::testing::PrintToString(left);
}

TEST_F(SafeFileTest, LockObjectGivesPathHandleInodeAndMtimeInOneCall) {
    EXPECT_EQ(SafeFile::CREATE_FCNTL_VALUE, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK);
    EXPECT_EQ(SafeFile::UNLOCK_FCNTL_VALUE, LOCK_UN);
    auto lock = SafeFile::safelock(file);
    ASSERT_TRUE(lock);
    auto [path, fh, inode, mtime] = lock->get_path_fh_inode_mtime();
    struct stat st;
    ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
    EXPECT_EQ(path, lock_file);
    EXPECT_EQ(&fh, &lock->get_filehandle());
    EXPECT_TRUE(fh.is_open());
    EXPECT_EQ(inode, st.st_ino);
    EXPECT_EQ(mtime, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
    EXPECT_TRUE(SafeFile::safeunlock(*lock));
}

// ---- durability order, seen from the outside ----

const std::string kLockTraced = std::string(ORVANE_SUPPORT_DIR) + "/lock_traced";

// A reader that gets the flock must find the new contents on disk: the
// file is synced before its flock goes, and the dot-lock goes last. A check
// that cannot trace fails: strace comes with the project's dependencies.
TEST(SafeFileDurability, SafecloseSyncsTheFileBeforeItReleasesTheFlock) {
    TempDir dir;
    const std::string target = dir / "durable";
    write_file(target, "old\n");
    OrvaneTest::Traced t;
    ASSERT_TRUE(OrvaneTest::run_traced({kLockTraced, "safeclose", target}, "openat,fsync,flock,close,unlink", t));
    const std::string& trace = t.trace;
    ASSERT_EQ(t.status, 0) << t.output << trace;
    EXPECT_EQ(read_file(target), "traced\n");

    // The descriptor of the guarded file, from its open.
    const std::string opened = "openat(AT_FDCWD, \"" + target + "\", ";
    size_t at = trace.find(opened);
    ASSERT_NE(at, std::string::npos) << trace;
    size_t eol = trace.find('\n', at);
    std::string line = trace.substr(at, eol - at);
    ASSERT_NE(line.rfind("= "), std::string::npos) << line;
    std::string fd = line.substr(line.rfind("= ") + 2);
    size_t synced = trace.find("fsync(" + fd + ")", eol);
    size_t unflocked = trace.find("flock(" + fd + ", LOCK_UN)", eol);
    size_t unlocked = trace.find("unlink(\"" + target + ".lock\")", eol);
    ASSERT_NE(synced, std::string::npos) << trace;
    ASSERT_NE(unflocked, std::string::npos) << trace;
    ASSERT_NE(unlocked, std::string::npos) << trace;
    EXPECT_LT(synced, unflocked) << trace;
    EXPECT_LT(unflocked, unlocked) << trace;
}
