#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../files/FilesTestSupport.hpp"
#include "../support/Child.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "process/CachedCommand.hpp"
#include "util/FilesystemNodeName.hpp"

namespace CC = Orvane::CachedCommand;
using FilesTest::mode_of;
using FilesTest::read_plain;
using FilesTest::TempDir;
using FilesTest::write_plain;

namespace {

// Members are built in the order written: the redirected root and both paths need tmp first, and
// tmp is destroyed last, after the redirection has ended. The fixture has the same name as the
// namespace under test, so the tests reach that namespace through the alias CC.
class CachedCommand : public ::testing::Test {
protected:
    TempDir tmp;
    Orvane::Paths::ScopedTestRoot root{tmp.path()};
    std::string counter = tmp / "runs";
    std::string script = tmp / "counting";

    CachedCommand() {
        std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Logs));
        // This is the directory under which datastore() expects user 0's cache. Its mode is then
        // set explicitly, because create_directories leaves it to the umask.
        std::filesystem::create_directories(tmp / "root");
        ::chmod((tmp / "root").c_str(), 0700);
        // The logger and the memory cache are process-wide and would carry over from one test to
        // the next, so both are reset here and again in the destructor.
        Orvane::Logger::clear_singleton_stash();
        // A fresh default logger opens this test's log file.
        Orvane::Debug::logger(std::make_shared<Orvane::Logger>(Orvane::Logger::Options{}));
        CC::clear_memory_cache();
        make_script("hello");
        ::unsetenv("TEAM_USER");
    }
    ~CachedCommand() override {
        CC::clear_memory_cache();
        Orvane::Logger::clear_singleton_stash();
        ::unsetenv("TEAM_USER");
    }

    // A program that notes each run in the counter file and prints `output`.
    void make_script(const std::string& output) {
        // The path goes into the script unquoted, so the temporary path must not contain spaces or
        // shell characters. Each run appends one line, which is what runs() counts.
        std::string body = "#!/bin/sh\necho run >> " + counter + "\n";
        // With an empty output the echo is left out altogether, since a bare echo would still
        // print a newline.
        if (!output.empty()) body += "echo " + output + "\n";
        write_plain(script, body, 0755);
    }
    // Counts newlines, so "run\nrun\n" gives 2. read_plain reports an absent file as the text
    // "<missing>", which here means that the script has not run yet.
    size_t runs() {
        std::string text = read_plain(counter);
        if (text == "<missing>") return 0;
        size_t n = 0;
        for (char c : text) n += c == '\n';
        return n;
    }
    std::string datastore() { return tmp / "root/.orvane/datastore"; }
    // Asks the code under test for the name instead of spelling it out, so the tests do not depend
    // on how names are encoded. It gives the name for calls without the exact flag.
    std::string cache_file(const std::string& bin, const std::vector<std::string>& args) {
        return datastore() + "/" + CC::Utils::get_datastore_filename(bin, args);
    }
    std::string log_text() { return read_plain(Orvane::Logger::std_log_file()); }
};

// Sets access and modification time to a whole second. A failed ASSERT in a helper returns only
// from the helper, so the calling test would carry on.
void set_mtime(const std::string& path, time_t sec) {
    struct timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

// umask() returns the previous mask, which is put back when the scope ends. The mask belongs to
// the whole process, so a leaked one would change the modes of files made by later tests.
struct UmaskGuard {
    explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
    ~UmaskGuard() { ::umask(old); }
    mode_t old;
};

}  // namespace

TEST_F(CachedCommand, RunsOnceWithinTheAgeLimitAgainWhenTheBinaryIsNewerAndAfterTheReferenceTime) {
    std::vector<std::string> args = {"a"};
    EXPECT_EQ(CC::cachedmcommand(100, script, args), "hello\n");
    EXPECT_EQ(CC::cachedmcommand(100, script, args), "hello\n");
    // The second call could be answered from memory; emptying it forces the third call to go to
    // the file.
    CC::clear_memory_cache();
    EXPECT_EQ(CC::cachedmcommand(100, script, args), "hello\n");
    EXPECT_EQ(runs(), 1u) << "the memory and then the file answer within the age limit";

    time_t now = ::time(nullptr);
    std::string file = cache_file(script, args);
    // The file is 50 seconds old, within the limit of 100, so age alone would keep it. The script,
    // dated 20 seconds ago, is newer than the file.
    set_mtime(file, now - 50);
    set_mtime(script, now - 20);
    CC::clear_memory_cache();
    EXPECT_EQ(CC::cachedmcommand(100, script, args), "hello\n");
    EXPECT_EQ(runs(), 2u) << "a binary newer than the cache makes it stale";

    set_mtime(file, now - 30);
    CC::clear_memory_cache();
    // The reference time lies 10 seconds back and the file 30 seconds back. The rerun writes the
    // file at the present time, which is after the reference, so the second call with the same
    // values is answered from the cache.
    CC::Call call{.binary = script, .args = args, .mtime = double(now - 10)};
    EXPECT_EQ(CC::cache_command(call), "hello\n");
    EXPECT_EQ(runs(), 3u) << "a reference time newer than the cache makes it stale";
    EXPECT_EQ(CC::cache_command(call), "hello\n");
    EXPECT_EQ(runs(), 3u) << "the fresh result is newer than the reference time";

    // An age of 200 is beyond the limit of 100. The memory is not cleared this time, so a text
    // held there must not answer for the outdated file either.
    set_mtime(file, now - 200);
    EXPECT_EQ(CC::cachedmcommand(100, script, args), "hello\n");
    EXPECT_EQ(runs(), 4u) << "past the age limit";
}

TEST_F(CachedCommand, MultifileRunsAgainWhenOneOfItsFilesChangesAfterTheResult) {
    std::string watched = tmp / "watched";
    write_plain(watched, "v1");
    // Backdated so that the first result is clearly newer than the watched file; otherwise both
    // could carry the same time.
    set_mtime(watched, ::time(nullptr) - 100);
    EXPECT_EQ(CC::cachedcommand_multifile({watched}, script, {"m"}), "hello\n");
    EXPECT_EQ(CC::cachedcommand_multifile({watched}, script, {"m"}), "hello\n");
    EXPECT_EQ(runs(), 1u);
    // File times come from a coarse clock: set the change just after the
    // result rather than hoping "now" is later.
    struct stat st {};
    ASSERT_EQ(::stat(cache_file(script, {"m"}).c_str(), &st), 0);
    struct timespec later = st.st_mtim;
    later.tv_nsec += 10000;
    // Nanoseconds must stay below one second for utimensat: 999995000 + 10000 = 1000005000 becomes
    // the next second with 5000 nanoseconds.
    if (later.tv_nsec >= 1000000000) later = {later.tv_sec + 1, later.tv_nsec - 1000000000};
    struct timespec times[2] = {later, later};
    ASSERT_EQ(::utimensat(AT_FDCWD, watched.c_str(), times, 0), 0);
    EXPECT_EQ(CC::cachedcommand_multifile({watched}, script, {"m"}), "hello\n");
    EXPECT_EQ(runs(), 2u);
}

TEST_F(CachedCommand, RealEchoOutputIsKeptByteForByteInA0600FileOfA0700DirectoryWhateverTheUmask) {
    // A mask of 0 removes no permission bits and 077 removes those of group and others. Getting
    // the same modes under both shows that they do not depend on the caller's mask.
    for (mode_t mask : {mode_t(0), mode_t(077)}) {
        SCOPED_TRACE(mask);
        // Directories left by the first pass would keep their modes, so they are removed and have
        // to be created again under the second mask.
        std::filesystem::remove_all(tmp / "root/.orvane");
        UmaskGuard guard(mask);
        // echo joins its arguments with one space and " y" brings another, hence two spaces.
        // Splitting the arguments again in a shell would lose one.
        EXPECT_EQ(CC::cachedcommand("/bin/echo", {"x", " y"}), "x  y\n");
        std::string file = cache_file("/bin/echo", {"x", " y"});
        EXPECT_EQ(read_plain(file), "x  y\n");
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(mode_of(datastore()), 0700u);
        EXPECT_EQ(mode_of(tmp / "root/.orvane"), 0700u);
        // The file answers: change it and the change is what comes back.
        write_plain(file, "from the cache\n", 0600);
        EXPECT_EQ(CC::cachedcommand("/bin/echo", {"x", " y"}), "from the cache\n");
    }
}

TEST_F(CachedCommand, AProgramThatPrintsNothingRunsEveryTimeAndLeavesNoFile) {
    make_script("");
    // An empty output is a success and comes back as an empty string, unlike the nullopt of a
    // program that fails or cannot be run.
    EXPECT_EQ(CC::cachedcommand(script, {}), "");
    EXPECT_EQ(CC::cachedcommand(script, {}), "");
    EXPECT_EQ(runs(), 2u);
    EXPECT_FALSE(std::filesystem::exists(cache_file(script, {})));
}

TEST_F(CachedCommand, AMissingOrNotExecutableProgramGivesNoOutputAndAWarning) {
    write_plain(tmp / "plain", "#!/bin/sh\necho no\n", 0644);
    // Three ways not to be a program: a file without execute permission, a path that does not
    // exist, and a directory, which does have execute bits.
    for (const std::string& bin : {tmp / "plain", tmp / "missing", tmp.path()}) {
        SCOPED_TRACE(bin);
        EXPECT_EQ(CC::cachedcommand(bin, {"x"}), std::nullopt);
        EXPECT_EQ(CC::cachedmcommand(10, bin, {"x"}), std::nullopt);
        EXPECT_EQ(CC::noncachedcommand(bin, {"x"}), std::nullopt);
        // The log keeps growing through the loop. The quotation marks around the path keep the
        // temporary directory from matching a message about a file inside it.
        EXPECT_NE(log_text().find("The program “" + bin + "” is missing or not executable"), std::string::npos);
    }
    // Holds when the datastore was never created as well as when it exists but is empty.
    EXPECT_FALSE(std::filesystem::exists(datastore()) && FilesTest::count_entries(datastore()) > 0);
}

TEST_F(CachedCommand, AFailingProgramIsNotCached) {
    // The script prints something before it exits with 3, so there is an output that could wrongly
    // be returned or saved. The exit status decides, and the partial text is dropped.
    write_plain(script, "#!/bin/sh\necho run >> " + counter + "\necho partial\nexit 3\n", 0755);
    EXPECT_EQ(CC::cachedcommand(script, {}), std::nullopt);
    EXPECT_EQ(CC::cachedcommand(script, {}), std::nullopt);
    EXPECT_EQ(runs(), 2u);
}

TEST(CachedCommandNames, DifferentCommandsNeverShareAFileAndEveryNameIsOneFileName) {
    using Args = std::vector<std::string>;
    // The commands are picked to collide under simple encodings. Turning slashes and argument gaps
    // into underscores would merge the first three; "%2F" next to "/" requires the escape sign
    // itself to be escaped; no argument differs from one empty argument. The 300-character names
    // exceed the usual 255-byte limit for a file name, and two of them differ only in the last
    // character, so cutting them short is not enough.
    std::vector<std::pair<std::string, Args>> calls = {
        {"/bin/a_b", {}},      {"/bin/a/b", {}},    {"/bin/a", {"b"}},     {"/bin/a=b", {}},
        {"/bin/a", {""}},      {"/bin/a", {}},      {"/bin/a", {"%2F"}},   {"/bin/a", {"/"}},
        {"/bin/a", {"_"}},     {"..", {}},          {".", {}},             {"", {}},
        {"", {""}},            {"/bin/a", {"\n"}},  {"/bin/a", {"#"}},     {"/bin/a", {"b", "c"}},
        {"/bin/a", {"b=c"}},   {"/bin/a", {".x"}},  {"/bin/a", {"%2Ex"}},  {std::string(300, 'a'), {}},
        {std::string(300, 'a'), {"b"}}, {std::string(299, 'a') + "b", {}},
    };
    std::set<std::string> names;
    for (const auto& [bin, args] : calls) {
        std::string name = CC::Utils::get_datastore_filename(bin, args);
        SCOPED_TRACE(name);
        EXPECT_TRUE(Orvane::Validate::FilesystemNodeName::is_valid(name));
        // Covers the binaries "." and ".." and the argument ".x": a leading dot could make the
        // name a directory reference or a hidden file.
        EXPECT_NE(name[0], '.');
        names.insert(name);
    }
    // The set drops duplicates, so the sizes match only if every command got a name of its own.
    EXPECT_EQ(names.size(), calls.size());
}

TEST(CachedCommandNames, OnlyTheFirstFourArgumentsNameTheFileUnlessExact) {
    using CC::Utils::get_datastore_filename;
    EXPECT_EQ(get_datastore_filename("/bin/x", {"1", "2", "3", "4", "5"}),
              get_datastore_filename("/bin/x", {"1", "2", "3", "4", "6"}));
    // With the exact flag the fifth argument counts too. The check after this one shows that the
    // fourth counts even without the flag.
    EXPECT_NE(get_datastore_filename("/bin/x", {"1", "2", "3", "4", "5"}, true),
              get_datastore_filename("/bin/x", {"1", "2", "3", "4", "6"}, true));
    EXPECT_NE(get_datastore_filename("/bin/x", {"1", "2", "3", "4"}),
              get_datastore_filename("/bin/x", {"1", "2", "3", "5"}));
}

TEST_F(CachedCommand, HasCacheAndNoncachedcommandFindTheFileThatCachedcommandWrote) {
    std::vector<std::string> args = {"a", "b", "c", "d"};
    EXPECT_FALSE(CC::has_cache(100, "/bin/echo", args));
    EXPECT_EQ(CC::cachedmcommand(100, "/bin/echo", args), "a b c d\n");
    EXPECT_TRUE(CC::has_cache(100, "/bin/echo", args));
    // Differs from the stored command in the fourth argument only, the last one that still enters
    // the name.
    EXPECT_FALSE(CC::has_cache(100, "/bin/echo", {"a", "b", "c", "other"}));

    // Besides running the program, this call removes the stored result, so the next cached call
    // has to start afresh.
    EXPECT_EQ(CC::noncachedcommand("/bin/echo", args), "a b c d\n");
    EXPECT_FALSE(CC::has_cache(100, "/bin/echo", args));
    EXPECT_FALSE(std::filesystem::exists(cache_file("/bin/echo", args)));
}

TEST_F(CachedCommand, AFifthArgumentSharesTheFileOfTheFirstFour) {
    EXPECT_EQ(CC::cachedcommand("/bin/echo", {"1", "2", "3", "4", "5"}), "1 2 3 4 5\n");
    // The answer belongs to the call with "5", because both calls map to one file. A caller whose
    // later arguments matter has to set exact, as the next call does.
    EXPECT_EQ(CC::cachedcommand("/bin/echo", {"1", "2", "3", "4", "6"}), "1 2 3 4 5\n");
    EXPECT_EQ(CC::cache_command({.binary = "/bin/echo", .args = {"1", "2", "3", "4", "6"}, .exact = true}),
              "1 2 3 4 6\n");
}

TEST_F(CachedCommand, ValidityRulesInOrder) {
    std::string file = tmp / "datastore";
    write_plain(file, "x");
    std::string bin = tmp / "bin";
    write_plain(bin, "", 0755);
    const time_t base = 1700000000;
    set_mtime(bin, base - 100);
    // The binary's change time is now; its test is covered below with a
    // binary whose times lie before the file's.
    struct stat st {};
    ::stat(bin.c_str(), &st);
    const CC::Valid::Nanos ctime_of_bin = CC::Valid::Nanos(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    auto at = [](time_t s) { return CC::Valid::Nanos(s) * 1000000000; };
    // Ten seconds after the binary's change time, which cannot be set by hand. That point is still
    // to come on the real clock, so the cases pass their own "now" instead of waiting.
    const CC::Valid::Nanos after_bin = ctime_of_bin + at(10);

    struct Case {
        const char* what;
        CC::Valid::Query q;
        bool valid;
    };
    // File times and now are in nanoseconds, mtime is in seconds. With the file at T and a
    // reference at T+5, a minimum life of 60 keeps the cache valid at T+30 but no longer at T+90.
    // With a ttl of 60 it is valid at T+59 and stale at T+61. In "binary changed after" the
    // binary's modification time is far in the past, so it is the change time that makes the cache
    // stale.
    std::vector<Case> cases = {
        {"no file, no time", {.datastore_file = tmp / "none"}, false},
        {"file time 0", {.datastore_file = file, .datastore_file_mtime = 0}, false},
        {"plain valid", {.datastore_file = file, .datastore_file_mtime = after_bin, .now = after_bin + at(1)}, true},
        {"binary changed after", {.datastore_file = file, .datastore_file_mtime = ctime_of_bin - at(5),
                                  .binary = bin, .now = after_bin}, false},
        {"binary older", {.datastore_file = file, .datastore_file_mtime = after_bin, .binary = bin,
                          .now = after_bin + at(1)}, true},
        {"file in the future", {.datastore_file = file, .datastore_file_mtime = after_bin, .now = after_bin - 1},
         false},
        {"reference time newer", {.datastore_file = file, .datastore_file_mtime = after_bin,
                                  .mtime = double(after_bin / 1000000000 + 5), .now = after_bin + at(100)}, false},
        {"minimum life beats a newer reference", {.datastore_file = file, .datastore_file_mtime = after_bin,
                                                  .mtime = double(after_bin / 1000000000 + 5),
                                                  .min_expire_time = 60, .now = after_bin + at(30)}, true},
        {"minimum life over", {.datastore_file = file, .datastore_file_mtime = after_bin,
                               .mtime = double(after_bin / 1000000000 + 5), .min_expire_time = 60,
                               .now = after_bin + at(90)}, false},
        {"within ttl", {.datastore_file = file, .datastore_file_mtime = after_bin, .ttl = 60,
                        .now = after_bin + at(59)}, true},
        {"past ttl", {.datastore_file = file, .datastore_file_mtime = after_bin, .ttl = 60,
                      .now = after_bin + at(61)}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(CC::Valid::is_cache_valid(c.q), c.valid) << c.what;

    // Times taken from the file itself.
    set_mtime(file, base);
    // Without datastore_file_mtime the time is read from the file, here base. Its change time is
    // the present, far after base + 1, and does not count as lying in the future. In the next
    // check the age of 11 exceeds the ttl of 10.
    EXPECT_TRUE(CC::Valid::is_cache_valid({.datastore_file = file, .now = at(base + 1)}));
    EXPECT_FALSE(CC::Valid::is_cache_valid({.datastore_file = file, .ttl = 10, .now = at(base + 11)}));
}

TEST_F(CachedCommand, OnlyOutputsShorterThan32768CharactersAreKeptInMemory) {
    for (size_t length : {size_t(32767), size_t(32768)}) {
        SCOPED_TRACE(length);
        CC::clear_memory_cache();
        int produced = 0;
        std::string name = "/bin/true-" + std::to_string(length);
        // get_result_cr supplies the output in place of the program, which allows an exact length
        // and a count of how often a result was produced. The argument contains the length, so the
        // two passes use different files.
        CC::Call call{.binary = "/bin/true", .args = {name}, .ttl = 100,
                      .get_result_cr = [&](const std::string&, const std::vector<std::string>&) {
                          ++produced;
                          return CC::Output(std::string(length, 'x'));
                      }};
        EXPECT_EQ(CC::cache_command(call)->size(), length);
        ASSERT_TRUE(std::filesystem::exists(cache_file("/bin/true", {name}))) << "kept on disk either way";
        // With the disk copy gone, only the memory can answer the next call. At 32767 characters
        // it does and the count stays 1; at 32768 nothing was held and the count becomes 2.
        std::filesystem::remove(cache_file("/bin/true", {name}));
        EXPECT_EQ(CC::cache_command(call)->size(), length);
        EXPECT_EQ(produced, length < CC::MAX_MEMORY_CACHE_LENGTH ? 1 : 2);
    }
}

TEST_F(CachedCommand, ARegexCheckDecidesWhatIsUsedAndKept) {
    CC::Call call{.binary = script, .args = {"r"}, .regexcheck = R"(\Aok)"};
    // The output fails the check but is still handed to the caller; it is just not saved, which is
    // why the second call runs the script again.
    EXPECT_EQ(CC::cache_command(call), "hello\n");
    EXPECT_EQ(CC::cache_command(call), "hello\n");
    EXPECT_EQ(runs(), 2u) << "an output that fails the check is never saved";
    std::string file = cache_file(script, {"r"});
    EXPECT_FALSE(std::filesystem::exists(file));
    write_plain(file, "ok cached", 0600);
    EXPECT_EQ(CC::cache_command(call), "ok cached");
    // Contains "ok", but not at the start, where \A requires it.
    write_plain(file, "not ok", 0600);
    EXPECT_EQ(CC::cache_command(call), "hello\n") << "a cache that fails the check is not used";
}

TEST_F(CachedCommand, StoreRetrieveAndDestroyUseTheNameAlone) {
    // A plain name like this one is used unchanged as the file name, with no command or arguments
    // involved.
    EXPECT_TRUE(CC::Save::store("my-list", "one\ntwo\n"));
    EXPECT_EQ(CC::retrieve("my-list"), "one\ntwo\n");
    EXPECT_EQ(mode_of(datastore() + "/my-list"), 0600u);
    EXPECT_EQ(CC::Utils::destroy("my-list"), 1);
    EXPECT_EQ(CC::retrieve("my-list"), std::nullopt);
    EXPECT_EQ(CC::Utils::destroy("my-list"), 1) << "a missing file counts as destroyed";
}

TEST_F(CachedCommand, TeamUserNamesOneDirectoryOrNoneAtAll) {
    ::setenv("TEAM_USER", "alice", 1);
    std::string name = std::string(CC::TEAM_USER_CACHE_PREFIX) + "_x";
    // The prefix sends the entry to the directory of the team user, and the variable is read at
    // the time of the call. The same setting leaves the name "other" below unaffected.
    EXPECT_TRUE(CC::Save::store(name, "apps"));
    std::string team_file = tmp / ("root/.orvane/team_datastore/alice/" + CC::Utils::get_datastore_filename(name, {}));
    EXPECT_EQ(read_plain(team_file), "apps");
    EXPECT_EQ(mode_of(tmp / "root/.orvane/team_datastore/alice"), 0700u);
    EXPECT_TRUE(CC::Save::store("other", "plain"));
    EXPECT_EQ(read_plain(datastore() + "/other"), "plain") << "other names stay in the user's own directory";

    // None of these values is a single directory name. The store then fails outright and reports
    // false.
    for (const char* bad : {"..", "../../etc", "a/b"}) {
        ::setenv("TEAM_USER", bad, 1);
        EXPECT_FALSE(CC::Save::store(name, "apps")) << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "root/.orvane/etc"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "root/.orvane/team_datastore/a"));
}

TEST_F(CachedCommand, ADirectoryOwnedBySomeoneElseIsNotWrittenInto) {
    std::filesystem::create_directories(datastore());
    ASSERT_EQ(::chown(datastore().c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    // Only the saving is refused. The program still runs and the caller gets its output, while the
    // reason goes to the log.
    EXPECT_EQ(CC::cachedcommand("/bin/echo", {"z"}), "z\n");
    EXPECT_FALSE(std::filesystem::exists(cache_file("/bin/echo", {"z"})));
    EXPECT_NE(log_text().find("is missing or not owned by the user 0"), std::string::npos) << log_text();
}

TEST_F(CachedCommand, AnUnprivilegedUserKeepsItsCacheInItsOwnHome) {
    std::string home = tmp / "nonexistent";  // the home of uid 65534 under the test root
    std::filesystem::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    int rc = FilesTest::run_as_nobody([&] {
        // A mask of 0 removes nothing, so the modes checked below must come from the cache code
        // itself.
        UmaskGuard guard(0);
        CC::clear_memory_cache();
        // The name without arguments is a different entry from the one just written, so retrieve
        // finds nothing.
        return CC::cachedcommand("/bin/echo", {"nobody"}) == "nobody\n" && CC::retrieve("/bin/echo") == std::nullopt;
    });
    ASSERT_EQ(rc, 0);
    std::string dir = home + "/.orvane/datastore";
    std::string file = dir + "/" + CC::Utils::get_datastore_filename("/bin/echo", {"nobody"});
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, FilesTest::kNobody);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, FilesTest::kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(CachedCommand, ACacheFileThatIsALinkOrAFifoIsNeverRead) {
    std::filesystem::create_directories(datastore());
    write_plain(tmp / "elsewhere", "planted\n");
    std::string file = cache_file("/bin/echo", {"l"});
    // If the link were followed, the answer would be "planted"; getting "l" shows that the program
    // ran instead.
    std::filesystem::create_symlink(tmp / "elsewhere", file);
    EXPECT_EQ(CC::cachedcommand("/bin/echo", {"l"}), "l\n");
    std::string fifo = cache_file("/bin/echo", {"f"});
    // Opening a fifo for reading normally blocks until a writer appears, so an ordinary open would
    // stall the test here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(CC::cachedcommand("/bin/echo", {"f"}), "f\n") << "and it does not hang";
}

TEST_F(CachedCommand, RunnerVariantsDifferInStandardErrorEnvironmentAndTimeOuts) {
    write_plain(script, "#!/bin/sh\necho to-stderr >&2\necho \"env=$CACHED_COMMAND_TEST\"\n", 0755);
    ::setenv("CACHED_COMMAND_TEST", "set", 1);
    // run_child gathers the standard error of the call, and the lambda's return value becomes the
    // exit code. Each variant below passes a different argument and so has its own cache file;
    // otherwise one could be answered with another's result.
    auto passed = OrvaneTest::run_child([&] { return CC::cachedcommand(script, {"1"}) == "env=set\n" ? 0 : 1; });
    EXPECT_EQ(passed.exit_code(), 0);
    EXPECT_NE(passed.err.find("to-stderr"), std::string::npos) << "passed through";
    auto quiet = OrvaneTest::run_child(
        [&] { return CC::cachedcommand_no_errors({.binary = script, .args = {"2"}}) == "env=set\n" ? 0 : 1; });
    EXPECT_EQ(quiet.exit_code(), 0);
    EXPECT_EQ(quiet.err.find("to-stderr"), std::string::npos) << "not passed through";
    auto clean = OrvaneTest::run_child([&] { return CC::cachedmcommand_r_cleanenv(10, script, {"3"}) == "env=\n" ? 0 : 1; });
    EXPECT_EQ(clean.exit_code(), 0) << "the cleaned environment lacks the caller's variable";
    EXPECT_EQ(CC::cachedmcommand_cleanenv2(10, {.program = script, .args = {"4"}, .stderr = Orvane::SafeRun::Output::null()}),
              "env=\n");
    ::unsetenv("CACHED_COMMAND_TEST");

    // exec replaces the shell with sleep, so ending that one process ends the run and leaves no
    // child behind holding the output open.
    write_plain(script, "#!/bin/sh\nexec sleep 30\n", 0755);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CC::cachedcommand_no_errors({.binary = script, .args = {"5"}, .ttl = 1}), std::nullopt);
    EXPECT_EQ(CC::cachedmcommand2({.bin = script, .age = 100, .timer = 1, .ARGS = {"6"}}), std::nullopt);
    // Either run would last 30 seconds if left alone, so staying under 20 requires both to be cut
    // short, with slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "both runs were cut off";
}
