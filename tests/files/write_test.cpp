/*
 * Checks the file writers on real files: that a replacement is all or nothing, that modes come out
 * exact under any umask tried, and that failures leave neither temporary files nor open
 * descriptors. The writer is watched from several sides: killed in a child process, run as an
 * unprivileged user, and traced so that the order of its system calls can be read. The later tests
 * cover touchfile, with a recording script in place of the system command, and the JSON writers
 * that do nothing until their codec is loaded. Umask, working directory and loaded modules belong
 * to the whole process, so tests that change the umask put it back.
 */
#include "files/Write.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <vector>
#include <thread>

#include "core/Exception.hpp"
#include "core/LoadModule.hpp"
#include "core/Paths.hpp"
#include "files/codec/JSON.hpp"
#include "files/TouchFile.hpp"
#include "files/codec/WriteJSONLazy.hpp"
#include "files/UniqueFd.hpp"
#include "FilesTestSupport.hpp"
#include "../support/Strace.hpp"

using namespace Orvane;
namespace W = Orvane::FileUtils::Write;
using FilesTest::TempDir;
using FilesTest::mode_of;

namespace {

// A content that a torn write would give away: a header naming the
// version, a large body, and a trailer naming it again.
std::string versioned(char tag, size_t size) {
    // The tag fills the body too, so a mix of two versions differs from both. With size 300000 the
    // result is 300015 bytes: 8 for the header and 7 for the trailer.
    std::string s = std::string("begin-") + tag + "\n";
    s.append(size, tag);
    s += std::string("\nend-") + tag + "\n";
    return s;
}

}  // namespace

TEST(AtomicWrite, SurvivesSigkillAtRandomMomentsWithExactModes) {
    TempDir dir;
    const std::string target = dir / "state";
    // The two versions differ in length as well as in letters, so a short write or a leftover tail
    // of the longer one cannot pass as the other.
    const std::string a = versioned('a', 300000);
    const std::string b = versioned('b', 200000);
    // Gives the target complete content before the first kill; otherwise a child killed early in
    // round 0 would leave no file to compare.
    W::overwrite(target, a, {.mode = 0640});

    // The fixed seed repeats the same delays in each run, though where a kill lands still depends
    // on the scheduler.
    std::mt19937 rng(12345);
    const int kRounds = 300;
    // Stops a slow machine after about 18 seconds instead of 300 rounds; the check after the loop
    // still asks for at least 100.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(18);
    int rounds = 0, saw_b = 0, killed_mid_write = 0;
    for (; rounds < kRounds && std::chrono::steady_clock::now() < deadline; ++rounds) {
        // Even rounds use umask 0 and odd ones 077, which would turn a mode of 0640 into 0600 if
        // the writer relied on open alone.
        mode_t mask = rounds % 2 ? 077 : 0;
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::umask(mask);
            // The child never leaves this loop except by _exit or the signal, so it cannot go on
            // to run the parent's tests. It writes b first, because the target starts out as a:
            // finding b proves that a replacement went through.
            for (int i = 0;; ++i) {
                try {
                    W::overwrite(target, i % 2 ? a : b, {.mode = 0640});
                } catch (...) {
                    ::_exit(9);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that ended by itself hit an exception (status 9), so its round says nothing
        // about kills.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with status " << status;
        std::string now = FilesTest::read_plain(target);
        ASSERT_TRUE(now == a || now == b) << "torn content of size " << now.size() << " in round " << rounds;
        if (now == b) ++saw_b;
        ASSERT_EQ(mode_of(target), 0640u) << "umask " << mask;
        // A killed writer may leave its temporary file; that is all it may leave.
        DIR* d = ::opendir(dir.path().c_str());
        while (struct dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == ".." || name == "state") continue;
            // A leftover must carry the target's name at its end. It is counted and removed, so
            // that the next round counts just what its own kill left behind.
            ASSERT_TRUE(name.ends_with("state")) << name;
            ++killed_mid_write;
            ::unlink((dir / name).c_str());
        }
        ::closedir(d);
    }
    // These three checks keep the test from passing idly: enough rounds, at least one finished
    // replacement, and at least one kill that caught a temporary file.
    EXPECT_GE(rounds, 100);
    EXPECT_GT(saw_b, 0) << "the writer never got a write through";
    EXPECT_GT(killed_mid_write, 0) << "no kill landed inside a write";
}

TEST(AtomicWrite, GivesExactModeWhateverTheUmask) {
    TempDir dir;
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    // Covers umasks that would strip part of the mode (022 with 0664) or all of it (0777 with
    // 0640), and a file whose mode is 0.
    const Case cases[] = {{0, 0600}, {0, 0644}, {0, 0755}, {077, 0644}, {077, 0666}, {022, 0664}, {0777, 0640}, {0, 0}};
    mode_t old = ::umask(0);
    for (const Case& c : cases) {
        ::umask(c.umask);
        // The numbers are written in decimal: mode 0644 with umask 077 gives "m420_63". Each pair
        // differs, so no case replaces the file of another.
        std::string p = dir / ("m" + std::to_string(c.mode) + "_" + std::to_string(c.umask));
        W::overwrite(p, "x", {.mode = c.mode});
        EXPECT_EQ(mode_of(p), c.mode) << "umask " << c.umask;
        // umask can be read only by setting it; setting the expected value again returns the
        // current one and changes nothing.
        EXPECT_EQ(::umask(c.umask), c.umask) << "the writer must leave the umask as it was";
    }
    ::umask(old);
}

TEST(AtomicWrite, ReplacesContentAndReturnsOpenHandle) {
    TempDir dir;
    const std::string p = dir / "f";
    FilesTest::write_plain(p, "old old old");
    UniqueFd fd = W::overwrite(p, "new");
    ASSERT_TRUE(fd.valid());
    struct stat by_fd {}, by_path {};
    ::fstat(fd.get(), &by_fd);
    ::stat(p.c_str(), &by_path);
    // Equal inodes show that the returned handle is the file now under the name, not the one that
    // was replaced.
    EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
    EXPECT_EQ(FilesTest::read_plain(p), "new");
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 1u);
}

TEST(AtomicWrite, RemovesTemporaryFileOnEveryFailure) {
    TempDir dir;
    const std::string p = dir / "f";
    FilesTest::write_plain(p, "keep");
    // Taken before the first failure and compared after the last, so a descriptor leaked on any of
    // the paths between shows up.
    size_t fds = FilesTest::count_open_fds();

    // The callback refuses.
    EXPECT_THROW(W::overwrite(p, "new", {.before_installation = [](int) { throw_exception("Empty", Json{{"name", "x"}}); }}),
                 Exception::Empty);
    EXPECT_EQ(FilesTest::read_plain(p), "keep");
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 1u);

    // The rename cannot replace a non-empty directory.
    const std::string d = dir / "sub";
    ::mkdir(d.c_str(), 0755);
    FilesTest::write_plain(d + "/inside", "x");
    try {
        W::overwrite(d, "new");
        FAIL() << "renamed over a directory";
    } catch (const Exception::IO::RenameError& e) {
        EXPECT_EQ(e.get("newpath"), d);
        // rename reports EISDIR here, since a plain file is being moved onto a directory.
        EXPECT_EQ(e.get("error"), EISDIR);
    }
    // The two entries are f and sub; a third would be a temporary file left by the failed rename.
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 2u);

    // write() refuses an existing target.
    try {
        W::write(p, "new");
        FAIL() << "write replaced an existing file";
    } catch (const Exception::IO::LinkError& e) {
        EXPECT_EQ(e.get("newpath"), p);
        // A hard link fails with EEXIST when the name is taken, where a rename would silently
        // replace the file.
        EXPECT_EQ(e.get("error"), EEXIST);
    }
    EXPECT_EQ(FilesTest::read_plain(p), "keep");
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 2u);
    EXPECT_EQ(FilesTest::count_open_fds(), fds);

    EXPECT_THROW(W::overwrite("", "x"), Exception::MissingParameter);
    EXPECT_FALSE(W::overwrite_no_exceptions(dir / "missing-dir/f", "x"));
}

TEST(AtomicWrite, WriteCreatesNewFileByLink) {
    TempDir dir;
    const std::string p = dir / "fresh";
    W::write(p, "hello", {.mode = 0644});
    EXPECT_EQ(FilesTest::read_plain(p), "hello");
    EXPECT_EQ(mode_of(p), 0644u);
    struct stat st {};
    ::stat(p.c_str(), &st);
    // After link the inode has two names, the temporary and the final one; a count of 1 shows that
    // the temporary was unlinked.
    EXPECT_EQ(st.st_nlink, 1u) << "the temporary name must be gone";
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 1u);
}

TEST(AtomicWrite, FollowsLinksToTheirFinalTarget) {
    TempDir dir;
    FilesTest::write_plain(dir / "real", "old");
    ::symlink("real", (dir / "hop1").c_str());
    ::symlink((dir / "hop1").c_str(), (dir / "hop2").c_str());
    // hop2 holds an absolute path and hop1 a relative one, so both forms are resolved on the way
    // to real.
    W::overwrite(dir / "hop2", "new");
    EXPECT_EQ(FilesTest::read_plain(dir / "real"), "new");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "hop2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself must stay a link";

    ::symlink("loop-b", (dir / "loop-a").c_str());
    ::symlink("loop-a", (dir / "loop-b").c_str());
    try {
        W::overwrite(dir / "loop-a", "x");
        FAIL();
    } catch (const Exception::IO::ReadlinkError& e) {
        EXPECT_EQ(e.get("error"), ELOOP);
    }
}

TEST(AtomicWrite, RootRefusesLinkOwnedBySomeoneElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    const std::string secret = dir / "secret";
    FilesTest::write_plain(secret, "root data");
    const std::string link = dir / "planted";
    ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
    // Gives away the link itself while its target stays root's, so the refusal can come only from
    // who owns the link.
    ASSERT_EQ(::lchown(link.c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    try {
        W::overwrite(link, "attacker text");
        FAIL() << "followed a foreign link as root";
    } catch (const Exception::Permission& e) {
        EXPECT_EQ(e.get("path"), link);
        EXPECT_EQ(e.get("error"), EPERM);
    }
    EXPECT_EQ(FilesTest::read_plain(secret), "root data");
}

TEST(AtomicWrite, UnprivilegedUserGetsCreateErrorNamingPathAndErrno) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user";
    TempDir dir;
    const std::string mine = dir / "mine";
    ::mkdir(mine.c_str(), 0755);
    ::chown(mine.c_str(), FilesTest::kNobody, FilesTest::kNobody);
    const std::string locked = dir / "locked";
    ::mkdir(locked.c_str(), 0755);
    int rc = FilesTest::run_as_nobody([&] {
        W::overwrite(mine + "/f", "by nobody", {.mode = 0640});
        try {
            W::overwrite(locked + "/f", "x");
            return false;
        } catch (const Exception::IO::FileCreateError& e) {
            std::string p = e.get("path").get<std::string>();
            // The error names the temporary file that could not be created, not the target, hence
            // the test of its start and end instead of the whole path.
            return e.get("error") == EACCES && p.starts_with(locked + "/") && p.ends_with("f");
        }
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(FilesTest::read_plain(mine + "/f"), "by nobody");
    struct stat st {};
    ::stat((mine + "/f").c_str(), &st);
    EXPECT_EQ(st.st_uid, FilesTest::kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(FilesTest::count_entries(locked), 0u);
}

TEST(AtomicWrite, SucceedsOnceRenamedWhenTheDirectoryCannotBeOpenedToSyncIt) {
    TempDir dir;
    const std::string d = dir / "write-only";
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chown(d.c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    ASSERT_EQ(::chmod(d.c_str(), 0300), 0);  // write and search, no read: no open for the sync
    int rc = FilesTest::run_as_nobody([&] {
        // The first call creates the file and the later two replace it, so both kinds of write
        // meet the directory that cannot be opened. The last one uses the throwing form, where an
        // error after the rename would escape.
        if (!W::overwrite_no_exceptions(d + "/file", "older")) return false;
        if (!W::overwrite_no_exceptions(d + "/file", "newer")) return false;
        W::overwrite(d + "/file", "newest", {.mode = 0640});
        return true;
    });
    EXPECT_EQ(rc, 0) << "a replacement that was made was reported as failed";
    EXPECT_EQ(FilesTest::read_plain(d + "/file"), "newest");
    EXPECT_EQ(mode_of(d + "/file"), 0640u);
    EXPECT_EQ(FilesTest::count_entries(d), 1u);
}

TEST(AtomicWrite, WriteFhRewritesInPlaceAndTruncates) {
    TempDir dir;
    const std::string p = dir / "f";
    FilesTest::write_plain(p, "a much longer old content");
    UniqueFd fd(::open(p.c_str(), O_RDWR | O_CLOEXEC));
    // Five bytes go over 25, so without the truncation the old tail would still follow "short".
    W::write_fh(fd.get(), "short");
    EXPECT_EQ(FilesTest::read_plain(p), "short");
    UniqueFd ro(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_THROW(W::write_fh(ro.get(), "x"), Exception::IO::WriteError);
}

// ---- the writer's system calls, seen from the outside ----

namespace {

const std::string kTracedWriter = std::string(ORVANE_SUPPORT_DIR) + "/atomic_write_traced";

// The lines of the trace that contain every one of `needles`, in order.
std::vector<std::string> lines_with(const OrvaneTest::Traced& traced, std::initializer_list<std::string> needles) {
    std::vector<std::string> found;
    for (const std::string& line : traced.lines()) {
        bool all = true;
        // The needles may stand anywhere in the line and in any order; an empty list matches every
        // line.
        for (const auto& n : needles) all = all && line.find(n) != std::string::npos;
        if (all) found.push_back(line);
    }
    return found;
}

}  // namespace

TEST(AtomicWrite, SyncsTheFileBeforeTheRenameAndTheDirectoryAfter) {
    TempDir dir;
    const std::string target = dir / "durable";
    FilesTest::write_plain(target, "old");
    OrvaneTest::Traced t;
    ASSERT_TRUE(OrvaneTest::run_traced({kTracedWriter, target}, "openat,fsync,rename,renameat,renameat2", t));
    const std::string& trace = t.trace;
    ASSERT_TRUE(WIFEXITED(t.status) && WEXITSTATUS(t.status) == 0) << t.output << trace;
    EXPECT_EQ(FilesTest::read_plain(target), "traced content");

    // The descriptors of the temporary file and of the directory, from their opens.
    auto fd_of_open = [&](const std::string& needle) -> std::pair<size_t, std::string> {
        // Walks the openat lines and gives the offset of the first match with the text after its
        // last "= ": a line ending in "O_EXCL, 0600) = 3" gives "3". The offset lets later
        // searches start at that open, since a descriptor number may have been used for another
        // file before it.
        size_t at = 0;
        while ((at = trace.find("openat(", at)) != std::string::npos) {
            size_t eol = trace.find('\n', at);
            std::string line = trace.substr(at, eol - at);
            if (line.find(needle) != std::string::npos && line.find("= ") != std::string::npos) {
                return {at, line.substr(line.rfind("= ") + 2)};
            }
            at = eol;
        }
        return {std::string::npos, ""};
    };
    // The closing quote right after "durable" works because a temporary name ends with the
    // target's name.
    auto [tmp_open, tmp_fd] = fd_of_open("durable\", O_WRONLY|O_CREAT|O_EXCL");
    ASSERT_NE(tmp_open, std::string::npos) << trace;
    size_t tmp_sync = trace.find("fsync(" + tmp_fd + ")", tmp_open);
    size_t rename_at = trace.find("rename", tmp_open);
    ASSERT_NE(rename_at, std::string::npos) << trace;
    // A missing fsync fails here too: find then gives npos, the largest size_t, which is not less
    // than the rename's offset. If the directory reuses the descriptor number, its own fsync comes
    // after the rename and fails the check as well.
    EXPECT_LT(tmp_sync, rename_at) << "the file must be on disk before its name replaces the old one\n" << trace;
    auto [dir_open, dir_fd] = fd_of_open("\"" + dir.path() + "\", O_RDONLY|O_CLOEXEC|O_DIRECTORY");
    ASSERT_NE(dir_open, std::string::npos) << trace;
    EXPECT_GT(dir_open, rename_at);
    EXPECT_NE(trace.find("fsync(" + dir_fd + ")", dir_open), std::string::npos)
        << "the directory must be synced after the rename\n" << trace;
}

TEST(AtomicWrite, RunningOutOfTemporaryNamesNamesTheLastNameTried) {
    TempDir dir;
    const std::string target = dir / "crowded";
    OrvaneTest::Traced t;
    ASSERT_TRUE(OrvaneTest::run_traced({kTracedWriter, target, "--names-taken"}, "openat", t));
    ASSERT_TRUE(WIFEXITED(t.status) && WEXITSTATUS(t.status) == 1) << t.output;
    // The filter on EEXIST keeps just the tries that found their name taken, so the count below is
    // the number of names tried.
    std::vector<std::string> tries = lines_with(t, {"crowded\", O_WRONLY|O_CREAT|O_EXCL", "EEXIST"});
    ASSERT_EQ(tries.size(), 1024u) << t.trace;
    const std::string& last = tries.back();
    // Cuts out the text between the first pair of quotes, which is the path given to openat.
    const size_t open_quote = last.find('"') + 1;
    const std::string last_name = last.substr(open_quote, last.find('"', open_quote) - open_quote);
    EXPECT_NE(t.output.find("after 1024 attempts"), std::string::npos) << t.output;
    EXPECT_NE(t.output.find("(last name “" + last_name + "”)"), std::string::npos)
        << "the message must name " << last_name << ": " << t.output;
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 0u) << "no temporary file may be left";
}

// ---- touchfile ----

namespace {

struct timespec mtime_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

// A stand-in for the system touch under the test root that records its
// arguments, one a line, and changes nothing.
std::string install_recording_touch(const TempDir& root) {
    const std::string bin = root / "usr/bin";
    std::string p;
    // Made one level at a time, parent first. The chmod undoes the umask, because the unprivileged
    // test runs the script as nobody and it must be able to create args in this directory.
    for (const std::string& part : {std::string("/usr"), std::string("/usr/bin")}) {
        p = root.path() + part;
        ::mkdir(p.c_str(), 0777);
        ::chmod(p.c_str(), 0777);
    }
    // The script truncates args on each run, so the file holds the last call alone, and it does
    // not exist before the first. It exits with 0 once args is written, yet the tests expect false
    // from touchfile, as the file asked for was not touched.
    FilesTest::write_plain(bin + "/touch", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n", 0755);
    return bin + "/args";
}

}  // namespace

TEST(TouchFile, CreatesMissingFilesAndBringsOldTimesUpToNow) {
    TempDir dir;
    Paths::ScopedTestRoot root(dir.path());
    const std::string args = install_recording_touch(dir);

    const std::string fresh = dir / "fresh";
    EXPECT_TRUE(FileUtils::TouchFile::touchfile(fresh));
    EXPECT_EQ(FilesTest::read_plain(fresh), "");

    const std::string old = dir / "old";
    FilesTest::write_plain(old, "content");
    struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), past, 0), 0);
    EXPECT_TRUE(FileUtils::TouchFile::touchfile(old));
    // A day of margin above the old time, so the check does not depend on the clock's exact value.
    EXPECT_GT(mtime_of(old).tv_sec, 1000000000 + 86400);
    EXPECT_EQ(FilesTest::read_plain(old), "content") << "touching must not change the content";

    EXPECT_FALSE(FileUtils::TouchFile::touchfile(dir / "no-such-dir/f"));
    EXPECT_FALSE(FileUtils::TouchFile::touchfile(""));
    // The call with an empty name came after this one and would have overwritten the record if it
    // had run the command.
    EXPECT_EQ(FilesTest::read_plain(args), "--\n" + dir.path() + "/no-such-dir/f\n")
        << "only the hopeless case reaches the command";
}

TEST(TouchFile, UnprivilegedUserFallsBackToTheCommandWithOptionsEnded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user";
    TempDir dir;
    Paths::ScopedTestRoot root(dir.path());
    const std::string args = install_recording_touch(dir);
    // A root file that nobody may neither write nor re-time; its name looks
    // like an option.
    const std::string work = dir / "work";
    ::mkdir(work.c_str(), 0755);
    FilesTest::write_plain(work + "/-r", "root's", 0644);
    struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, (work + "/-r").c_str(), past, 0);

    int rc = FilesTest::run_as_nobody([&] {
        // Being inside the directory lets the bare name "-r" be passed, which a command would take
        // for an option without the "--" before it.
        if (::chdir(work.c_str()) != 0) return false;
        if (FileUtils::TouchFile::touchfile("-r", false, true)) return false;
        // Must be read before the next call, which does run the command and creates args.
        if (FilesTest::read_plain(args) != "<missing>") return false;  // fail_ok tries nothing more
        return !FileUtils::TouchFile::touchfile("-r");
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(FilesTest::read_plain(args), "--\n-r\n");
    EXPECT_EQ(mtime_of(work + "/-r").tv_sec, 1000000000);
    EXPECT_EQ(FilesTest::read_plain(work + "/-r"), "root's");
}

// ---- JSON written only when the codec is loaded ----

TEST(WriteJSONLazy, WritesNothingUntilTheCodecIsLoadedThenExactModesAndText) {
    namespace Lazy = Orvane::FileUtils::Write::JSON::Lazy;
    TempDir dir;
    const std::string p = dir / "cache.json";
    const Json data = {{"b", 1}, {"a", {true, "x"}}};
    // Modules stay loaded for the process, so this half runs only if no earlier test has loaded
    // the codec.
    if (!LoadModule::module_is_loaded(Orvane::JSON::kModuleName)) {
        EXPECT_FALSE(Lazy::write_file(p, data));
        EXPECT_FALSE(Lazy::write_file_pretty(p, data));
        EXPECT_EQ(FilesTest::read_plain(p), "<missing>");
    }
    LoadModule::load_module(Orvane::JSON::kModuleName);

    mode_t old = ::umask(077);
    EXPECT_TRUE(Lazy::write_file(p, data, 0644));
    EXPECT_EQ(FilesTest::read_plain(p), Orvane::JSON::Dump(data));
    EXPECT_EQ(mode_of(p), 0644u);
    // Replaces the 0644 file with the default mode: the result is 0600, so the old file's mode is
    // not carried over.
    EXPECT_TRUE(Lazy::write_file_pretty(p, data));
    EXPECT_EQ(FilesTest::read_plain(p), Orvane::JSON::pretty_dump(data));
    // Shows that the two formats differ for this data; otherwise the comparisons above could not
    // tell which one was written.
    EXPECT_NE(Orvane::JSON::pretty_dump(data), Orvane::JSON::Dump(data));
    EXPECT_EQ(mode_of(p), 0600u);
    ::umask(old);

    // An open handle is rewritten in place with the mode set.
    const std::string h = dir / "handle.json";
    // The 500 old bytes are longer than the JSON text, so a missing truncation would leave a tail,
    // and 0644 differs from the 0600 expected below.
    FilesTest::write_plain(h, std::string(500, 'z'), 0644);
    UniqueFd fd(::open(h.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(Lazy::write_file(fd.get(), data));
    EXPECT_EQ(FilesTest::read_plain(h), Orvane::JSON::Dump(data));
    EXPECT_EQ(mode_of(h), 0600u);
    EXPECT_THROW(Lazy::write_file(dir / "missing-dir/x.json", data), Exception::IO::FileCreateError);
}
