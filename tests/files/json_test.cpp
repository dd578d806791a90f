// The JSON front: file loads and dumps against real files, pipes and
// descriptors, the look-ahead test, booleans, the `\u` pre-pass, the quiet
// loaders, the serializer of privileged calls and the mix-ins.
#include "files/codec/JSON.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/Child.hpp"
#include "../support/Usage.hpp"
#include "FilesTestSupport.hpp"
#include "core/Exception.hpp"
#include "core/LoadModule.hpp"
#include "files/codec/AdminBinSerializer.hpp"
#include "files/codec/JSONCodec.hpp"
#include "files/codec/JSONMixins.hpp"
#include "files/UniqueFd.hpp"

using namespace Orvane;
using FilesTest::TempDir;
namespace Ser = Orvane::AdminBin::Serializer;

namespace {

// The structure starts zeroed, so a path that cannot be examined reports mode 0. The mask drops
// the file type and keeps the permission, set-id and sticky bits.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A pipe whose write end has been filled with `content` and closed.
UniqueFd pipe_with(const std::string& content) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return UniqueFd();
    UniqueFd r(fds[0]), w(fds[1]);
    // The content is written before anyone reads, so it has to fit into the pipe's buffer; a
    // larger text would block here for good. The `!` merely quiets the warning about an unused
    // result.
    if (!content.empty()) (void)!::write(w.get(), content.data(), content.size());
    // Returning destroys `w` and closes the write end. The reader depends on this to find the end
    // of the input after the content instead of waiting for more.
    return r;
}

UniqueFd open_read(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// Moving by zero from the current place reports the offset without changing it. On a pipe the call
// fails and gives -1.
off_t position(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

// Runs `body` in a forked child; its exit status (0 when body returned true).
int in_child(const std::function<bool()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // Starts out as failure, and an exception gets its own status 2, so a body that threw can
        // be told from one that returned false. The child leaves through _exit, which keeps it
        // from running the exit handlers or flushing the buffers it inherited from the test
        // process.
        int code = 1;
        try {
            code = body() ? 0 : 1;
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal becomes 128 plus the signal number and so cannot pass for the 0 of
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// ==== Loading from descriptors and paths ==================================

TEST(JSONLoadFile, ReadsPathsAndDescriptorsWhole) {
    TempDir dir;
    std::string path = dir / "state.json";
    FilesTest::write_plain(path, R"({"queue":["a","b"]})");
    EXPECT_EQ(JSON::LoadFile(path), Json::parse(R"({"queue":["a","b"]})"));
    UniqueFd fd = open_read(path);
    EXPECT_EQ(JSON::LoadFile(fd.get())["queue"][1], "b");
    // A pipe has no size to ask for and cannot be rewound, so this covers reading until the end of
    // the input, with both relaxed forms in one text.
    UniqueFd p = pipe_with("[1,2,] # relaxed\n");
    EXPECT_EQ(JSON::LoadFileRelaxed(p.get()), Json::array({1, 2}));
    FilesTest::write_plain(path, "[1,2,]");
    EXPECT_THROW(JSON::LoadFile(path), Exception::JSONParseError);
    EXPECT_EQ(JSON::LoadFileRelaxed(path), Json::array({1, 2}));
}

TEST(JSONLoadFile, SafeLoadFileStopsAtTheLimitOnADescriptorButNotOnAPath) {
    TempDir dir;
    std::string path = dir / "big.json";
    // Two characters in front and two behind leave 99996 for the body. It is one long string, so
    // cutting the text anywhere short of its end leaves it unfinished and makes a parse error
    // certain.
    std::string big = "[\"" + std::string(100000 - 4, 'x') + "\"]";
    ASSERT_EQ(big.size(), 100000u);
    FilesTest::write_plain(path, big);

    UniqueFd fd = open_read(path);
    EXPECT_THROW(JSON::SafeLoadFile(fd.get()), Exception::JSONParseError);
    // The position tells exactly how much was consumed: the limit and not one byte more. A caller
    // can rely on the rest still being there in the descriptor.
    EXPECT_EQ(position(fd.get()), static_cast<off_t>(JSON::MAX_LOAD_LENGTH)) << "read past the limit";
    EXPECT_EQ(JSON::SafeLoadFile(path)[0].get<std::string>().size(), 100000u - 4);

    // A pipe delivers in pieces; the limit still holds exactly.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    pid_t writer = ::fork();
    if (writer == 0) {
        ::close(fds[0]);
        // Writes in pieces of 1000 bytes from a second process, because the text may exceed what a
        // pipe holds. The child has closed its copy of the read end first; while it held one, a
        // full pipe would block it even after the parent stopped reading.
        for (size_t off = 0; off < big.size(); off += 1000) (void)!::write(fds[1], big.data() + off, 1000);
        ::_exit(0);
    }
    // The parent must drop its own write end. As long as it stays open the pipe never reports its
    // end, and a loader that wanted more input would wait forever.
    w.reset();
    try {
        (void)JSON::SafeLoadFile(r.get());
        ADD_FAILURE() << "accepted a cut-off text";
    } catch (const Exception::JSONParseError& e) {
        // The length in the error is that of the text kept after the cut, not the 100000 bytes the
        // writer had to offer.
        EXPECT_EQ(e.get("length"), JSON::MAX_LOAD_LENGTH);
    }
    // Has to come before the wait. The writer may be blocked on a full pipe with the rest of the
    // text, and closing the last read end is what makes its write fail and lets it finish.
    r.reset();
    ::waitpid(writer, nullptr, 0);

    // LoadFileNoSetUTF8 takes its limit as given; 0 means none.
    UniqueFd again = open_read(path);
    EXPECT_EQ(JSON::LoadFileNoSetUTF8(again.get(), 0)[0].get<std::string>().size(), 100000u - 4);
    UniqueFd small = open_read(path);
    EXPECT_THROW(JSON::LoadFileNoSetUTF8(small.get(), 10), Exception::JSONParseError);
    EXPECT_EQ(position(small.get()), 10);
}

TEST(JSONLoadFile, ReportsMissingEmptyAndUnreadableInputs) {
    TempDir dir;
    std::string missing = dir / "missing.json";
    try {
        (void)JSON::LoadFile(missing);
        ADD_FAILURE() << "loaded a missing file";
    } catch (const Exception::IO::FileOpenError& e) {
        EXPECT_EQ(e.get("path"), missing);
        // The error field holds the numeric errno, so callers can tell a missing file from other
        // failures without reading the message.
        EXPECT_EQ(e.get("error"), ENOENT);
    }

    std::string empty = dir / "empty.json";
    FilesTest::write_plain(empty, "");
    try {
        (void)JSON::LoadFile(empty);
        ADD_FAILURE() << "loaded an empty file";
    } catch (const Exception::JSONParseError&) {
        // The handlers are tried in order. A parse error would land here and fail the test, while
        // the one below takes the error that names the file and calls it empty.
        ADD_FAILURE() << "an empty file must be reported as empty";
    } catch (const Exception& e) {
        EXPECT_NE(e.to_string().find(empty), std::string::npos) << e.to_string();
        EXPECT_NE(e.to_string().find("empty"), std::string::npos) << e.to_string();
    }
    UniqueFd empty_pipe = pipe_with("");
    // An empty descriptor is treated differently from an empty path: it goes to the parser as an
    // empty text and is refused as a syntax error.
    EXPECT_THROW(JSON::LoadFile(empty_pipe.get()), Exception::JSONParseError);

    // A read error is not the end of the input: a directory cannot be read.
    UniqueFd d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    try {
        (void)JSON::LoadFile(d.get(), std::string("the queue"));
        ADD_FAILURE() << "a failed read passed as an empty input";
    } catch (const Exception::IO::FileReadError& e) {
        // The caller's source name is what the error reports for a descriptor, which has no path
        // of its own to show.
        EXPECT_EQ(e.get("path"), "the queue");
        EXPECT_EQ(e.get("error"), EISDIR);
    }

    // An unreadable file, for a user who may not read it.
    std::string secret = dir / "secret.json";
    FilesTest::write_plain(secret, "{}", 0600);
    // Root is not held back by permission bits, so the check has to run as another user. The body
    // returns true when the open failed with EACCES, which arrives here as 0.
    EXPECT_EQ(FilesTest::run_as_nobody([&] {
                  try {
                      (void)JSON::LoadFile(secret);
                      return false;
                  } catch (const Exception::IO::FileOpenError& e) {
                      return e.get("error") == EACCES;
                  }
              }),
              0);
}

TEST(JSONLoadFile, NamesTheSourceInParseErrors) {
    TempDir dir;
    std::string path = dir / "bad.json";
    FilesTest::write_plain(path, "{oops}");
    try {
        (void)JSON::LoadFile(path);
        ADD_FAILURE();
    } catch (const Exception::JSONParseError& e) {
        EXPECT_EQ(e.get("path"), path);
    }
    try {
        (void)JSON::LoadFile(path, std::string("queue state"));
        ADD_FAILURE();
    } catch (const Exception::JSONParseError& e) {
        // A source given with a path replaces that path in the error, so the message can speak of
        // the state the caller knows rather than the file behind it.
        EXPECT_EQ(e.get("path"), "queue state");
        EXPECT_EQ(e.get("excerpt"), "{oops}");
    }
}

TEST(JSONLoadFile, AGarbageFileOfAnySizeFailsWithASmallErrorAndWithoutCopyingIt) {
    constexpr size_t kSize = size_t{64} << 20;
    TempDir dir;
    // One damaged file. The two rows differ in where reading stops: at the first byte, or inside a
    // string that has already been opened.
    struct Case {
        const char* name;
        std::string head;  // then NUL bytes up to kSize
        size_t offset;     // where reading stops
    };
    // The second head has 11 bytes, so the first NUL sits at offset 11, inside the string, where a
    // raw control character is not allowed. In the first row the NUL is at offset 0, where a value
    // should begin.
    const Case cases[] = {
        {"a truncated-then-extended file", "", 0},
        {"a valid start", R"({"queue":[")", 11},
    };
    for (const Case& c : cases) {
        std::string path = dir / "state.json";
        {
            UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            ASSERT_TRUE(fd);
            ASSERT_EQ(::write(fd.get(), c.head.data(), c.head.size()), static_cast<ssize_t>(c.head.size()));
            // Growing the file this way fills it with NUL bytes without writing them, so the test
            // does not have to write 64 MiB of data itself.
            ASSERT_EQ(::ftruncate(fd.get(), kSize), 0);
        }
        // Peak memory is a high-water mark for the whole process and does not fall again.
        // Measuring in a child keeps the load's growth apart from what later tests in this process
        // use.
        auto r = OrvaneTest::run_child([&] {
            OrvaneTest::Usage before = OrvaneTest::usage_now();
            try {
                (void)JSON::LoadFile(path);
                std::printf("loaded");
            } catch (const Exception::JSONParseError& e) {
                // Taken before the metadata is copied and printed, so that building the report
                // does not count towards the load.
                OrvaneTest::Usage after = OrvaneTest::usage_now();
                Json meta = e.get_all_metadata();
                // The dump goes last because it may contain spaces. The three numbers ahead of it
                // can be scanned first, and the remainder is then parsed as JSON.
                std::printf("%ld %zu %zu %s", after.peak_rss_kib - before.peak_rss_kib, meta.dump().size(),
                            e.to_string().size(), meta.dump().c_str());
            }
            return 0;
        });
        ASSERT_EQ(r.exit_code(), 0) << c.name << ": " << r.err;
        // In KiB, to match the usage figures. The bound of 96 MiB checked below leaves room for
        // the 64 MiB text and some overhead but not for a second copy, which would reach 128 MiB.
        long growth_kib = 0;
        size_t meta_size = 0, text_size = 0;
        int used = 0;
        // `%n` stores how many characters were consumed and is not counted in the result, hence 3
        // and not 4. A child that printed "loaded" converts nothing and fails here.
        ASSERT_EQ(std::sscanf(r.out.c_str(), "%ld %zu %zu %n", &growth_kib, &meta_size, &text_size, &used), 3)
            << c.name << ": " << r.out;
        Json meta = Json::parse(r.out.substr(static_cast<size_t>(used)));
        EXPECT_EQ(meta["offset"], c.offset) << c.name;
        EXPECT_EQ(meta["length"], kSize) << c.name;
        EXPECT_EQ(meta["path"], path) << c.name;
        // A short excerpt from a little before the offset.
        size_t from = meta["excerpt_offset"].get<size_t>();
        std::string excerpt = meta["excerpt"].get<std::string>();
        EXPECT_LE(from, c.offset) << c.name;
        EXPECT_LE(excerpt.size(), 64u) << c.name;
        // Rebuilds the start of the file from the head and 128 NUL bytes. The excerpt begins no
        // later than offset 11 and is at most 64 bytes long, so it fits well inside this copy.
        EXPECT_EQ(excerpt, (c.head + std::string(128, '\0')).substr(from, excerpt.size())) << c.name;
        EXPECT_LT(meta_size, 1024u) << c.name;
        EXPECT_LT(text_size, 16384u) << c.name;
        // The text read once, and little more.
        EXPECT_LT(growth_kib, long{96} << 10) << c.name;
    }
}

TEST(JSONLoadFile, ChecksStrictUTF8OnlyWhenAsked) {
    TempDir dir;
    std::string path = dir / "latin1.json";
    FilesTest::write_plain(path, "[\"caf\xe9\"]");
    // The lone byte 0xe9 is an accented letter in Latin-1 but an unfinished sequence in UTF-8. The
    // plain load hands it through unchanged; the calls below refuse the same file.
    EXPECT_EQ(JSON::LoadFile(path)[0], "caf\xe9");
    EXPECT_THROW(JSON::LoadFile(path, std::nullopt, JSON::DECODE_UTF8), PlainError);
    // No flag is passed here or on the next line: these two loaders check the encoding by default,
    // unlike JSON::LoadFile.
    EXPECT_THROW(JSON::LoadFileNoSetUTF8(path), PlainError);
    EXPECT_THROW(Ser::LoadFile(path), PlainError);
    // Escapes are no bytes of the input: they decode whatever is checked.
    FilesTest::write_plain(path, "[\"caf\xc3\xa9 \\u00e9\"]");
    EXPECT_EQ(JSON::LoadFile(path, std::nullopt, JSON::DECODE_UTF8)[0], "caf\xc3\xa9 \xc3\xa9");
    EXPECT_EQ(Ser::SafeLoadFile(path)[0], "caf\xc3\xa9 \xc3\xa9");
    // The serializer's text load takes invalid UTF-8 as bytes.
    EXPECT_EQ(Ser::SafeLoad("[\"caf\xe9\"]")[0], "caf\xe9");
}

// ==== Dumping to descriptors and paths ====================================

TEST(JSONDumpFile, WritesEveryLayoutToADescriptorAndLeavesItOpen) {
    TempDir dir;
    std::string path = dir / "out.json";
    Json v = {{"b", 1}, {"a", Json::array({true})}};
    // The four dumps share one descriptor and thus one position, so each text follows the one
    // before it. No separator is added: the compact layouts end without a newline, the pretty ones
    // with one.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(JSON::DumpFile(fd.get(), v));
    ASSERT_TRUE(JSON::DumpFileCanonical(fd.get(), v));
    ASSERT_TRUE(JSON::DumpFilePretty(fd.get(), Json::array()));
    ASSERT_TRUE(JSON::DumpFilePrettyCanonical(fd.get(), v));
    // Asking for the descriptor's flags fails on a closed descriptor, which makes it a check that
    // ownership stayed with the caller.
    EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1) << "the caller's descriptor was closed";
    EXPECT_EQ(FilesTest::read_plain(path), R"({"a":[true],"b":1}{"a":[true],"b":1}[])"
                                           "\n{\n   \"a\" : [\n      true\n   ],\n   \"b\" : 1\n}\n");
    UniqueFd ro = open_read(path);
    // A failed write is reported as false with the reason in errno rather than as an exception, so
    // callers have to look at the result.
    EXPECT_FALSE(JSON::DumpFile(ro.get(), v));
    EXPECT_EQ(errno, EBADF);
}

TEST(JSONDumpFile, ReplacesAPathAtomicallyKeepingItsMode) {
    TempDir dir;
    std::string path = dir / "state.json";
    FilesTest::write_plain(path, "old", 0640);
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(JSON::DumpFilePretty(path, Json{{"k", "v"}}));
    EXPECT_EQ(FilesTest::read_plain(path), "{\n   \"k\" : \"v\"\n}\n");
    EXPECT_EQ(mode_of(path), 0640u);
    // The one entry is the file itself. Anything beyond it would be a temporary file that was not
    // renamed or removed.
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 1u) << "a temporary file was left behind";

    std::string fresh = dir / "fresh.json";
    // For a new file the umask decides: 0666 without the bits of 027 gives 0640. The result is
    // stored first and asserted after the old mask is back, because a failing ASSERT would leave
    // the test with the changed mask still in force.
    mode_t old = ::umask(027);
    bool ok = JSON::DumpFile(fresh, Json::array({1}));
    ::umask(old);
    ASSERT_TRUE(ok);
    EXPECT_EQ(mode_of(fresh), 0640u);
    EXPECT_EQ(FilesTest::read_plain(fresh), "[1]");
}

TEST(JSONDumpFile, RootKeepsTheOwnerOfAFileItReplaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    std::string path = dir / "user.json";
    FilesTest::write_plain(path, "{}", 0600);
    // Gives the file to another user, so a replacement that just created a new file as root would
    // show up as a change of owner and lock that user out at mode 0600.
    ASSERT_EQ(::chown(path.c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    ASSERT_TRUE(JSON::DumpFile(path, Json{{"owner", "kept"}}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, FilesTest::kNobody);
    EXPECT_EQ(st.st_gid, FilesTest::kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The owner can still read what root wrote for it.
    EXPECT_EQ(FilesTest::run_as_nobody([&] { return JSON::LoadFile(path)["owner"] == "kept"; }), 0);
}

TEST(JSONDumpFile, ReportsAFailedWriteAndKeepsTheOldContent) {
    TempDir dir;
    std::string path = dir / "state.json";
    FilesTest::write_plain(path, "[\"old\"]");

    // A file-size limit makes the write fail part-way.
    EXPECT_EQ(in_child([&] {
                  // Runs in a child because the limit applies to the whole process, and an
                  // unprivileged process could not raise the hard limit again. The 5000-character
                  // string goes well past 100 bytes. A child ended by the size-limit signal would
                  // report 128 plus its number, not 0.
                  struct rlimit lim = {100, 100};
                  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return false;
                  Json big = Json::array({std::string(5000, 'x')});
                  return !JSON::DumpFile(path, big) && errno == EFBIG;
              }),
              0);
    // The failed write happened to a separate file, so the old text is untouched, and the single
    // entry counted next shows that the partial file was cleaned up.
    EXPECT_EQ(FilesTest::read_plain(path), "[\"old\"]");
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 1u);

    // No directory to write into; no right to write the directory.
    EXPECT_FALSE(JSON::DumpFile(dir / "no/such/dir.json", Json(1)));
    // This user can neither create a file in the directory nor write the existing one, so both the
    // replacement and writing in place are closed to it.
    EXPECT_EQ(FilesTest::run_as_nobody([&] { return !JSON::DumpFile(path, Json("new")) && errno == EACCES; }), 0);
    EXPECT_EQ(FilesTest::read_plain(path), "[\"old\"]");
    // An encoding failure is no write failure: it propagates.
    EXPECT_THROW((void)JSON::DumpFile(path, Json::binary({1})), JSON::Codec::Error);
}

TEST(JSONDumpFile, WritesIntoFifosAndDevicesAndNeverReplacesThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    TempDir dir;
    const std::string fifo = dir / "fifo", device = dir / "null", socket_path = dir / "socket";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Device 1, 3 is the null device on Linux. It swallows what is written, so success can be
    // checked without a reader.
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // A reader already waits on the FIFO, so that the writer's open returns.
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(JSON::DumpFile(fifo, Json{{"a", 1}}));
    char got[64] = {};
    // The text `{"a":1}` has 7 bytes. Reading one byte less than the buffer holds keeps its last
    // zero in place, so the result can be compared as a C string.
    EXPECT_EQ(::read(reader.get(), got, sizeof got - 1), 7);
    EXPECT_STREQ(got, "{\"a\":1}");
    EXPECT_TRUE(JSON::DumpFile(device, Json{{"a", 1}}));
    // A socket cannot be opened for writing, nor a FIFO nobody reads (the
    // open does not wait for one); both are left alone, not replaced.
    reader.reset();
    // With the reader gone, opening the FIFO for writing without waiting fails with ENXIO, the
    // same error that opening a socket node gives. Errno is cleared on each round so that the
    // second check cannot pass on the first one's value.
    for (const std::string& p : {socket_path, fifo}) {
        errno = 0;
        EXPECT_FALSE(JSON::DumpFile(p, Json{{"a", 1}})) << p;
        EXPECT_EQ(errno, ENXIO) << p;
    }
    // Root writes into no special file another user made: a planted FIFO
    // must not be fed (nor hang it).
    const std::string planted = dir / "planted";
    ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
    ASSERT_EQ(::chown(planted.c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    UniqueFd user_reader(::open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    errno = 0;
    EXPECT_FALSE(JSON::DumpFile(planted, Json{{"secret", 1}}));
    EXPECT_EQ(errno, EPERM);
    // A FIFO with no writer and no data reads as its end, which gives 0. Had the text been
    // written, its bytes would still be waiting here and the result would be positive.
    EXPECT_EQ(::read(user_reader.get(), got, sizeof got), 0) << "root wrote into a user's FIFO";

    struct stat st {};
    // lstat looks at the entry itself and does not follow a symbolic link, so a link put in place
    // of the node would not pass for it.
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    ASSERT_EQ(::lstat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
    EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
    ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << "the socket was replaced";
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the planted FIFO was replaced";
    // The four entries are the FIFO, the device, the socket and the planted FIFO. A further one
    // would be a temporary file.
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 4u) << "a temporary file was left behind";
}

TEST(JSONDumpFile, WritesInPlaceWhenTheDirectoryTakesNoNewFileButTheFileCanBeWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    TempDir dir;  // 0755, root's: nobody cannot create a temporary file in it
    const std::string path = dir / "mine.json";
    // The old text is longer than the new one on purpose. Writing over it without cutting the file
    // would leave its tail behind the closing brace, which the comparison below would catch.
    FilesTest::write_plain(path, "[\"a much longer old content\"]", 0640);
    ASSERT_EQ(::chown(path.c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    EXPECT_EQ(FilesTest::run_as_nobody([&] { return JSON::DumpFile(path, Json{{"a", 1}}); }), 0);
    EXPECT_EQ(FilesTest::read_plain(path), "{\"a\":1}") << "not written, or not cut to the new length";
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The same inode means that the existing file was written, not swapped for a new one. That
    // also leaves owner and mode as they were, though the atomic replacement is given up in this
    // case.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, FilesTest::kNobody);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 1u);
}

// ==== The look-ahead test =================================================

TEST(JSONLooksLikeJSON, TestsTheFirstByteAfterWhiteSpace) {
    // This is a hint, not a check of the grammar: `{ broken` passes on its first byte, and
    // vertical tab and form feed are skipped although the reader refuses form feed as white space.
    for (const char* yes : {"{}", "[1]", "\"s\"", "0", "9", " \t\r\n\v\f[", "{ broken"})
        EXPECT_TRUE(JSON::looks_like_json(yes)) << yes;
    // Valid JSON can still be turned down: a negative number, a boolean and null start with bytes
    // the test does not accept. Callers must not take false to mean that the text would fail to
    // load.
    for (const char* no : {"", "   ", "-1", "true", "false", "null", "x", "\xef\xbb\xbf{}"})
        EXPECT_FALSE(JSON::looks_like_json(no)) << no;
    EXPECT_TRUE(Ser::looks_like_serialized_data("  {"));
}

TEST(JSONLooksLikeJSON, LeavesADescriptorWhereItWas) {
    TempDir dir;
    std::string path = dir / "f";
    FilesTest::write_plain(path, "head:   \n {\"a\":1}");
    UniqueFd fd = open_read(path);
    // "head:" is 5 bytes long, so the test starts in the middle of the file. The position must
    // return to 5, not to 0, for the load below to begin at the object instead of the header.
    ASSERT_EQ(::lseek(fd.get(), 5, SEEK_SET), 5);
    EXPECT_TRUE(JSON::looks_like_json(fd.get()));
    EXPECT_EQ(position(fd.get()), 5);
    EXPECT_EQ(JSON::LoadFile(fd.get()), Json::parse(R"({"a":1})"));

    FilesTest::write_plain(path, "  \n");
    UniqueFd blank = open_read(path);
    EXPECT_FALSE(JSON::looks_like_json(blank.get()));
    EXPECT_EQ(position(blank.get()), 0);

    UniqueFd p = pipe_with("{}");
    // Looking ahead on a pipe would eat bytes that cannot be put back, so this is an error rather
    // than a false that would hide the loss.
    EXPECT_THROW(JSON::looks_like_json(p.get()), Exception::IO::FileSeekError);
    UniqueFd d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_THROW(JSON::looks_like_json(d.get()), Exception::IO::FileReadError);
}

// ==== Booleans ============================================================

TEST(JSONBooleans, AreTheTreesOwnAndEncodeAsWords) {
    // Called twice to show that a repeated call changes nothing about how the booleans encode
    // below.
    JSON::copy_boolean();
    JSON::copy_boolean();
    EXPECT_EQ(JSON::Dump(Json::array({JSON::true_value(), JSON::false_value()})), "[true,false]");
    EXPECT_TRUE(JSON::Load("true").is_boolean());
    // The false values are null, the empty string, "0", "false", false and numeric zero. String
    // matching is exact, so "False", "00" and "0.0" in the next list count as true, and so do
    // empty arrays and objects.
    for (const Json& f : {Json(), Json(""), Json("0"), Json("false"), Json(false), Json(0), Json(0.0)})
        EXPECT_EQ(JSON::to_bool(f), JSON::false_value()) << f;
    for (const Json& t : {Json("yes"), Json("no"), Json("0.0"), Json("00"), Json(" "), Json("False"), Json(1),
                          Json(true), Json::array(), Json::object()})
        EXPECT_EQ(JSON::to_bool(t), JSON::true_value()) << t;
}

// ==== The `\u` pre-pass ===================================================

TEST(JSONUnicode, RewritesEscapesInPlaceByTheDecodersRules) {
    struct Row {
        std::string in, out;
        size_t count;
    };
    const std::vector<Row> rows = {
        {R"(["\u00e9"])", "[\"\xc3\xa9\"]", 1},
        {R"(["\uD83D\uDE00"])", "[\"\xf0\x9f\x98\x80\"]", 2},
        {R"(["\u0022\u005C\u0001\u001f"])", R"(["\u0022\u005C\u0001\u001f"])", 0},
        {R"(["\\u0041"])", R"(["\\u0041"])", 0},
        {R"(["\\\u0041"])", R"(["\\A"])", 1},
        {R"(x\u004)", R"(x\u004)", 0},
        {"no escapes", "no escapes", 0},
    };
    for (const Row& row : rows) {
        std::string text = row.in;
        EXPECT_EQ(JSON::Unicode::replace_unicode_escapes_with_utf8(text), row.count) << row.in;
        EXPECT_EQ(text, row.out) << row.in;
        // Rows that do not start with a bracket are fragments rather than JSON, so just the others
        // can be loaded for comparison.
        if (row.in.starts_with("[")) {
            // The loaders decode escapes as they read; the rewritten text
            // means the same.
            EXPECT_EQ(JSON::Load(text), JSON::Load(row.in)) << row.in;
        }
    }
    for (std::string bad : {R"("\uDE00")", R"("\uD83D")", R"("\uD83Dx")", R"("\uD83D\u0041")", R"("\uD83D\uD83D\uDE00")"}) {
        std::string text = bad;
        try {
            JSON::Unicode::replace_unicode_escapes_with_utf8(text);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const PlainError& e) {
            EXPECT_NE(std::string(e.what()).find("U+D"), std::string::npos) << e.what();
        }
        // The loader must refuse what the pre-pass refuses; otherwise running the pre-pass first
        // would change which texts are accepted.
        EXPECT_THROW(JSON::Load(bad), PlainError) << bad;
    }
}

// ==== Loading without failing =============================================

TEST(JSONFailOK, LoadsOnlyOnceTheComponentIsLoadedAndNeverThrows) {
    TempDir dir;
    std::string good = dir / "good.json", bad = dir / "bad.json";
    FilesTest::write_plain(good, R"({"a":1})");
    FilesTest::write_plain(bad, "{");
    // The loaded state belongs to the process and may have been set by an earlier test, so the
    // check for null before loading applies just when this test comes first.
    if (!LoadModule::module_is_loaded("Orvane::JSON")) {
        EXPECT_TRUE(JSON::FailOK::LoadFile(good).is_null());
    }
    EXPECT_TRUE(JSON::FailOK::LoadJSONModule());
    EXPECT_TRUE(LoadModule::module_is_loaded("Orvane::JSON"));
    EXPECT_EQ(JSON::FailOK::LoadFile(good), Json::parse(R"({"a":1})"));
    // Here null stands for a failed load, be it a syntax error or a missing file. A file that
    // holds the word null cannot be told apart from one that failed.
    EXPECT_TRUE(JSON::FailOK::LoadFile(bad).is_null());
    EXPECT_TRUE(JSON::FailOK::LoadFile(dir / "missing").is_null());
    UniqueFd fd = open_read(good);
    EXPECT_EQ(JSON::FailOK::LoadFile(fd.get()), Json::parse(R"({"a":1})"));

    if (!LoadModule::module_is_loaded(Ser::kModuleName)) {
        EXPECT_TRUE(Ser::FailOK::LoadFile(good).is_null());
    }
    EXPECT_TRUE(Ser::FailOK::LoadModule());
    // The second call must succeed as well: asking for a component that is already loaded is no
    // error.
    EXPECT_TRUE(Ser::FailOK::LoadModule());
    EXPECT_EQ(Ser::FailOK::LoadFile(good), Json::parse(R"({"a":1})"));
    EXPECT_TRUE(Ser::FailOK::LoadFile(bad).is_null());
}

TEST(JSONFailOK, ReportsAComponentThatFailsToLoad) {
    // A component that has loaded cannot be made to fail afterwards by registering another loader,
    // so the test is of use just while it is still unloaded.
    if (LoadModule::module_is_loaded("Orvane::JSON")) GTEST_SKIP() << "the component was loaded earlier in this process";
    // In a child, so that the broken registration stays there.
    EXPECT_EQ(in_child([] {
                  LoadModule::register_module("Orvane::JSON", [](const std::vector<std::string>&) {
                      throw PlainError("broken");
                  });
                  // Both calls must swallow the loader's exception: the first turns it into false,
                  // the second into null. An exception that escaped would make the child exit with
                  // 2.
                  return !JSON::FailOK::LoadJSONModule() && JSON::FailOK::LoadFile("/dev/null").is_null();
              }),
              0);
}

// ==== The serializer of privileged calls and the mix-ins ==================

namespace {

// A record that puts its data into the inherited fields_ and defines no conversion of its own. The
// base class supplies what turns it into a tree.
struct Task : Hash::JSONable {
    Task(std::string command, int delay) {
        fields_["command"] = std::move(command);
        fields_["delay"] = delay;
    }
};

// Adds nothing to its base, so whatever the test calls on it comes from the mix-in.
struct Reporter : Interface::JSON {};

}  // namespace

TEST(JSONSerializer, IsTheCodecUnderItsOwnName) {
    // Pins both limits to their numbers: 64 KiB less one byte, and 4 MiB. A change to either
    // constant has to be made here as well, on purpose.
    EXPECT_EQ(Ser::MAX_LOAD_LENGTH, 65535u);
    EXPECT_EQ(Ser::MAX_PRIV_LOAD_LENGTH, 4194304u);
    Json args = {{"path", "/a/b"}, {"n", 1}};
    EXPECT_EQ(Ser::Dump(args), R"({"n":1,"path":"/a/b"})");
    EXPECT_EQ(Ser::SafeDump(args), R"({"n":1,"path":"\/a\/b"})");
    EXPECT_EQ(Ser::Load(Ser::Dump(args)), args);

    TempDir dir;
    std::string path = dir / "call.json";
    ASSERT_TRUE(Ser::DumpFile(path, args));
    EXPECT_EQ(Ser::LoadFile(path), args);
    UniqueFd fd = open_read(path);
    EXPECT_EQ(Ser::SafeLoadFile(fd.get()), args);

    // A clone is plain data, deep and separate.
    Json with_object = {{"task", Task("restart", 5)}, {"list", Json::array({1, 2})}};
    Json copy = Ser::clone(with_object);
    EXPECT_EQ(copy, Json::parse(R"({"list":[1,2],"task":{"command":"restart","delay":5}})"));
    // Changes the copy and then looks at the original. A clone that shared its nested list would
    // show the 9 there as well.
    copy["list"][0] = 9;
    EXPECT_EQ(with_object["list"][0], 1);
}

TEST(JSONMixins, EncodeRecordsThroughTOJSONAndOfferTheCodecAsMembers) {
    Task task("restart", 5);
    EXPECT_EQ(JSON::Dump(task), R"({"command":"restart","delay":5})");
    // Records inside an array convert one by one through the same base, so they can be mixed into
    // larger trees without explicit calls.
    EXPECT_EQ(JSON::Dump(Json::array({task, Task("stop", 0)})),
              R"([{"command":"restart","delay":5},{"command":"stop","delay":0}])");

    Reporter r;
    Json data = {{"z", 1}, {"a", Json::array({r.true_value(), r.false_value()})}};
    EXPECT_EQ(r.to_json(data), R"({"a":[true,false],"z":1})");
    EXPECT_EQ(r.to_json_pretty(Json::parse(R"({"a":1})")), "{\n   \"a\" : 1\n}\n");
    EXPECT_EQ(r.from_json(R"({"a":1})"), Json::parse(R"({"a":1})"));
    // No text, broken syntax and an unpaired surrogate all give null, although the loader reports
    // the last two through different exceptions. A caller cannot tell these from the JSON text
    // null.
    EXPECT_TRUE(r.from_json(std::nullopt).is_null());
    EXPECT_TRUE(r.from_json("{bad").is_null());
    EXPECT_TRUE(r.from_json(R"(["\uDE00"])").is_null());
}
