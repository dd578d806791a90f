/*
 * Checks the file-reading functions against real files, pipes, /proc entries and directories,
 * comparing results byte for byte. Apart from the pipe and /proc tests, each test fills its own
 * TempDir and reads back what it wrote there. Failures come in two styles, and both are pinned
 * down: some calls throw an exception carrying the path and errno, others answer with nullopt or
 * false. Permission checks need root, because they create a root-only file and then read it
 * through run_as_nobody.
 */
#include "files/LoadFile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/Exception.hpp"
#include "core/WriteAll.hpp"
#include "files/Read.hpp"
#include "files/Slurper.hpp"
#include "FilesTestSupport.hpp"

using namespace Orvane;
using FilesTest::TempDir;

namespace {
// The i / 251 term shifts the sequence by one letter every 251 bytes, so it repeats only after 251
// * 26 = 6526 bytes rather than 26, and a chunk that is dropped, doubled or misplaced shows up. At
// i = 250 the letter is 'i' (1750 % 26 = 8), at i = 251 it is 'q' (1758 % 26 = 16). The output
// holds only lowercase letters, never a line feed, which the line-counting test relies on.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}
}  // namespace

TEST(LoadFile, ReadsWholeFilesAndRangesAroundTheChunkSize) {
    TempDir dir;
    const size_t chunk = LoadFile::ReadFast::READ_CHUNK, probe = LoadFile::ReadFast::PROBE_CHUNK;
    // Sizes sit one below, on and one above both chunk sizes, where a loop that takes a full read
    // for the end, or the reverse, would go wrong.
    for (size_t size : {size_t(0), size_t(1), probe - 1, probe, probe + 1, chunk - 1, chunk, chunk + 1, 3 * chunk + 17}) {
        const std::string p = dir / ("f" + std::to_string(size));
        const std::string content = pattern(size);
        FilesTest::write_plain(p, content);
        EXPECT_EQ(LoadFile::load(p), content) << size;
        // substr(5) throws on the files of 0 and 1 bytes, so the range checks leave those out.
        if (size > 10) {
            EXPECT_EQ(LoadFile::load(p, 5), content.substr(5)) << size;
            // The second argument is a start offset and the third a length: 3, 4 gives bytes 3 to
            // 6.
            EXPECT_EQ(LoadFile::load(p, 3, 4), content.substr(3, 4)) << size;
            EXPECT_EQ(LoadFile::load(p, std::nullopt, size + 100), content) << "a length past the end";
            // An open descriptor is read from where it stands, not from the
            // start the file's size is counted from.
            UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
            EXPECT_EQ(LoadFile::read_open(fd.get(), p), content.substr(7)) << size;
            std::string appended = "kept";
            // read_open has left the descriptor at the end, so this call finds 0 bytes. It must
            // append to the string it is given, not clear it.
            EXPECT_EQ(LoadFile::ReadFast::read_all_fast(fd.get(), appended), 0u) << "at the end already";
            EXPECT_EQ(appended, "kept");
        }
    }
}

TEST(LoadFile, ReadsPipesToTheirEnd) {
    // Trickled pieces give short reads; one large write fills reads of every
    // size up to the largest chunk.
    const std::string large = pattern(3 * LoadFile::ReadFast::READ_CHUNK + 17);
    for (bool trickle : {true, false}) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        UniqueFd r(fds[0]);
        // The writer needs its own process: a pipe holds a limited amount, so writing the large
        // text before anyone reads would block forever.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            // _exit ends the child without running the test framework's exit handlers or the
            // destructors copied from the parent. Its code tells the parent whether the whole text
            // was written.
            if (!trickle) ::_exit(Orvane::write_all_fd(fds[1], large) ? 0 : 1);
            for (int i = 0; i < 50; ++i) {
                (void)!::write(fds[1], "0123456789", 10);
                ::usleep(200);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        // A pipe reports its end only when every write descriptor is closed. The parent has just
        // closed its copy and the child's goes when it exits; otherwise this read would never
        // return.
        const std::string got = LoadFile::read_open(r.get(), "pipe");
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
        // Trickled input is 50 writes of 10 bytes, hence 500. The large text is compared inside
        // EXPECT_TRUE so that a mismatch prints the size instead of both strings.
        if (trickle)
            EXPECT_EQ(got.size(), 500u);
        else
            EXPECT_TRUE(got == large) << got.size();
    }
}

TEST(LoadFile, ReadsFilesWhoseSizeTheSystemDoesNotKnow) {
    // /proc gives its files a size of 0; the text comes from the reads alone.
    const std::string mounts = LoadFile::load("/proc/self/mountinfo");
    EXPECT_GT(mounts.size(), 0u);
    EXPECT_EQ(mounts.back(), '\n');
    // The trailing space is part of the comparison, so pid 123 does not match a line that starts
    // with 1234.
    EXPECT_EQ(LoadFile::load("/proc/self/stat").substr(0, std::to_string(::getpid()).size() + 1),
              std::to_string(::getpid()) + " ");
}

TEST(LoadFile, MissingAndRefusedPathsGiveTheDocumentedOutcome) {
    TempDir dir;
    FilesTest::write_plain(dir / "real", "content");
    ::symlink("real", (dir / "link").c_str());
    FilesTest::write_plain(dir / "plain", "x");

    try {
        LoadFile::load(dir / "missing");
        FAIL();
    } catch (const Exception::IO::FileOpenError& e) {
        EXPECT_EQ(e.get("path"), dir / "missing");
        EXPECT_EQ(e.get("error"), ENOENT);
    }
    EXPECT_EQ(LoadFile::load_if_exists(dir / "missing"), std::nullopt);
    // A regular file used as a directory counts as absent too, just like ENOENT.
    EXPECT_EQ(LoadFile::load_if_exists(dir / "plain/below"), std::nullopt) << "ENOTDIR";
    EXPECT_EQ(LoadFile::load_if_exists(dir / "link"), "content");
    EXPECT_EQ(LoadFile::load_nofollow_if_exists(dir / "link"), std::nullopt);
    EXPECT_EQ(LoadFile::load_nofollow_if_exists(dir / "real"), "content");
    try {
        // Opening a directory read-only succeeds and the first read fails, so the error is
        // FileReadError and not FileOpenError.
        LoadFile::load(dir.path());
        FAIL() << "read a directory";
    } catch (const Exception::IO::FileReadError& e) {
        EXPECT_EQ(e.get("path"), dir.path());
        EXPECT_EQ(e.get("error"), EISDIR);
    }
    EXPECT_EQ(LoadFile::loadfile(dir / "missing"), std::nullopt);
    EXPECT_EQ(LoadFile::loadbinfile(dir / "real"), "content");
}

TEST(LoadFile, UnprivilegedUserIsRefusedWithEaccesButMissingStaysQuiet) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user";
    TempDir dir;
    FilesTest::write_plain(dir / "secret", "root only", 0600);
    // The lambda's true arrives as exit code 0. Finding "missing" quietly absent also shows that
    // the directory itself can be searched, so the EACCES comes from the file's 0600 mode.
    int rc = FilesTest::run_as_nobody([&] {
        try {
            LoadFile::load_if_exists(dir / "secret");
            return false;
        } catch (const Exception::IO::FileOpenError& e) {
            return e.get("error") == EACCES && e.get("path") == dir / "secret" &&
                   !LoadFile::load_if_exists(dir / "missing");
        }
    });
    EXPECT_EQ(rc, 0);
}

TEST(LoadFile, OlderEntryPointsTakeOptionsAndGiveTextOrLinesOrNothing) {
    TempDir dir;
    // The explicit length 11 (4 + 5 + 2 bytes) keeps the NUL, where a plain C string would stop.
    // The bytes also cover a carriage return and a value that is not valid UTF-8.
    const std::string bytes = std::string("one\ntwo\r\n\0\xff", 11) + "\nlast";
    FilesTest::write_plain(dir / "f", bytes);
    const std::vector<std::string> lines = {"one\n", "two\r\n", std::string("\0\xff\n", 3), "last"};
    using Contents = LoadFile::Contents;
    EXPECT_EQ(LoadFile::loadfile_r(dir / "f"), Contents(bytes));
    EXPECT_EQ(LoadFile::loadfile_r(dir / "f", {.binmode = true}), Contents(bytes));
    EXPECT_EQ(LoadFile::loadfile_r(dir / "f", {.array_ref = true}), Contents(lines));
    EXPECT_EQ(LoadFile::loadfile_r(dir / "f", {.binmode = true, .array_ref = true}), Contents(lines));
    EXPECT_EQ(LoadFile::loadfile(dir / "f", {.array_ref = true}), Contents(lines));
    EXPECT_EQ(LoadFile::loadfile(dir / "f", {.binmode = true}), Contents(bytes));
    FilesTest::write_plain(dir / "empty", "");
    // An empty file gives no lines at all, not one empty line.
    EXPECT_EQ(LoadFile::loadfile_r(dir / "empty", {.array_ref = true}), Contents(std::vector<std::string>{}));

    // Nothing when the open fails, and nothing when a read fails (a directory
    // opens for reading, then refuses the read).
    for (const LoadFile::Options& o : {LoadFile::Options{}, LoadFile::Options{.array_ref = true}}) {
        EXPECT_EQ(LoadFile::loadfile_r(dir / "missing", o), std::nullopt);
        EXPECT_EQ(LoadFile::loadfile(dir / "missing", o), std::nullopt);
        EXPECT_EQ(LoadFile::loadfile_r(dir.path(), o), std::nullopt);
        EXPECT_EQ(LoadFile::loadfile(dir.path(), o), std::nullopt);
    }
    // A plain return rather than a skip, since the checks above have already run for any user.
    if (::geteuid() != 0) return;
    FilesTest::write_plain(dir / "secret", "root only", 0600);
    EXPECT_EQ(FilesTest::run_as_nobody([&] { return !LoadFile::loadfile_r(dir / "secret", {.array_ref = true}); }), 0);
}

TEST(LoadFile, LinesKeepTheirLineFeeds) {
    TempDir dir;
    FilesTest::write_plain(dir / "f", "one\ntwo\n\nlast");
    EXPECT_EQ(LoadFile::loadfileasarrayref(dir / "f"), (std::vector<std::string>{"one\n", "two\n", "\n", "last"}));
    // read_lines strips the line feeds that loadfileasarrayref keeps, so the blank line is "" here
    // and "\n" there. A last line without a feed is delivered by both.
    EXPECT_EQ(Slurper::read_lines(dir / "f"), (std::vector<std::string>{"one", "two", "", "last"}));

    std::vector<std::string> seen;
    // emplace_back copies each view into a string, so the check does not depend on how long the
    // view stays valid.
    EXPECT_TRUE(FileUtils::Read::for_each_line(dir / "f", [&](std::string_view l) { seen.emplace_back(l); }));
    EXPECT_EQ(seen, (std::vector<std::string>{"one\n", "two\n", "\n", "last"}));

    // Lines longer than one read and lines split across reads arrive whole.
    std::string big = pattern(200000) + "\nshort\n" + pattern(70000);
    FilesTest::write_plain(dir / "big", big);
    std::string joined;
    size_t count = 0;
    FileUtils::Read::for_each_line(dir / "big", [&](std::string_view l) {
        joined += l;
        ++count;
    });
    // Joining the pieces proves no byte was lost, and the count proves the 200000-letter and
    // 70000-letter lines were not handed over in parts.
    EXPECT_EQ(joined, big);
    EXPECT_EQ(count, 3u);
}

TEST(LoadFile, IteratorErrorsNamePathAndErrno) {
    TempDir dir;
    try {
        FileUtils::Read::for_each_line(dir / "missing", [](std::string_view) {});
        FAIL();
    } catch (const Exception::IO::FileOpenError& e) {
        EXPECT_EQ(e.get("error"), ENOENT);
    }
    try {
        FileUtils::Read::for_each_line(dir.path(), [](std::string_view) {});
        FAIL();
    } catch (const Exception::IO::FileReadError& e) {
        EXPECT_EQ(e.get("path"), dir.path());
        EXPECT_EQ(e.get("error"), EISDIR);
    }
    try {
        FileUtils::Read::for_each_directory_node(dir / "missing", [](const std::string&) {});
        FAIL();
    } catch (const Exception::IO::DirectoryOpenError& e) {
        EXPECT_EQ(e.get("path"), dir / "missing");
        EXPECT_EQ(e.get("error"), ENOENT);
    }
    // The _if_exists form reports the same missing directory by returning false.
    EXPECT_FALSE(FileUtils::Read::for_each_directory_node_if_exists(dir / "missing", [](const std::string&) {}));
    // What the callback throws passes through untouched.
    FilesTest::write_plain(dir / "f", "a\nb\n");
    EXPECT_THROW(FileUtils::Read::for_each_line(dir / "f", [](std::string_view) { throw_exception("Empty", Json{{"name", "x"}}); }),
                 Exception::Empty);
}

TEST(Slurper, ReadsDirectoriesAndWritesAtomically) {
    TempDir dir;
    // Compared again at the end, after a failed write and a throwing read_dir, so the error paths
    // must close their descriptors as well.
    size_t fds = FilesTest::count_open_fds();
    EXPECT_TRUE(Slurper::write(dir / "a", "A", 0644));
    EXPECT_TRUE(Slurper::write(dir / "b", "B"));
    EXPECT_EQ(Slurper::read(dir / "a"), "A");
    struct stat st {};
    ::stat((dir / "a").c_str(), &st);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    auto names = Slurper::read_dir(dir.path());
    // Directory order is unspecified, so the names are sorted first. The exact match also rules
    // out "." and ".." and any temporary file left behind by write.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(Slurper::write(dir / "no/such/dir", "x"));
    EXPECT_THROW(Slurper::read_dir(dir / "none"), Exception::IO::DirectoryOpenError);
    EXPECT_EQ(FilesTest::count_open_fds(), fds);
}
