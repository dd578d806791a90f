#include <gtest/gtest.h>

#include "FilesTestSupport.hpp"
#include "LockTestSupport.hpp"
#include "core/Exception.hpp"
#include "files/lock/SafeFileLocker.hpp"
#include "files/lock/StateFile.hpp"

using namespace Orvane;
using LockTest::Counter;
using LockTest::TempDir;

TEST(StateFile, CreatesMissingFileFromDataObjectWithExactModes) {
    TempDir tmp;
    Paths::ScopedTestRoot root(tmp.path());
    Counter c;
    c.value = 7;
    mode_t old = ::umask(0);
    {
        StateFile state({.state_file = tmp / "sub/dir/counter", .data_obj = &c});
        EXPECT_EQ(state.file_name(), tmp / "sub/dir/counter");
    }
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat((tmp / "sub/dir/counter").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((tmp / "sub/dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(LockTest::list_dir(tmp / "sub/dir"), std::set<std::string>{"counter"});
}

TEST(StateFile, GuardedIncrementIsWrittenAndSeenByAnotherObject) {
    TempDir tmp;
    Paths::ScopedTestRoot root(tmp.path());
    Counter a, b;
    StateFile sa({.state_file = tmp / "c", .data_obj = &a});
    StateFile sb({.state_file = tmp / "c", .data_obj = &b});
    {
        auto g = sa.synch_with_guard();
        EXPECT_TRUE(sa.guard_exists());
        EXPECT_THROW(sa.synch(), Exception);
        a.value = 41;
        g.update_file();
        a.value = 42;
        g.update_file();
    }
    EXPECT_FALSE(sa.guard_exists());
    sb.synch();
    EXPECT_EQ(b.value, 42);
    EXPECT_FALSE(std::filesystem::exists(tmp / "c.lock"));
}

namespace {

// Every wait of the lockers shortened.
std::shared_ptr<StateFile::FileLocker> fast_locker(double max_wait = 2) {
    return std::make_shared<StateFile::FileLocker>(StateFile::FileLocker::Options{
        .logger = std::make_shared<StateFile::DefaultLogger>(), .max_wait = max_wait, .max_age = 1, .flock_timeout = 1});
}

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

// Writes {"counter": value} into `path` as another process would, under
// the file's lock, through a StateFile of its own.
void write_from_child(const std::string& path, long long value) {
    auto r = LockTest::run_children(1, [&](int) {
        Counter c;
        StateFile s({.state_file = path, .data_obj = &c, .locker = fast_locker()});
        auto g = s.synch_with_guard();
        c.value = value;
        g.update_file();
        return true;
    });
    ASSERT_EQ(r[0], 0);
}

class StateFileTest : public ::testing::Test {
protected:
    TempDir tmp;
    LockTest::Root root{tmp.path()};
    SafeFile::ScopedSettings fast{{.MAX_FLOCK_WAIT = 1, .TIME_BETWEEN_FLOCK_CHECKS = 0.01,
                                   .TIME_BETWEEN_DOTLOCK_CHECKS = 0.02, .LOCK_WAIT_TIME = 1}};
    std::string dir = tmp / "state";
    std::string path = dir + "/counter";
    std::string lock_path = path + ".lock";
};

}  // namespace

TEST_F(StateFileTest, ReplacesTheFileWholeWithExactModeWhateverTheUmask) {
    for (mode_t mask : {0000, 0077, 0022}) {
        mode_t old = ::umask(mask);
        Counter c;
        StateFile s({.state_file = path, .data_obj = &c, .locker = fast_locker()});
        struct stat before;
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        {
            auto g = s.synch_with_guard();
            c.value += 1;
            g.update_file();
        }
        ::umask(old);
        struct stat after;
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0600u) << mask;
        EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, never rewritten in place";
        EXPECT_EQ(LockTest::list_dir(dir), (std::set<std::string>{"counter"}));
    }
}

// Another process rewrites the file with contents of the same size within
// the same second, once by rename and once in place: both are seen.
TEST_F(StateFileTest, SameSizeRewriteWithinOneSecondIsSeen) {
    Counter c;
    StateFile s({.state_file = path, .data_obj = &c, .locker = fast_locker()});
    write_from_child(path, 10);
    s.synch();
    ASSERT_EQ(c.value, 10);
    write_from_child(path, 11);
    s.synch();
    EXPECT_EQ(c.value, 11);
    // In place, same inode and size; only the nanoseconds of the mtime move.
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    std::string text = Json{{"counter", 12}}.dump();
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
    struct stat st2;
    ASSERT_EQ(::stat(path.c_str(), &st2), 0);
    ASSERT_EQ(st2.st_ino, st.st_ino);
    ASSERT_EQ(st2.st_size, st.st_size);
    s.synch();
    EXPECT_EQ(c.value, 12);
    int loads = c.loads;
    s.synch();
    EXPECT_EQ(c.loads, loads) << "an unchanged file is not read again";
}

TEST_F(StateFileTest, FileDatedInTheFutureIsReloadedEveryTime) {
    Counter c;
    StateFile s({.state_file = path, .data_obj = &c, .locker = fast_locker()});
    write_from_child(path, 5);
    struct timespec future[2] = {{::time(nullptr) + 3600, 0}, {::time(nullptr) + 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), future, 0), 0);
    s.synch();
    int loads = c.loads;
    s.synch();
    s.synch();
    EXPECT_EQ(c.loads, loads + 2);
}

TEST_F(StateFileTest, EmptyFileIsWrittenFromTheDataObject) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    LockTest::write_file(path, "", 0600);
    Counter c;
    c.value = 3;
    StateFile s({.state_file = path, .data_obj = &c, .locker = fast_locker()});
    EXPECT_EQ(LockTest::read_file(path), (Json{{"counter", 3}}.dump()));
}

TEST_F(StateFileTest, StateDirectoryIsPrivate) {
    Counter c;
    // An existing directory that only its owner may write is tightened.
    ASSERT_EQ(::mkdir((tmp / "open").c_str(), 0755), 0);
    StateFile a({.state_file = tmp / "open/f", .data_obj = &c, .locker = fast_locker()});
    struct stat st;
    ASSERT_EQ(::stat((tmp / "open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // One that others may write is refused, and left as it is.
    ASSERT_EQ(::mkdir((tmp / "shared").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((tmp / "shared").c_str(), 0777), 0);
    auto in_shared = [&] { StateFile b({.state_file = tmp / "shared/f", .data_obj = &c, .locker = fast_locker()}); };
    EXPECT_EQ(error_class(in_shared), "Permission");
    EXPECT_FALSE(std::filesystem::exists(tmp / "shared/f"));
    // A link to a directory is used, never chmod-ed through.
    ASSERT_EQ(::mkdir((tmp / "real").c_str(), 0750), 0);
    ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
    StateFile l({.state_file = tmp / "link/f", .data_obj = &c, .locker = fast_locker()});
    ASSERT_EQ(::stat((tmp / "real").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // Missing levels are made 0700 whatever the umask.
    mode_t old = ::umask(0277);
    StateFile deep({.state_file = tmp / "deep/er/f", .data_obj = &c, .locker = fast_locker()});
    ::umask(old);
    for (const char* d : {"deep", "deep/er"}) {
        ASSERT_EQ(::stat((tmp / d).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    }
    // "name/../" collapses.
    StateFile d({.state_file = tmp / "open/x/../g", .data_obj = &c, .locker = fast_locker()});
    EXPECT_EQ(d.file_name(), tmp / "open/g");
}

TEST_F(StateFileTest, CallUnlockedReleasesTheLockReloadsAndRethrowsAfterRelocking) {
    Counter c;
    StateFile s({.state_file = path, .data_obj = &c, .locker = fast_locker()});
    auto g = s.synch_with_guard();
    ASSERT_TRUE(std::filesystem::exists(lock_path));
    g.call_unlocked([&] {
        EXPECT_FALSE(std::filesystem::exists(lock_path));
        write_from_child(path, 77);
    });
    EXPECT_TRUE(std::filesystem::exists(lock_path));
    EXPECT_EQ(c.value, 77);
    bool relocked_before_error = false;
    try {
        g.call_unlocked([] { throw std::runtime_error("task failed"); });
    } catch (const std::exception& e) {
        relocked_before_error = std::filesystem::exists(lock_path);
        EXPECT_NE(std::string(e.what()).find("task failed"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(relocked_before_error);
}

// A forked child that drops its copy of the guard leaves the parent's lock
// alone; the parent releases it once.
TEST_F(StateFileTest, ForkedChildNeverReleasesTheParentsLock) {
    for (bool safefile_locker : {false, true}) {
        Counter c;
        std::shared_ptr<StateFile::Locker> locker = fast_locker();
        if (safefile_locker) locker = std::make_shared<SafeFile::FileLocker>();
        StateFile s({.state_file = path, .data_obj = &c, .locker = locker});
        {
            auto g = s.synch_with_guard();
            auto r = LockTest::run_children(1, [&](int) {
                g.child_hook();
                return true;
            });
            EXPECT_EQ(r[0], 0);
            r = LockTest::run_children(1, [&](int) {
                auto moved = std::move(g);  // destroyed in the child
                return true;
            });
            EXPECT_EQ(r[0], 0);
            EXPECT_TRUE(std::filesystem::exists(lock_path)) << safefile_locker;
            c.value = 9;
            g.update_file();
        }
        EXPECT_FALSE(std::filesystem::exists(lock_path)) << safefile_locker;
        EXPECT_EQ(LockTest::read_file(path), (Json{{"counter", 9}}.dump()));
    }
}

TEST_F(StateFileTest, LockerTakesExpiredAndDeadLocksAndRefusesForeignUnlock) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    auto locker = fast_locker(30);
    LockTest::Holder live([] {});
    ASSERT_TRUE(live.ready());
    const std::string title = "holder";
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"expired", std::to_string(live.pid()) + "\nholder\n" + std::to_string(::time(nullptr) - 5) + "\n"},
        {"dead holder", std::to_string(LockTest::dead_pid()) + "\nholder\n" + std::to_string(::time(nullptr) + 300) + "\n"},
        {"pid 0", "0\nholder\n" + std::to_string(::time(nullptr) + 300) + "\n"},
        {"our pid, not our lock", std::to_string(::getpid()) + "\nelsewhere\n" + std::to_string(::time(nullptr) + 300) + "\n"},
    };
    for (const auto& c : cases) {
        LockTest::write_file(lock_path, c.content, 0600);
        double t = LockTest::now();
        EXPECT_EQ(locker->file_lock(path), lock_path) << c.what;
        EXPECT_LT(LockTest::now() - t, 1) << c.what;
        EXPECT_EQ(LockTest::read_file(lock_path).substr(0, LockTest::read_file(lock_path).find('\n')),
                  std::to_string(::getpid()));
        locker->file_unlock(lock_path);
        EXPECT_FALSE(std::filesystem::exists(lock_path)) << c.what;
    }
    // Locked twice by this very process: refused at once.
    locker->file_lock(path);
    EXPECT_THROW(locker->file_lock(path), Exception);
    locker->file_unlock(lock_path);
    // A lock file that names a live foreign process is not ours to remove.
    std::string theirs = std::to_string(live.pid()) + "\nholder\n" + std::to_string(::time(nullptr) + 300) + "\n";
    LockTest::write_file(lock_path, theirs, 0600);
    EXPECT_THROW(locker->file_unlock(lock_path), Exception);
    EXPECT_EQ(LockTest::read_file(lock_path), theirs);
    // ... and is waited for until the deadline.
    auto quick = fast_locker(0.3);
    EXPECT_EQ(error_class([&] { quick->file_lock(path); }), "Timeout");
    EXPECT_EQ(LockTest::read_file(lock_path), theirs);
}

TEST_F(StateFileTest, LockerOptionsAndEmptyLockFiles) {
    StateFile::FileLocker tiny({.logger = std::make_shared<StateFile::DefaultLogger>(), .sleep_secs = 0.01});
    EXPECT_EQ(tiny.options().sleep_secs, 0.05);
    auto without_logger = [] { StateFile::FileLocker none(StateFile::FileLocker::Options{}); };
    EXPECT_EQ(error_class(without_logger), "MissingParameter");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // Empty (a holder that died between creating and writing it): abandoned
    // once older than max_age, waited for while younger.
    LockTest::write_file(lock_path, "", 0600);
    EXPECT_EQ(error_class([&] { fast_locker(0.3)->file_lock(path); }), "Timeout");
    struct timespec old[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock_path.c_str(), old, 0), 0);
    auto locker = fast_locker();
    EXPECT_EQ(locker->file_lock(path), lock_path);
    locker->file_unlock(lock_path);
}

TEST_F(StateFileTest, PlantedLockFilesAreRefusedWithinASecond) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    LockTest::write_file(tmp / "target", "keep\n");
    struct Case {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(lock_path.c_str(), 0600), 0); }},
        {"symlink", [&] { ASSERT_EQ(::symlink((tmp / "target").c_str(), lock_path.c_str()), 0); }},
        {"directory", [&] { ASSERT_EQ(::mkdir(lock_path.c_str(), 0700), 0); }},
    };
    for (bool safefile_locker : {false, true}) {
        for (const auto& c : cases) {
            c.plant();
            std::shared_ptr<StateFile::Locker> locker = fast_locker(30);
            if (safefile_locker) locker = std::make_shared<SafeFile::FileLocker>();
            double t = LockTest::now();
            EXPECT_THROW(locker->file_lock(path), Exception) << c.what;
            EXPECT_LT(LockTest::now() - t, 1) << c.what;
            EXPECT_EQ(LockTest::read_file(tmp / "target"), "keep\n");
            std::filesystem::remove(lock_path);
        }
    }
}

// `flock -x` on the state file from outside: the guard waits for it, and
// past the state file's time-out gives up leaving the file as it was.
TEST_F(StateFileTest, ForeignFlockOnTheStateFile) {
    Counter c;
    StateFile s({.state_file = path, .data_obj = &c, .locker = fast_locker(), .timeout = 0.3});
    write_from_child(path, 1);
    std::string before = LockTest::read_file(path);
    pid_t pid = LockTest::spawn({"/usr/bin/flock", "-x", path, "/bin/sh", "-c", "touch " + tmp / "held" + "; sleep 2"});
    ASSERT_TRUE(LockTest::wait_for_file(tmp / "held"));
    EXPECT_EQ(error_class([&] { s.synch(); }), "Timeout");
    EXPECT_EQ(LockTest::read_file(path), before);
    EXPECT_FALSE(std::filesystem::exists(lock_path));
    LockTest::kill_group(pid);
    LockTest::wait_exit(pid);
    s.synch();
    EXPECT_EQ(c.value, 1);
}

// Writers killed at random moments, hundreds of times: the file always
// loads, and never goes back. (On tmpfs: a kill tests the same rename
// protocol, without measuring the disk's fsync.)
TEST(StateFileCrash, WritersKilledAtRandomNeverLeaveABrokenFile) {
    TempDir tmp(LockTest::memory_fs_base());
    LockTest::Root root(tmp.path());
    const std::string path = tmp / "state/counter";
    struct Big : Counter {
        void save_to_cache(SafeFile::Handle& fh) override {
            fh.write_all(Json{{"counter", value}, {"padding", std::string(64 * 1024, 'p')}}.dump());
        }
    };
    { Big init; StateFile s({.state_file = path, .data_obj = &init, .locker = fast_locker()}); }
    long long last = 0;
    unsigned seed = 12345;
    for (int round = 0; round < 200; ++round) {
        pid_t pid = ::fork();
        if (pid == 0) {
            try {
                Big c;
                StateFile s({.state_file = path, .data_obj = &c, .locker = fast_locker()});
                while (true) {
                    auto g = s.synch_with_guard();
                    ++c.value;
                    g.update_file();
                }
            } catch (...) {
            }
            ::_exit(3);
        }
        ::usleep(500 + rand_r(&seed) % 8000);
        ::kill(pid, SIGKILL);
        int st;
        ::waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFSIGNALED(st)) << "the writer failed on its own in round " << round;
        Big check;
        StateFile s({.state_file = path, .data_obj = &check, .locker = fast_locker()});
        ASSERT_GE(check.value, last) << round;
        last = check.value;
    }
    EXPECT_GT(last, 0);
}

TEST(StateFilePolicies, ImportOncePerProcessByObjectOrClassName) {
    StateFile::reset_policies_for_tests();
    EXPECT_NO_THROW(StateFile::import({}));
    EXPECT_THROW(StateFile::import({{"bogus", std::string("Orvane::StateFile::DefaultLogger")}}), Exception);
    EXPECT_THROW(StateFile::import({{"locker", std::string("No::Such::Locker")}}), Exception);
    auto logger = std::make_shared<StateFile::DefaultLogger>();
    StateFile::import({{"logger", logger}, {"locker", std::string("Orvane::SafeFile::FileLocker")}});
    EXPECT_EQ(StateFile::process_logger(), logger);
    EXPECT_NE(dynamic_cast<SafeFile::FileLocker*>(StateFile::process_locker().get()), nullptr);
    EXPECT_THROW(StateFile::import({{"logger", logger}}), Exception);
    StateFile::reset_policies_for_tests();
}

// The unprivileged user against root's state-file lock in a directory both
// may write: root's lock file (0600) cannot be read, which is one clear
// error at once, and the lock stays.
TEST_F(StateFileTest, UnprivilegedLockerLeavesRootsLockAlone) {
    std::string shared = tmp / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(::chown(shared.c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    auto locker = fast_locker();
    std::string lock = locker->file_lock(shared + "/f");
    int rc = FilesTest::run_as_nobody([&] {
        auto mine = fast_locker(0.3);
        double t = LockTest::now();
        bool refused = error_class([&] { mine->file_lock(shared + "/f"); }) == "IO::FileOpenError";
        bool quick = LockTest::now() - t < 0.2;
        // Its own lock in the same directory works as for root.
        std::string own = mine->file_lock(shared + "/g");
        mine->file_unlock(own);
        return refused && quick && !std::filesystem::exists(own);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(LockTest::read_file(lock).substr(0, LockTest::read_file(lock).find('\n')), std::to_string(::getpid()));
    locker->file_unlock(lock);
}

// The holder forks a child (as the task queue does for a task) and is then
// killed while the child lives on: the child's copies of the descriptors
// must not keep the dead holder's lock alive.
TEST_F(StateFileTest, ChildOutlivingAKilledHolderDoesNotKeepTheLockAlive) {
    for (bool safefile_locker : {false, true}) {
        auto make_locker = [&]() -> std::shared_ptr<StateFile::Locker> {
            if (safefile_locker) return std::make_shared<SafeFile::FileLocker>();
            return fast_locker();
        };
        int pids[2];
        ASSERT_EQ(::pipe2(pids, O_CLOEXEC), 0);
        LockTest::Holder holder([&] {
            auto* c = new Counter;  // all kept until the holder is killed
            auto* s = new StateFile({.state_file = path, .data_obj = c, .locker = make_locker()});
            auto* g = new StateFile::Guard(s->synch_with_guard());
            pid_t child = ::fork();
            if (child == 0) {
                g->child_hook();
                ::pause();
                ::_exit(0);
            }
            if (::write(pids[1], &child, sizeof child) != sizeof child) throw 1;
        });
        ASSERT_TRUE(holder.ready());
        struct KillAtExit {
            pid_t pid = 0;
            ~KillAtExit() {
                if (pid > 0) ::kill(pid, SIGKILL);  // reaped by init: it is the holder's child
            }
        } child_guard;
        pid_t& child = child_guard.pid;
        ASSERT_EQ(::read(pids[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        ::close(pids[0]);
        ::close(pids[1]);
        ASSERT_TRUE(std::filesystem::exists(lock_path));
        holder.kill();
        double t = LockTest::now();
        Counter c;
        StateFile s({.state_file = path, .data_obj = &c, .locker = make_locker()});
        {
            auto g = s.synch_with_guard();
            EXPECT_LT(LockTest::now() - t, 0.5) << safefile_locker;
        }
        EXPECT_FALSE(std::filesystem::exists(lock_path)) << safefile_locker;
    }
}
