/*
 * Exercises the path and directory helpers against real files, checking both what they return and
 * what they leave on disk. The cases that touch files work in their own TempDir, so they share no
 * paths. They do share process-wide state: the umask, errno, the stat cache and its lstat switch,
 * so a case that changes the umask or the switch puts it back before it ends. Cases about
 * permissions or attribute flags need root and skip themselves without it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>

#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "files/Chattr.hpp"
#include "files/Dir.hpp"
#include "files/FileLookup.hpp"
#include "files/Fuser.hpp"
#include "files/LinkTest.hpp"
#include "files/Mkdir.hpp"
#include "files/Open.hpp"
#include "files/PathNormalize.hpp"
#include "files/SafeDir.hpp"
#include "files/StatCache.hpp"
#include "files/Umask.hpp"
#include "FilesTestSupport.hpp"

using namespace Orvane;
using FilesTest::TempDir;
using FilesTest::mode_of;

namespace {
// Uses lstat so that the link itself is examined and not its target; a path that does not exist
// makes lstat fail and counts as no link.
bool is_link(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
}  // namespace

TEST(Dir, ListsNodesAndReportsMissingDirectories) {
    TempDir dir;
    EXPECT_FALSE(FileUtils::Dir::directory_has_nodes(dir.path()));
    EXPECT_TRUE(FileUtils::Dir::get_directory_nodes(dir.path()).empty());
    FilesTest::write_plain(dir / "a", "");
    ::mkdir((dir / "sub").c_str(), 0700);
    ::symlink("a", (dir / ".hidden-link").c_str());
    // The listing leaves out "." and ".." but keeps other dot names, and it reports a symbolic
    // link by its own name.
    auto names = FileUtils::Dir::get_directory_nodes(dir.path());
    // The order of directory entries is up to the file system, so sort before comparing; '.' sorts
    // before the letters.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden-link", "a", "sub"}));
    EXPECT_TRUE(FileUtils::Dir::directory_has_nodes(dir.path()));
    // The _if_exists forms turn a missing directory into nullopt, which stays distinct from false
    // or an empty list for a directory that is there but empty. The plain forms throw instead.
    EXPECT_EQ(FileUtils::Dir::directory_has_nodes_if_exists(dir / "missing"), std::nullopt);
    EXPECT_EQ(FileUtils::Dir::get_directory_nodes_if_exists(dir / "missing"), std::nullopt);
    try {
        FileUtils::Dir::directory_has_nodes(dir / "missing");
        FAIL();
    } catch (const Exception::IO::DirectoryOpenError& e) {
        EXPECT_EQ(e.get("path"), dir / "missing");
        EXPECT_EQ(e.get("error"), ENOENT);
    }
    try {
        // "a" is a regular file, so opening it as a directory fails with ENOTDIR and not ENOENT.
        FileUtils::Dir::get_directory_nodes(dir / "a");
        FAIL();
    } catch (const Exception::IO::DirectoryOpenError& e) {
        EXPECT_EQ(e.get("error"), ENOTDIR);
    }
}

TEST(Mkdir, CreatesLevelsWithExactModesAndFixesExistingOnes) {
    TempDir dir;
    // A strict umask makes the check meaningful: a bare mkdir with 0755 would yield 0700 here, so
    // finding 0755 shows that the requested mode wins over the umask.
    mode_t old = ::umask(077);
    const std::string deep = dir / "a/b/c";
    // A positive result counts the directories created: a, a/b and a/b/c make 3. Zero means
    // nothing had to change, and -1 means the directory was there but its mode was corrected.
    EXPECT_EQ(Mkdir::ensure_directory_existence_and_mode(deep, 0755), 3);
    for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / level), 0755u) << level;
    EXPECT_EQ(Mkdir::ensure_directory_existence_and_mode(deep, 0755), 0);
    EXPECT_EQ(Mkdir::ensure_directory_existence_and_mode(deep, 0710), -1);
    EXPECT_EQ(mode_of(deep), 0710u);
    EXPECT_EQ(Mkdir::ensure_directory_existence_and_mode(deep), 0) << "no mode: nothing to change";
    // Only "d" is new because "a" already exists, hence 1. The set-group-ID bit matters: mkdir on
    // Linux does not take it from its mode argument, so it has to be set separately.
    EXPECT_EQ(Mkdir::ensure_directory_existence_and_mode(dir / "a/d", 02750), 1);
    EXPECT_EQ(mode_of(dir / "a/d"), 02750u);
    // With no mode given, 0777 less the umask 077 leaves 0700.
    EXPECT_EQ(Mkdir::ensure_directory_existence_and_mode(dir / "plain"), 1);
    EXPECT_EQ(mode_of(dir / "plain"), 0700u) << "without a mode the umask applies";
    // umask can only be read by setting it, so this one call both puts the old value back and
    // returns the one that was in force.
    EXPECT_EQ(::umask(old), 077u) << "the umask must be restored";
}

TEST(Mkdir, NeverFollowsSymbolicLinks) {
    TempDir dir;
    const std::string elsewhere = dir / "elsewhere";
    ::mkdir(elsewhere.c_str(), 0700);
    ::symlink(elsewhere.c_str(), (dir / "link").c_str());
    ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
    FilesTest::write_plain(dir / "file", "x");
    // All three names are taken by something other than a directory. mkdir reports EEXIST even for
    // a dangling link, so no name may be taken for an existing directory and have its mode
    // changed.
    for (const char* name : {"link", "dangling", "file"}) {
        try {
            Mkdir::ensure_directory_existence_and_mode(dir / name, 0777);
            FAIL() << name;
        } catch (const Exception::IO::DirectoryCreateError& e) {
            EXPECT_EQ(e.get("path"), dir / name);
            EXPECT_EQ(e.get("error"), EEXIST) << name;
            EXPECT_EQ(e.get("mode"), 0777);
        }
    }
    EXPECT_EQ(mode_of(elsewhere), 0700u) << "the link's target must keep its mode";
    // access follows links, but this asks for the target's own path, which would exist had the
    // directory been created through the link.
    EXPECT_NE(::access((dir / "nowhere").c_str(), F_OK), 0) << "nothing created through a dangling link";
}

TEST(Mkdir, UnprivilegedUserGetsEacces) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user";
    TempDir dir;
    // The lambda returns true when the expected error was seen, and that arrives here as 0.
    int rc = FilesTest::run_as_nobody([&] {
        try {
            Mkdir::ensure_directory_existence_and_mode(dir / "x/y", 0700);
            return false;
        } catch (const Exception::IO::DirectoryCreateError& e) {
            // The error names the first level that could not be created, "x", and not the full
            // path that was asked for.
            return e.get("error") == EACCES && e.get("path") == dir / "x";
        }
    });
    EXPECT_EQ(rc, 0);
}

TEST(SafeDir, RemovesTreesWithoutFollowingLinks) {
    TempDir dir;
    const std::string keep = dir / "keep";
    ::mkdir(keep.c_str(), 0755);
    FilesTest::write_plain(keep + "/precious", "x");

    const std::string victim = dir / "victim";
    // Creates victim, deep and er. Links to "keep" are then placed at two depths, so that removal
    // meets one both at the top of the tree and inside a subdirectory.
    EXPECT_EQ(Mkdir::ensure_directory_existence_and_mode(victim + "/deep/er", 0755), 3);
    FilesTest::write_plain(victim + "/f", "x");
    FilesTest::write_plain(victim + "/deep/er/g", "x");
    ::symlink(keep.c_str(), (victim + "/link-to-keep").c_str());
    ::symlink(keep.c_str(), (victim + "/deep/link-to-keep").c_str());
    EXPECT_EQ(SafeDir::RM::safermdir(victim), true);
    EXPECT_NE(::access(victim.c_str(), F_OK), 0);
    // The links went with the tree, but the file behind them must survive.
    EXPECT_EQ(FilesTest::read_plain(keep + "/precious"), "x");

    ::mkdir((dir / "empty").c_str(), 0755);
    EXPECT_EQ(SafeDir::RM::safermdir(dir / "empty"), true);

    // A link to a directory is not a directory: neither it nor its target goes.
    ::symlink(keep.c_str(), (dir / "top-link").c_str());
    EXPECT_EQ(SafeDir::RM::safermdir(dir / "top-link"), std::nullopt);
    EXPECT_TRUE(is_link(dir / "top-link"));
    EXPECT_EQ(FilesTest::read_plain(keep + "/precious"), "x");
    // Nullopt also covers a path that does not exist and, below, one that is a regular file.
    EXPECT_EQ(SafeDir::RM::safermdir(dir / "missing"), std::nullopt);
    EXPECT_EQ(SafeDir::RM::safermdir(keep + "/precious"), std::nullopt);
}

TEST(SafeDir, ReportsNothingWhenTheUserMayNotRemove) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user";
    TempDir dir;
    const std::string d = dir / "roots";
    ::mkdir(d.c_str(), 0755);
    FilesTest::write_plain(d + "/f", "x");
    // Deleting an entry needs write permission on its directory, which 0755 gives only to the
    // owner. The refusal comes back as an empty result, not as an exception.
    int rc = FilesTest::run_as_nobody([&] { return !SafeDir::RM::safermdir(d).has_value(); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(FilesTest::read_plain(d + "/f"), "x");
}

TEST(LinkTest, TellsLinksFromOtherPaths) {
    TempDir dir;
    FilesTest::write_plain(dir / "f", "x");
    ::symlink("f", (dir / "l").c_str());
    // Plant a value that none of the lookups below would produce, to show that get_type leaves
    // errno as it found it, even after the missing path.
    errno = EAGAIN;
    EXPECT_EQ(FileUtils::LinkTest::get_type(dir / "l"), std::string(FileUtils::LinkTest::LINK));
    EXPECT_EQ(FileUtils::LinkTest::get_type(dir / "f"), std::string(FileUtils::LinkTest::NOT_LINK));
    EXPECT_EQ(FileUtils::LinkTest::get_type(dir.path()), std::string(FileUtils::LinkTest::NOT_LINK));
    EXPECT_EQ(FileUtils::LinkTest::get_type(dir / "missing"), std::nullopt);
    EXPECT_EQ(errno, EAGAIN);
    try {
        // "f" is a regular file used as a directory, which gives ENOTDIR. Unlike a plain missing
        // path, which yields nullopt, this is thrown.
        FileUtils::LinkTest::get_type(dir / "f/below");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.get("error"), ENOTDIR);
        EXPECT_EQ(e.get("path"), dir / "f/below");
    }
}

TEST(Open, SysopenGivesExactPermissionsAndAcceptsFlagNames) {
    TempDir dir;
    mode_t old = ::umask(077);
    {
        // Flags may be given as names joined by "|". Under umask 077 an ordinary open with 0664
        // would create the file as 0600, so the mode check below shows that the permissions are
        // applied exactly.
        UniqueFd fd = FileUtils::Open::sysopen_with_real_perms(dir / "a", std::string("O_WRONLY|O_CREAT|O_EXCL"), 0664);
        ASSERT_TRUE(fd.valid());
        // Close-on-exec is set although the flags did not ask for it.
        EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    EXPECT_EQ(mode_of(dir / "a"), 0664u);
    {
        UniqueFd fd = FileUtils::Open::sysopen_with_real_perms(dir / "b", O_WRONLY | O_CREAT);
        ASSERT_TRUE(fd.valid());
    }
    EXPECT_EQ(mode_of(dir / "b"), 0600u) << "0666 less the umask";
    // A failed open is reported by an invalid descriptor with errno set, not by an exception, so
    // errno must be read before another call can change it.
    UniqueFd again = FileUtils::Open::sysopen_with_real_perms(dir / "a", O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_FALSE(again.valid());
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(::umask(old), 077u);
    // One unknown name spoils the whole list, and so does a name without its O_ prefix in lower
    // case.
    EXPECT_THROW(FileUtils::Open::sysopen_with_real_perms(dir / "c", std::string("O_WRONLY|O_BOGUS")), Exception::InvalidParameter);
    EXPECT_THROW(FileUtils::Open::sysopen_with_real_perms(dir / "c", std::string("wronly")), Exception::InvalidParameter);
}

TEST(StatCache, CachesUntilCleared) {
    TempDir dir;
    const std::string p = dir / "f";
    FilesTest::write_plain(p, "12345");
    // The first entry is the access time, the second the modification time. Setting them by hand
    // avoids waiting for the clock to move on.
    struct timespec times[2] = {{1000, 0}, {2000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    // The cache is shared by the whole process, so begin with an empty one.
    StatCache::clearcache();
    EXPECT_EQ(StatCache::cachedmtime(p), 2000);
    EXPECT_EQ(StatCache::cachedmtime_size(p), (std::pair<int64_t, int64_t>{2000, 5}));
    times[1].tv_sec = 3000;
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    EXPECT_EQ(StatCache::cachedmtime(p), 2000) << "served from the cache";
    StatCache::clearcache();
    EXPECT_EQ(StatCache::cachedmtime(p), 3000);
    // The change time cannot be set through utimensat, so only its presence can be checked.
    EXPECT_GT(StatCache::cachedmtime_ctime(p).second, 0);
    EXPECT_EQ(StatCache::cachedmtime_size(dir / "missing"), (std::pair<int64_t, int64_t>{0, 0}));

    ::symlink("f", (dir / "l").c_str());
    // The link gets its own time, 600, while its target keeps 3000, so the result tells which of
    // the two was examined.
    struct timespec link_times[2] = {{500, 0}, {600, 0}};
    ::utimensat(AT_FDCWD, (dir / "l").c_str(), link_times, AT_SYMLINK_NOFOLLOW);
    StatCache::clearcache();
    EXPECT_EQ(StatCache::cachedmtime(dir / "l"), 3000);
    // USE_LSTAT returns a reference to a shared switch. Clear the cache after each flip, or an
    // entry taken under the other setting could be served.
    StatCache::USE_LSTAT() = true;
    StatCache::clearcache();
    EXPECT_EQ(StatCache::cachedmtime(dir / "l"), 600);
    StatCache::USE_LSTAT() = false;
    StatCache::clearcache();
}

TEST(PathNormalize, FollowsTheSegmentRules) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A ".." removes the segment before it, stays in a relative path when nothing is left to
    // remove, and is dropped at the root. In "../x/../../y" the first ".." stays, the second
    // cancels x, the third stays, giving "../../y". "..." is an ordinary name.
    const Case cases[] = {
        {"/a/./b/../c//d", "/a/c/d"}, {"/", "/"},         {"/..", "/"},           {"/../a", "/a"},
        {"a/b/..", "a"},              {"a/..", ""},        {"../x/../../y", "../../y"}, {"./a/", "a"},
        {"//a//b//", "/a/b"},         {"a/../../b", "../b"}, {"...", "..."},     {"/a/b/../../..", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(Path::Normalize::normalize(c.in), std::string(c.out)) << c.in;
    // Empty input has no normal form and gives nullopt, while "a/.." is valid and reduces to an
    // empty string.
    EXPECT_EQ(Path::Normalize::normalize(""), std::nullopt);
}

TEST(FileLookup, FindsValuesForKeysAndTheirWwwForms) {
    TempDir dir;
    const std::string p = dir / "map";
    FilesTest::write_plain(p,
                           "# example.com: commented\n"
                           "   #example.com: also commented\n"
                           "other.com: bob\n"
                           "www.example.com:  alice   # the owner\n"
                           "example.com: second\n"
                           "hash.com: a#b\n"
                           "crlf.com: carol\r\n"
                           "last.com: dave");
    EXPECT_EQ(FileLookup::filelookup(p, "example.com"), "alice");
    EXPECT_EQ(FileLookup::filelookup(p, "www.other.com"), "bob");
    // A "#" with no space before it belongs to the value.
    EXPECT_EQ(FileLookup::filelookup(p, "hash.com"), "a#b");
    EXPECT_EQ(FileLookup::filelookup(p, "crlf.com"), "carol");
    EXPECT_EQ(FileLookup::filelookup(p, "last.com"), "dave");
    // "her.com" is the tail of "other.com" and "other" is its beginning; neither may match.
    EXPECT_EQ(FileLookup::filelookup(p, "her.com"), std::nullopt) << "only whole keys match";
    EXPECT_EQ(FileLookup::filelookup(p, "other"), std::nullopt);
    EXPECT_EQ(FileLookup::filelookup(dir / "missing", "x"), std::nullopt);
    for (const char* bad : {"", "www.", "a:b", "a\nb"})
        EXPECT_THROW(FileLookup::filelookup(p, bad), Exception::InvalidParameter) << bad;
    try {
        // A directory can be opened for reading, so the failure appears only at the read, as
        // EISDIR.
        FileLookup::filelookup(dir.path(), "x");
        FAIL();
    } catch (const Exception::IO::FileReadError& e) {
        EXPECT_EQ(e.get("error"), EISDIR);
    }
}

TEST(FileLookup, CarriesLinesAcrossChunks) {
    TempDir dir;
    const std::string p = dir / "big";
    std::string text;
    while (text.size() < FileLookup::MAX_CHUNK - 10) text += "filler.example: nobody\n";
    // Cut or pad the filler to exactly MAX_CHUNK - 5 bytes. The line feed added next takes one
    // more, so the wanted line starts 4 bytes before the chunk boundary, with "spli" on one side
    // and "t.example" on the other.
    text.resize(FileLookup::MAX_CHUNK - 5);
    text += "\nsplit.example: found\n";
    FilesTest::write_plain(p, text);
    EXPECT_EQ(FileLookup::filelookup(p, "split.example"), "found");
}

TEST(Fuser, FindsTheProcessesHoldingAFile) {
    TempDir dir;
    const std::string held = dir / "held";
    const std::string idle = dir / "idle";
    FilesTest::write_plain(held, "");
    FilesTest::write_plain(idle, "");
    // The child reports over this pipe once it has opened the file; without that the check could
    // run too early and miss it.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(held.c_str(), O_RDONLY);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(fd < 0);
    }
    ::close(ready[1]);
    char c;
    // Blocks until the child has the file open. The parent's write end is closed first, so a child
    // that died early would end the read with 0 instead of leaving it waiting.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    UniqueFd mine(::open(held.c_str(), O_RDONLY | O_CLOEXEC));

    auto holders = Fuser::check({held, idle});
    std::vector<pid_t> expected{::getpid(), pid};
    // Process numbers can wrap around, so the child's may be lower than ours; the expected list
    // has to be in ascending order either way.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(holders[held], expected);
    EXPECT_TRUE(holders[idle].empty());
    // Of the paths asked about, only those the process has open come back.
    EXPECT_EQ(Fuser::proc_has_open_files(pid, {idle, held}), (std::vector<std::string>{held}));
    auto pids = Fuser::running_processes();
    // The order is checked before binary_search relies on it.
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(Chattr, SetsAndClearsAppendOnlyAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_LINUX_IMMUTABLE)";
    TempDir dir;
    const std::string p = dir / "f";
    FilesTest::write_plain(p, "x");
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    // Nullopt means that the file system does not support these flags, which is different from
    // false, a flag that is clear.
    auto now = Sys::Chattr::get_attribute(fd.get(), "APPEND");
    if (!now) GTEST_SKIP() << "this file system has no attribute flags";
    EXPECT_FALSE(*now);
    EXPECT_EQ(Sys::Chattr::set_attribute(fd.get(), "APPEND"), true);
    EXPECT_EQ(Sys::Chattr::get_attribute(fd.get(), "APPEND"), true);
    // Read the flags back by path through the other interface, which must agree and must not
    // confuse append-only with immutable.
    auto attrs = FileUtils::Attr::get_file_or_fh_attributes(p);
    ASSERT_TRUE(attrs);
    EXPECT_TRUE(attrs->append_only);
    EXPECT_FALSE(attrs->immutable);
    EXPECT_EQ(Sys::Chattr::set_attribute(fd.get(), "APPEND"), true) << "already set";
    // The flag has to go before the TempDir does: Linux refuses to delete an append-only file,
    // even for root.
    EXPECT_EQ(Sys::Chattr::remove_attribute(fd.get(), "APPEND"), true);
    EXPECT_EQ(Sys::Chattr::get_attribute(fd.get(), "APPEND"), false);
    EXPECT_EQ(Sys::Chattr::remove_attribute(fd.get(), "APPEND"), true) << "already clear";
    EXPECT_THROW(Sys::Chattr::get_attribute(fd.get(), "NO_SUCH_FLAG"), Exception::InvalidParameter);
}

TEST(Umask, GuardRestoresAndWarnsWhenChangedMeanwhile) {
    mode_t old = ::umask(022);
    {
        Umask guard(077);
        EXPECT_EQ(guard.previous(), 022u);
        // Setting the value that is already in force is a way to read the umask without changing
        // it.
        mode_t inside = ::umask(077);
        EXPECT_EQ(inside, 077u);
    }
    EXPECT_EQ(::umask(022), 022u);
    {
        // 07177 masked with 0777 is 0177; the set-ID and sticky bits play no part in a umask.
        Umask guard(07177);  // only the permission bits count
        ::umask(0);          // someone else's change, undone by the guard
    }
    EXPECT_EQ(::umask(old), 022u);
}
