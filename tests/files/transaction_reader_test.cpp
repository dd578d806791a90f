/*
 * Checks a JSON file reader against real files in temporary directories. A reader takes one
 * snapshot on opening, and the tests compare its data and recorded time with what later happens at
 * the path. They cover changed, replaced and removed files, missing and empty input, and failures
 * whose message must name the cause. The last test forks two writers that race a reading parent
 * until a common deadline.
 */
#include "files/store/TransactionReader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/Exception.hpp"
#include "files/Write.hpp"
#include "files/codec/JSON.hpp"
#include "FilesTestSupport.hpp"

using Orvane::Json;
using Orvane::Transaction::File::BaseReader;
using Orvane::Transaction::File::Read::JSON;

namespace {

std::string text_of(const std::exception& e) { return Orvane::get_string(e); }

void set_mtime(const std::string& p, struct timespec t) {
    struct timespec times[2] = {t, t};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// A reader without a format of its own.
class Formatless : public BaseReader {
public:
    Formatless(std::string path, Json opts) : BaseReader(std::move(path), std::move(opts)) {}
};

}  // namespace

TEST(TransactionReader, ReadsTheFileOnceAndKnowsWhenThePathMovedOn) {
    FilesTest::TempDir dir;
    const std::string path = dir / "state.json";
    FilesTest::write_plain(path, R"({"a":[1,2]})");
    set_mtime(path, {1700000000, 5});
    JSON r = JSON::open(path);
    EXPECT_TRUE(r.did_init_data());
    EXPECT_EQ(r._get_data(), (Json{{"a", {1, 2}}}));
    // The LL suffixes keep the product, about 1.7e18, in 64-bit arithmetic; the expected value is
    // 1700000000000000005.
    EXPECT_EQ(r.get_original_mtime(), 1700000000LL * 1000000000LL + 5);
    EXPECT_EQ(r.get_fh(), -1);  // closed once parsed
    EXPECT_FALSE(r.get_mtime());
    EXPECT_FALSE(r.path_is_newer());

    // a change within the same second, by one nanosecond
    set_mtime(path, {1700000000, 6});
    EXPECT_TRUE(r.path_is_newer());
    set_mtime(path, {1700000000, 5});
    // Putting the old time back makes the answer false again, so it is worked out afresh on each
    // call and a changed inode ctime alone must not count.
    EXPECT_FALSE(r.path_is_newer());
    // replaced by another file with the same time: another version all the same
    FilesTest::write_plain(dir / "new", R"({"a":[3,4]})");
    // Both documents are 11 bytes long and now share a time, so neither size nor mtime can tell
    // the two files apart.
    set_mtime(dir / "new", {1700000000, 5});
    ::rename((dir / "new").c_str(), path.c_str());
    EXPECT_TRUE(r.path_is_newer());
    EXPECT_EQ(r._get_data(), (Json{{"a", {1, 2}}}));  // still the version opened
    ::unlink(path.c_str());
    // A path that vanished counts as moved on for a reader that had found a file, unlike one that
    // was missing from the start.
    EXPECT_TRUE(r.path_is_newer());
}

TEST(TransactionReader, MissingAndEmptyFilesGiveNullDataAndScalarsAreKept) {
    FilesTest::TempDir dir;
    const std::string path = dir / "state.json";
    JSON missing = JSON::open(path);
    EXPECT_TRUE(missing._get_data().is_null());
    EXPECT_FALSE(missing.get_original_mtime());
    EXPECT_FALSE(missing.path_is_newer());
    FilesTest::write_plain(path, "");
    EXPECT_TRUE(missing.path_is_newer());  // it appeared
    EXPECT_TRUE(JSON::open(path)._get_data().is_null());
    FilesTest::write_plain(path, "42");
    EXPECT_EQ(JSON::open(path)._get_data(), Json(42));
}

TEST(TransactionReader, FailuresNameThePathAndTheCause) {
    FilesTest::TempDir dir;
    const std::string path = dir / "state.json";
    EXPECT_THROW(JSON::open(""), Orvane::Exception::MissingParameter);

    FilesTest::write_plain(path, R"({"a": )");
    try {
        JSON::open(path);
        ADD_FAILURE() << "a broken file parsed";
    } catch (const Orvane::Exception& e) {
        // The curly quotes are matched byte for byte, so the message and this source must keep the
        // same encoding.
        EXPECT_NE(text_of(e).find("The system failed to parse “" + path + "”: "), std::string::npos) << text_of(e);
    }
    try {
        // The message must name the base class, not Formatless.
        BaseReader::open_as<Formatless>(path);
        ADD_FAILURE() << "the base reader parsed";
    } catch (const Orvane::Exception& e) {
        EXPECT_NE(text_of(e).find("Orvane::Transaction::File::BaseReader does not know how to parse"),
                  std::string::npos)
            << text_of(e);
    }
    ::mkdir((dir / "dir.json").c_str(), 0755);
    EXPECT_THROW(JSON::open(dir / "dir.json"), Orvane::Exception);
    // Only root can switch to another user, and root itself would pass the 0600 mode check.
    if (::geteuid() == 0) {
        FilesTest::write_plain(path, "{}");
        ::chmod(path.c_str(), 0600);
        EXPECT_EQ(FilesTest::run_as_nobody([&] {
                      try {
                          JSON::open(path);
                          return false;
                      } catch (const Orvane::Exception::IO::FileOpenError& e) {
                          return text_of(e).find(path) != std::string::npos;
                      }
                  }),
                  0);
    }
}

// Two writers replace the file with documents of one repeated value while
// a reader opens it over and over: every read is one whole document.
TEST(TransactionReader, AReaderNeverSeesAHalfWrittenFileWhileWritersReplaceIt) {
    FilesTest::TempDir dir;
    const std::string path = dir / "state.json";
    // One value fills the array, so doc(7) starts and ends with 7, and a mix of two documents
    // would show different ends.
    auto doc = [](int v) { return Orvane::JSON::Dump(Json(std::vector<int>(20000, v))); };
    Orvane::FileUtils::Write::overwrite(path, doc(0), {.mode = 0644});
    // Taken before the forks so that all three processes stop at the same moment.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = ::fork();
        // The child must end in _exit, even after an exception, or it would run on into the
        // parent's read loop and the rest of the test program.
        if (writers[w] == 0) {
            int code = 0;
            try {
                for (int i = 1; std::chrono::steady_clock::now() < until; ++i)
                    Orvane::FileUtils::Write::overwrite(path, doc(w * 1000000 + i), {.mode = 0644});
            } catch (...) {
                code = 1;
            }
            ::_exit(code);
        }
    }
    int reads = 0, versions = 0;
    long long last_mtime = -1;
    while (std::chrono::steady_clock::now() < until) {
        JSON r = JSON::open(path);
        const Json& data = r._get_data();
        ASSERT_TRUE(data.is_array());
        // The size is settled before front() and back(), which are undefined on an empty array.
        ASSERT_EQ(data.size(), 20000u);
        ASSERT_EQ(data.front(), data.back());
        // Counts changes between successive reads; the initial -1 makes the first read count as
        // one.
        if (*r.get_original_mtime() != last_mtime) ++versions;
        last_mtime = *r.get_original_mtime();
        ++reads;
    }
    for (pid_t pid : writers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // At least three means two changes were seen after the first read, so reading did overlap with
    // replacing.
    EXPECT_GT(versions, 2) << reads << " reads";
}
