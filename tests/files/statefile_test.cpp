#include <gtest/gtest.h>
#include <sys/file.h>


#include "FilesTestSupport.hpp"
#include "LockTestSupport.hpp"
#include "../support/Strace.hpp"
#include "core/Exception.hpp"
#include "core/ProcessTitle.hpp"
#include "files/lock/SafeFileLocker.hpp"
#include "files/lock/StateFile.hpp"

using namespace Orvane;
using LockTest::Counter;
using LockTest::fast_locker;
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
    // One that group or others may write is refused, and left as it is.
    for (mode_t mode : {0777, 0775, 0770}) {
        const std::string shared = tmp / ("shared" + std::to_string(mode));
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(shared.c_str(), mode), 0);
        auto in_shared = [&] { StateFile b({.state_file = shared + "/f", .data_obj = &c, .locker = fast_locker()}); };
        EXPECT_EQ(error_class(in_shared), "Permission") << std::oct << mode;
        EXPECT_FALSE(std::filesystem::exists(shared + "/f")) << std::oct << mode;
        EXPECT_EQ(FilesTest::mode_of(shared), mode);
    }
    // The same for a user who owns such a directory (root has a stricter
    // test of its own on top).
    for (mode_t mode : {0775, 0770}) {
        const std::string own = tmp / ("own" + std::to_string(mode));
        ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
        ASSERT_EQ(::chown(own.c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
        ASSERT_EQ(::chmod(own.c_str(), mode), 0);
        int rc = FilesTest::run_as_nobody([&] {
            auto in_own = [&] { StateFile b({.state_file = own + "/f", .data_obj = &c, .locker = fast_locker()}); };
            return error_class(in_own) == "Permission" && !std::filesystem::exists(own + "/f");
        });
        EXPECT_EQ(rc, 0) << std::oct << mode;
    }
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

// Root keeps its state only where nobody else can reach in.
TEST_F(StateFileTest, RootRefusesAStateDirectoryThatAnotherUserOwnsOrCanReach) {
    if (::geteuid() != 0) GTEST_SKIP() << "the check is root's";
    Counter c;
    auto make = [&](const std::string& file) {
        return [&, file] { StateFile s({.state_file = file, .data_obj = &c, .locker = fast_locker()}); };
    };
    auto message = [](const std::function<void()>& fn) -> std::string {
        try {
            fn();
        } catch (const Exception& e) {
            return e.class_name() + ": " + e.what();
        }
        return "<none>";
    };
    // Owned by another user, private to him.
    const std::string theirs = tmp / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    std::string m = message(make(theirs + "/f"));
    EXPECT_NE(m.find("Permission"), std::string::npos) << m;
    EXPECT_NE(m.find("“" + theirs + "”"), std::string::npos) << m;
    EXPECT_NE(m.find("user 65534"), std::string::npos) << m;
    EXPECT_FALSE(std::filesystem::exists(theirs + "/f"));
    // A missing directory below one that others may write: refused before
    // anything is made in it.
    const std::string open = tmp / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    m = message(make(open + "/new/f"));
    EXPECT_NE(m.find("“" + open + "”"), std::string::npos) << m;
    EXPECT_FALSE(std::filesystem::exists(open + "/new"));
    // A link another user planted, to a directory of root's.
    const std::string target = tmp / "target";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(target.c_str(), (tmp / "planted").c_str()), 0);
    ASSERT_EQ(::lchown((tmp / "planted").c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    m = message(make(tmp / "planted/f"));
    EXPECT_NE(m.find("“" + tmp / "planted" + "”"), std::string::npos) << m;
    EXPECT_TRUE(std::filesystem::is_empty(target));
    // Root's own link to root's directory is used.
    ASSERT_EQ(::symlink(target.c_str(), (tmp / "admin").c_str()), 0);
    EXPECT_EQ(message(make(tmp / "admin/f")), "<none>");
    EXPECT_TRUE(std::filesystem::exists(target + "/f"));
}

// A name without a directory would make the current directory the state
// directory, and its preparation would lock everyone else out of it.
TEST_F(StateFileTest, ANameWithoutADirectoryIsRefusedAndTheCurrentDirectoryKeepsItsMode) {
    const std::string cwd = tmp / "cwd";
    ASSERT_EQ(::mkdir(cwd.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(cwd.c_str(), 0755), 0);
    struct Back {
        std::filesystem::path to = std::filesystem::current_path();
        ~Back() { std::filesystem::current_path(to); }
    } back;
    std::filesystem::current_path(cwd);
    Counter c;
    for (std::string name : {"counter", "counter/"}) {
        try {
            StateFile s({.state_file = name, .data_obj = &c, .locker = fast_locker()});
            ADD_FAILURE() << name << " was accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.class_name(), "Orvane::Exception::InvalidParameter") << name;
            EXPECT_EQ(e.get("value"), name);
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(FilesTest::mode_of(cwd), 0755u);
    EXPECT_TRUE(std::filesystem::is_empty(cwd));
}

// A symbolic link at the state file's path is never opened, read or written
// through, whether it is there before the state file is made, dangles, or
// replaces a file already loaded.
TEST_F(StateFileTest, ALinkPlantedAsTheStateFileIsNeverFollowed) {
    const std::string target = tmp / "target";
    const std::string kept = Json{{"counter", 99}}.dump();
    auto plant = [&](const std::string& to) {
        std::filesystem::remove(path);
        ASSERT_EQ(::symlink(to.c_str(), path.c_str()), 0);
    };
    auto elooped = [&](const std::function<void()>& fn) {
        try {
            fn();
        } catch (const Exception::IO::FileOpenError& e) {
            return e.get("error") == ELOOP;
        }
        return false;
    };
    Counter c;
    LockTest::write_file(target, kept, 0600);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    plant(target);
    EXPECT_TRUE(elooped([&] { StateFile s({.state_file = path, .data_obj = &c, .locker = fast_locker()}); })) << "to a file";
    EXPECT_EQ(c.loads, 0);
    plant(tmp / "missing");
    EXPECT_TRUE(elooped([&] { StateFile s({.state_file = path, .data_obj = &c, .locker = fast_locker()}); })) << "dangling";
    EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
    std::filesystem::remove(path);
    StateFile s({.state_file = path, .data_obj = &c, .locker = fast_locker()});
    plant(target);
    EXPECT_TRUE(elooped([&] {
        auto g = s.synch_with_guard();
        c.value = 1;
        g.update_file();
    })) << "replacing a loaded file";
    EXPECT_EQ(LockTest::read_file(target), kept);
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_FALSE(std::filesystem::exists(lock_path));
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

// Without a process title the lock file names the source file that asked
// for the lock, not the locker's own.
TEST_F(StateFileTest, TheLockFileOfAnUntitledProcessNamesTheCallingSourceFile) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    auto r = LockTest::run_children(1, [&](int) {
        ProcessTitle::set("");
        auto locker = fast_locker();
        locker->file_lock(path);
        std::string text = LockTest::read_file(lock_path);
        locker->file_unlock(lock_path);
        size_t first = text.find('\n');
        std::string name = text.substr(first + 1, text.find('\n', first + 1) - first - 1);
        if (name != "statefile_test.cpp") std::fprintf(stderr, "the lock file names “%s”\n", name.c_str());
        return name == "statefile_test.cpp";
    });
    EXPECT_EQ(r[0], 0);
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

// The flock is a barrier under the guard, not only when the file is read:
// with the file loaded already, a guard and its write still wait for a
// process that holds `flock -x` on it, give up after the time-out leaving
// the file as it was, and go ahead once it lets go.
TEST_F(StateFileTest, AGuardWaitsForAForeignFlockEvenWhenNothingNeedsReloading) {
    Counter c;
    StateFile s({.state_file = path, .data_obj = &c, .locker = fast_locker(), .timeout = 0.5});
    s.synch();
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::string text = LockTest::read_file(path);
    {
        LockTest::Holder other([&] {
            int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw 1;  // kept until killed
        });
        ASSERT_TRUE(other.ready());
        double t = LockTest::now();
        EXPECT_EQ(error_class([&] {
                      auto g = s.synch_with_guard();
                      c.value = 1;
                      g.update_file();
                  }),
                  "Timeout");
        EXPECT_GE(LockTest::now() - t, 0.45);
        struct stat after;
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "replaced while another process held its flock";
        EXPECT_EQ(LockTest::read_file(path), text);
        EXPECT_FALSE(std::filesystem::exists(lock_path));
        EXPECT_EQ(LockTest::list_dir(dir), (std::set<std::string>{"counter"}));
    }
    {
        auto g = s.synch_with_guard();
        c.value = 2;
        g.update_file();
    }
    EXPECT_EQ(LockTest::read_file(path), (Json{{"counter", 2}}.dump()));
}

// A writer killed between making its temporary file and the rename leaves
// it behind, flocked while the writer lived; the next holder of the lock
// removes it. Temporaries whose creator lives, and names of another shape
// or of another file, stay.
TEST_F(StateFileTest, TheNextLockHolderRemovesTheTemporariesOfDeadWritersOnly) {
    Counter c;
    { StateFile init({.state_file = path, .data_obj = &c, .locker = fast_locker()}); }
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t writer = ::fork();
    if (writer == 0) {
        struct Stuck : Counter {
            int fd;
            explicit Stuck(int fd) : fd(fd) {}
            void save_to_cache(SafeFile::Handle& fh) override {
                fh.write_all("{\"counter\":");
                (void)!::write(fd, "x", 1);
                ::pause();
            }
        };
        try {
            Stuck stuck(ready[1]);
            StateFile st({.state_file = path, .data_obj = &stuck, .locker = fast_locker()});
            auto g = st.synch_with_guard();
            g.update_file();
        } catch (...) {
        }
        ::_exit(3);
    }
    ::close(ready[1]);
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    ::close(ready[0]);
    std::string temp;
    for (const auto& name : LockTest::list_dir(dir))
        if (name.rfind("counter.tmp." + std::to_string(writer) + ".", 0) == 0) temp = dir + "/" + name;
    ASSERT_FALSE(temp.empty()) << "the writer's temporary file names its pid";
    {
        int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "its creator's flock is on it";
        ::close(fd);
    }
    ::kill(writer, SIGKILL);
    int status;
    ::waitpid(writer, &status, 0);
    ASSERT_TRUE(std::filesystem::exists(temp));

    // A live writer's temporary (flocked), and files that only look alike.
    const std::string live = path + ".tmp.1.abc";
    LockTest::Holder creator([&] {
        int fd = ::open(live.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw 1;
    });
    ASSERT_TRUE(creator.ready());
    for (const char* other : {"counter.tmp.notes", "counter.tmp.", "other.tmp.1.ab", "counter.old"})
        LockTest::write_file(dir + "/" + other, "keep", 0600);

    Counter next;
    StateFile s({.state_file = path, .data_obj = &next, .locker = fast_locker()});
    EXPECT_EQ(LockTest::list_dir(dir), (std::set<std::string>{"counter", "counter.tmp.1.abc", "counter.tmp.notes",
                                                              "counter.tmp.", "other.tmp.1.ab", "counter.old"}));
    EXPECT_EQ(next.value, 0);
}

// ---- durability and the flock around the replace, seen from the outside ----

const std::string kLockTraced = std::string(ORVANE_SUPPORT_DIR) + "/lock_traced";

// The system calls of one guarded write, in order: the new bytes are written
// and synced before the rename gives them the name, the directory is synced
// after it, and the file being replaced is flocked before the rename and let
// go only after it. A machine where this cannot be traced fails the test.
TEST(StateFile, TheNewFileIsOnDiskBeforeItsRenameAndTheOldOneStaysFlockedThroughIt) {
    TempDir tmp;
    const std::string dir = tmp / "state";
    const std::string target = dir + "/counter";
    {
        Counter c;
        StateFile init({.state_file = target, .data_obj = &c, .locker = fast_locker()});
    }
    OrvaneTest::Traced t;
    ASSERT_TRUE(OrvaneTest::run_traced({kLockTraced, "statefile", target},
                                       "openat,write,fsync,rename,renameat,renameat2,flock,close", t));
    const std::string& trace = t.trace;
    const int status = t.status;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << t.output << trace;
    ASSERT_EQ(LockTest::read_file(target), (Json{{"counter", 5}}.dump()));

    const std::vector<std::string> lines = t.lines();
    const size_t none = lines.size();
    // The first line from `from` on holding every needle, or `none`.
    auto find = [&](size_t from, std::initializer_list<std::string> needles) {
        for (size_t i = from; i < lines.size(); ++i) {
            bool all = true;
            for (const auto& n : needles) all = all && lines[i].find(n) != std::string::npos;
            if (all) return i;
        }
        return none;
    };
    auto result_of = [&](size_t i) { return lines[i].substr(lines[i].rfind("= ") + 2); };

    size_t renamed = find(0, {"rename", "\"" + target + ".tmp.", "\"" + target + "\")"});
    ASSERT_NE(renamed, none) << trace;
    size_t made = find(0, {"openat(", "\"" + target + ".tmp.", "O_CREAT"});
    ASSERT_LT(made, renamed) << trace;
    const std::string temp_fd = result_of(made);
    size_t written = find(made, {"write(" + temp_fd + ","});
    size_t synced = find(made, {"fsync(" + temp_fd + ")"});
    EXPECT_LT(written, synced) << trace;
    EXPECT_LT(synced, renamed) << "the new bytes must be on disk before the name points to them\n" << trace;

    size_t opened = none;
    for (size_t i = find(0, {"openat(", "\"" + target + "\", O_RDWR"}); i < renamed;
         i = find(i + 1, {"openat(", "\"" + target + "\", O_RDWR"}))
        opened = i;
    ASSERT_NE(opened, none) << "the file being replaced is opened under the guard\n" << trace;
    const std::string old_fd = result_of(opened);
    size_t flocked = find(opened, {"flock(" + old_fd + ", LOCK_EX", "= 0"});
    EXPECT_LT(flocked, renamed) << trace;
    size_t released = std::min(find(opened, {"close(" + old_fd + ")"}), find(opened, {"flock(" + old_fd + ", LOCK_UN"}));
    EXPECT_GT(released, renamed) << "the old file's flock must last until its successor has the name\n" << trace;

    size_t dir_opened = find(renamed, {"openat(", "\"" + dir + "\", O_RDONLY", "O_DIRECTORY"});
    ASSERT_NE(dir_opened, none) << trace;
    EXPECT_NE(find(dir_opened, {"fsync(" + result_of(dir_opened) + ")"}), none)
        << "the directory must be synced after the rename\n" << trace;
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
        // The kill's moment is random, but only once the writer has got
        // going: on a loaded machine a child can take longer to start than
        // the whole random wait, and then no round would test anything.
        int started[2];
        ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(started[0]);
            try {
                Big c;
                StateFile s({.state_file = path, .data_obj = &c, .locker = fast_locker()});
                bool told = false;
                while (true) {
                    auto g = s.synch_with_guard();
                    ++c.value;
                    g.update_file();
                    if (!told) {
                        told = ::write(started[1], "x", 1) == 1;
                    }
                }
            } catch (...) {
            }
            ::_exit(3);
        }
        ::close(started[1]);
        char byte;
        ASSERT_EQ(::read(started[0], &byte, 1), 1) << "the writer never wrote in round " << round;
        ::close(started[0]);
        ::usleep(rand_r(&seed) % 8000);
        ::kill(pid, SIGKILL);
        int st;
        ::waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFSIGNALED(st)) << "the writer failed on its own in round " << round;
        Big check;
        StateFile s({.state_file = path, .data_obj = &check, .locker = fast_locker()});
        ASSERT_GE(check.value, last) << round;
        last = check.value;
        // What the killed writer left, its lock and its temporary, is gone
        // once the next one has held the lock.
        ASSERT_EQ(LockTest::list_dir(tmp / "state"), std::set<std::string>{"counter"}) << round;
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

TEST(StateFilePolicies, APairWithoutAnObjectIsSkippedAndTheOthersApply) {
    StateFile::reset_policies_for_tests();
    auto locker = std::make_shared<SafeFile::FileLocker>();
    EXPECT_NO_THROW(StateFile::import({{"logger", std::shared_ptr<StateFile::Logger>()},
                                       {"locker", std::static_pointer_cast<StateFile::Locker>(locker)}}));
    EXPECT_EQ(StateFile::process_locker(), locker);
    EXPECT_NE(dynamic_cast<StateFile::DefaultLogger*>(StateFile::process_logger().get()), nullptr);
    StateFile::reset_policies_for_tests();
    EXPECT_NO_THROW(StateFile::import({{"locker", std::shared_ptr<StateFile::Locker>()}}));
    EXPECT_NE(dynamic_cast<StateFile::FileLocker*>(StateFile::process_locker().get()), nullptr);
    // An object of the wrong kind is still refused.
    StateFile::reset_policies_for_tests();
    EXPECT_THROW(StateFile::import({{"logger", std::static_pointer_cast<StateFile::Locker>(locker)}}), Exception);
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
        // A wait would last the whole minute: "at once" is well below it
        // however busy the machine.
        auto mine = fast_locker(60);
        double t = LockTest::now();
        bool refused = error_class([&] { mine->file_lock(shared + "/f"); }) == "IO::FileOpenError";
        bool quick = LockTest::now() - t < 20;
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
