/*
 * Runs the configuration reader, its JSON cache and the writer on real files below a temporary
 * root. Reader tests compare the map parsed from a fixed text under various options; cache tests
 * set modification times by hand, so that the order of source and cache is certain; writer tests
 * check the bytes on disk, the file modes and that the reader gets the same map back. Locking and
 * opens that might block involve forked children, which report through their exit status. Some
 * tests change a file's owner or act as nobody, so the program has to start as root.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../files/FilesTestSupport.hpp"
#include "../files/LockTestSupport.hpp"
#include "config/FlushConfig.hpp"
#include "config/LoadConfig.hpp"
#include "core/Exception.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "files/lock/SafeFile.hpp"

namespace LC = Orvane::Config::LoadConfig;
namespace FC = Orvane::Config::FlushConfig;
using FilesTest::read_plain;
using FilesTest::run_as_nobody;
using FilesTest::TempDir;
using FilesTest::write_plain;
using Orvane::Json;

namespace {

// Members are built in declaration order, and both root and file take their path from tmp, so tmp
// must stay first. The log directory has to exist because tests read failure messages back from
// the log file. The stashed logger is dropped before and after a test, so that one made under an
// earlier temporary root is not used again.
class Config : public ::testing::Test {
protected:
    TempDir tmp;
    Orvane::Paths::ScopedTestRoot root{tmp.path()};
    std::string file = tmp / "sample.conf";

    Config() {
        std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Logs));
        Orvane::Logger::clear_singleton_stash();
    }
    ~Config() override { Orvane::Logger::clear_singleton_stash(); }
    // Reads the whole log, so inside a loop the messages of earlier rounds are still in it.
    std::string log_text() { return read_plain(Orvane::Logger::std_log_file()); }
};

// Sets the modification time of `path` (atime too) to sec.nsec.
void set_mtime(const std::string& path, time_t sec, long nsec) {
    // utimensat takes the access time first and the modification time second. A failed ASSERT in a
    // helper leaves only the helper, so the calling test would carry on with the old time.
    struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

LC::FileTime ts(time_t sec, long nsec) { return {sec, nsec}; }

// Whether another process could take an exclusive flock on `path` now.
bool lockable_by_other_process(const std::string& path) {
    // The child opens the path itself: a flock belongs to an open file description, and a
    // descriptor inherited through fork would share the parent's lock instead of competing with
    // it. The lock it may gain ends with the child, so asking changes nothing for the caller.
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A file that cannot be opened, or a child that ends abnormally, also counts as not lockable.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST_F(Config, OptionMatrix) {
    const std::string text =
        "# leading comment\n"
        "#hidden=1\n"
        "a=1\n"
        "  # indented comment\n"
        "b=x=y\n"
        "flag\n"
        "\n"
        "a=2\n"
        "; semicolon line\n"
        "c: 3\n"
        "skip.me=4\n"
        "d  5\n"
        "=empty key\n";
    write_plain(file, text);
    // With the default options "a" appears twice and the later line wins, "b=x=y" splits at its
    // first "=", and "=empty key" yields the key "". The lines "flag", "; semicolon line", "c: 3"
    // and "d  5" contain no "=" and are dropped.
    const Json plain = {{"a", "2"}, {"b", "x=y"}, {"skip.me", "4"}, {"", "empty key"}};
    struct Case {
        const char* name;
        LC::Options options;
        Json expected;
    };
    // The limit cases stop early: with 2, the lines a=1 and b=x=y are taken and a=2 is never
    // reached, so "a" stays "1". With 3, "flag" is the third line counted, though it adds an entry
    // only when undefined values are allowed. Pre-pruning comes before counting: "^a=" removes
    // both "a" lines, so a limit of 1 yields "b". A caller's comment pattern replaces the default
    // one, hence the key "#hidden". For skip_keys a list and a map with the names as keys both
    // work, and an absent name does no harm.
    const Case cases[] = {
        {"defaults", {}, plain},
        {"undef values", {.allow_undef_values = true},
         {{"a", "2"},
          {"b", "x=y"},
          {"flag", nullptr},
          {"; semicolon line", nullptr},
          {"c: 3", nullptr},
          {"skip.me", "4"},
          {"d  5", nullptr},
          {"", "empty key"}}},
        {"colon space delimiter", {.delimiter = ": "}, {{"c", "3"}}},
        {"pattern delimiter", {.delimiter = R"(\s+)"},
         {{";", "semicolon line"}, {"c:", "3"}, {"d", "5"}, {"=empty", "key"}}},
        {"caller's comment", {.comment = "^;"},
         {{"#hidden", "1"}, {"a", "2"}, {"b", "x=y"}, {"skip.me", "4"}, {"", "empty key"}}},
        {"pre-prune", {.regexp_to_preprune = R"(^skip\.)"}, {{"a", "2"}, {"b", "x=y"}, {"", "empty key"}}},
        {"reverse", {.use_reverse = true},
         {{"1", "a"}, {"2", "a"}, {"x=y", "b"}, {"4", "skip.me"}, {"empty key", ""}}},
        {"lists", {.use_hash_of_arr_refs = true},
         {{"a", {"1", "2"}}, {"b", Json::array({"x=y"})}, {"skip.me", Json::array({"4"})},
          {"", Json::array({"empty key"})}}},
        {"limit", {.limit = 2}, {{"a", "1"}, {"b", "x=y"}}},
        {"limit counts lines without a delimiter", {.limit = 3}, {{"a", "1"}, {"b", "x=y"}}},
        {"limit with undef", {.allow_undef_values = true, .limit = 3}, {{"a", "1"}, {"b", "x=y"}, {"flag", nullptr}}},
        {"pre-prune before limit", {.regexp_to_preprune = "^a=", .limit = 1}, {{"b", "x=y"}}},
        {"skip list", {.skip_keys = Json::array({"a", "skip.me", "absent"})}, {{"b", "x=y"}, {"", "empty key"}}},
        {"skip map", {.skip_keys = Json{{"b", 1}, {"", 1}}}, {{"a", "2"}, {"skip.me", "4"}}},
        {"rw under lock", {.rw = true}, plain},
        {"keep locked open", {.keep_locked_open = true}, plain},
        {"skip readable check", {.skip_readable_check = true}, plain},
    };
    // Two routes are compared for each case: loadConfig, which opens the path itself, and
    // parse_from_filehandle, which reads a descriptor that the caller opens and closes. Options
    // about locking or readability must not alter the parsed map on either route.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conf = LC::loadConfig(file, c.options);
        ASSERT_TRUE(conf);
        EXPECT_EQ(*conf, c.expected);
        auto fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        auto parsed = LC::parse_from_filehandle(fd, c.options);
        ::close(fd);
        EXPECT_TRUE(parsed.ok);
        EXPECT_EQ(parsed.conf, c.expected);
    }
    EXPECT_TRUE(lockable_by_other_process(file)) << "rw must release its lock after parsing";
}

TEST_F(Config, CrLfAndLfFilesGiveIdenticalMaps) {
    const std::vector<std::string> lines = {"# comment", "a=1", "b = two ", "", "  # c", "flag", "e=", "a=3"};
    std::string lf, crlf;
    for (const auto& l : lines) {
        // Both texts have the same content and differ only in their line ends. The spaces around
        // "=" and at the end of "b = two " are deliberate: removing a CR must not take them along.
        lf += l + "\n";
        crlf += l + "\r\n";
    }
    write_plain(tmp / "lf.conf", lf);
    write_plain(tmp / "crlf.conf", crlf);
    // A last line without its line end, and CR at the very end of the text.
    write_plain(tmp / "crlf-tail.conf", crlf.substr(0, crlf.size() - 1));
    const LC::Options sets[] = {{},
                                {.allow_undef_values = true},
                                {.use_hash_of_arr_refs = true},
                                {.comment = "^#"},
                                {.delimiter = R"(\s*=\s*)"},
                                {.limit = 3}};
    for (const auto& o : sets) {
        // With the pattern \s*=\s* the line "b = two " gives the key "b" and the value "two ",
        // since the match takes the spaces next to "=" but not the one at the end.
        auto a = LC::loadConfig(tmp / "lf.conf", o);
        auto b = LC::loadConfig(tmp / "crlf.conf", o);
        auto c = LC::loadConfig(tmp / "crlf-tail.conf", o);
        ASSERT_TRUE(a && b && c);
        EXPECT_EQ(*a, *b);
        EXPECT_EQ(*a, *c);
        for (const auto& [k, v] : a->items()) {
            EXPECT_EQ(k.find('\r'), std::string::npos);
            // allow_undef_values makes "flag" null and use_hash_of_arr_refs makes every value a
            // list; get<std::string>() would throw on either.
            if (v.is_string()) {
                EXPECT_EQ(v.get<std::string>().find('\r'), std::string::npos);
            }
        }
    }
    // A literal "=" trims nothing, so the spaces stay in both the key "b " and the value " two ".
    EXPECT_EQ(*LC::loadConfig(tmp / "lf.conf"), (Json{{"a", "3"}, {"b ", " two "}, {"e", ""}}));
}

TEST_F(Config, EmptyAndCommentOnlyFilesGiveEmptyMaps) {
    for (const char* text : {"", "# only\n#comments\n", "\n\n", "   # x\r\n#y"}) {
        write_plain(file, text);
        // Undefined values are allowed on purpose: a blank line or comment mistaken for data would
        // then show up as a key with null, where the default options would silently drop it.
        auto conf = LC::loadConfig(file, {.allow_undef_values = true});
        ASSERT_TRUE(conf) << text;
        EXPECT_EQ(*conf, Json::object()) << text;
    }
}

TEST_F(Config, FailuresLogAndReturnNothing) {
    write_plain(file, "a=1\n");
    // The logged member is a fragment that must occur in the log after the failed load; the full
    // wording is left open.
    struct Case {
        const char* name;
        std::string path;
        LC::Options options;
        const char* logged;
    };
    // The cases cover a path that cannot be opened or is malformed, options of the wrong type, and
    // patterns that do not compile. An empty delimiter belongs to the last group, as it could not
    // split anything.
    const Case cases[] = {
        {"missing file", tmp / "absent.conf", {}, "absent.conf"},
        {"empty name", "", {}, "empty or holds a forbidden character"},
        {"newline in name", file + "\nx", {}, "forbidden character"},
        {"skip_keys as text", file, {.skip_keys = "a"}, "skip_keys"},
        {"bad delimiter pattern", file, {.delimiter = "(="}, "could not be built"},
        {"bad comment pattern", file, {.comment = "[#"}, "could not be built"},
        {"empty delimiter", file, {.delimiter = ""}, "could not be built"},
        {"a directory", tmp.path(), {}, "” is not a regular file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(LC::loadConfig(c.path, c.options));
        EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
        // Starting with an entry shows that a failed load leaves the caller's map exactly as it
        // was, neither emptied nor partly filled.
        Json conf = {{"keep", "me"}};
        EXPECT_FALSE(LC::loadConfig_into(c.path, conf, c.options));
        EXPECT_EQ(conf, (Json{{"keep", "me"}}));
    }
    // The locked form also hands its message back in the result, including the system's reason.
    // After a failure there is no map, no open handle and no lock for the caller to release.
    auto locked = LC::loadConfig_locked(tmp / "absent.conf");
    EXPECT_FALSE(locked.conf);
    EXPECT_FALSE(locked.handle.is_open());
    EXPECT_FALSE(locked.lock);
    EXPECT_NE(locked.error.find("absent.conf"), std::string::npos);
    EXPECT_NE(locked.error.find("No such file"), std::string::npos);
}

TEST_F(Config, MergesIntoTheCallersMap) {
    write_plain(file, "a=1\nb=2\n");
    // Keys from the file overwrite, so "a" goes from "old" to "1", while "z", which the file
    // lacks, is kept.
    Json conf = {{"a", "old"}, {"z", "kept"}};
    ASSERT_TRUE(LC::loadConfig_into(file, conf));
    EXPECT_EQ(conf, (Json{{"a", "1"}, {"b", "2"}, {"z", "kept"}}));
    // Something other than a map cannot be merged into, so it is replaced: the array's 1 is gone
    // afterwards.
    Json not_a_map = Json::array({1});
    ASSERT_TRUE(LC::loadConfig_into(file, not_a_map));
    EXPECT_EQ(not_a_map, (Json{{"a", "1"}, {"b", "2"}}));
}

TEST_F(Config, KeepLockedOpenHoldsTheLockUntilReleased) {
    write_plain(file, "a=1\n");
    const std::string dot_lock = file + ".lock";
    {
        // With rw the handle is opened for writing as well, which the rewrite below depends on.
        auto locked = LC::loadConfig_locked(file, {.rw = true});
        ASSERT_TRUE(locked.conf) << locked.error;
        EXPECT_EQ(*locked.conf, (Json{{"a", "1"}}));
        EXPECT_EQ(locked.error, "");
        ASSERT_TRUE(locked.lock && locked.lock->is_held());
        // Two locks are held at the same time: the dot-lock beside the file, seen by is_locked,
        // and a flock on the file itself, which the next check tries to take from another process.
        EXPECT_TRUE(Orvane::SafeFile::is_locked(file));
        EXPECT_FALSE(lockable_by_other_process(file));
        // The read-write handle rewrites the file in place under the lock.
        ASSERT_TRUE(FC::flushConfig(locked.handle.get(), Json{{"a", "2"}, {"b", "3"}}));
        EXPECT_EQ(read_plain(file), "a=2\nb=3\n");
        // Releasing drops the flock and deletes the dot-lock file; read_plain answers "<missing>"
        // for a file that does not exist.
        EXPECT_TRUE(locked.release());
        EXPECT_TRUE(lockable_by_other_process(file));
        EXPECT_EQ(read_plain(dot_lock), "<missing>");
    }
    {
        auto locked = LC::loadConfig_locked(file);
        ASSERT_TRUE(locked.lock && locked.lock->is_held());
        // Without rw the handle is read-only, yet the file is locked against others just the same.
        EXPECT_EQ(::fcntl(locked.handle.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
        // Close-on-exec keeps a program started in the meantime from inheriting the descriptor,
        // and with it the flock, which would then outlive the release here.
        EXPECT_TRUE(::fcntl(locked.handle.get(), F_GETFD) & FD_CLOEXEC);
        EXPECT_FALSE(lockable_by_other_process(file));
    }
    // Destroying the result drops both locks.
    EXPECT_TRUE(lockable_by_other_process(file));
    EXPECT_EQ(read_plain(dot_lock), "<missing>");
    // Plain loadConfig with keep_locked_open or rw cannot hand the lock back,
    // so it releases it.
    ASSERT_TRUE(LC::loadConfig(file, {.keep_locked_open = true}));
    ASSERT_TRUE(LC::loadConfig(file, {.rw = true}));
    EXPECT_TRUE(lockable_by_other_process(file));
    EXPECT_EQ(read_plain(dot_lock), "<missing>");
    // A parse failure under the lock releases it too.
    EXPECT_FALSE(LC::loadConfig_locked(file, {.skip_keys = "a"}).conf);
    EXPECT_EQ(read_plain(dot_lock), "<missing>");
}

TEST_F(Config, LockedLoadWaitsForAnotherHolder) {
    write_plain(file, "a=1\n");
    // Another process holds the dot-lock for a moment, then rewrites the file
    // and lets go: the locked reader sees the new content.
    int ready[2];
    // The pipe orders the two processes: the child writes a byte once it has the lock, and the
    // parent does not try to lock before reading it.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        Orvane::SafeFile::Handle fh;
        // Mode "+<" opens for reading and writing without truncating, so the old content remains
        // until the holder rewrites it.
        auto lock = Orvane::SafeFile::safeopen(fh, "+<", file);
        // Exiting without the byte closes the last write end, as the parent closes its own, so the
        // parent's read returns 0 and its assertion fails instead of waiting forever.
        if (!lock) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::usleep(300 * 1000);
        // The rewrite follows a pause of 300 ms, long enough for the parent to start waiting. A
        // reader that ignored the lock would find a=1 or, between these two calls, an empty file.
        fh.truncate_all();
        fh.write_all("a=2\n");
        ::_exit(Orvane::SafeFile::safeclose(fh, *lock) ? 0 : 1);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // Short pauses between checks let the reader notice the release quickly. The settings are made
    // after the fork, so they do not apply to the holder.
    Orvane::SafeFile::ScopedSettings quick({.TIME_BETWEEN_DOTLOCK_CHECKS = 0.02, .LOCK_WAIT_TIME = 20});
    auto locked = LC::loadConfig_locked(file, {.rw = true});
    ASSERT_TRUE(locked.conf) << locked.error;
    EXPECT_EQ(*locked.conf, (Json{{"a", "2"}}));
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Config, UnreadableFileAsUnprivilegedUser) {
    write_plain(file, "secret=1\n", 0600);
    ::chmod(tmp.path().c_str(), 0755);
    // The directory was opened to everybody just before, so it is the file's mode 0600 that
    // refuses. Skipping the readable check does not help either, because the open itself then
    // fails. A result of 0 from run_as_nobody means that the function returned true.
    EXPECT_EQ(run_as_nobody([&] { return !LC::loadConfig(file) && !LC::loadConfig(file, {.skip_readable_check = true}); }),
              0);
    // Root reads it.
    EXPECT_TRUE(LC::loadConfig(file));
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(run_as_nobody([&] { return LC::loadConfig(file) == Json{{"secret", "1"}}; }), 0);
    // Reading under the lock needs a dot-lock beside the file, which nobody
    // cannot make in root's directory: the lock fails, and says so.
    EXPECT_EQ(run_as_nobody([&] {
                  auto locked = LC::loadConfig_locked(file);
                  return !locked.conf && locked.error.starts_with("Failed to lock") && !LC::loadConfig(file, {.rw = true});
              }),
              0);
    // The failed attempts must leave no dot-lock behind, as it would hold up the next locked load.
    EXPECT_EQ(read_plain(file + ".lock"), "<missing>");
}

// ---- The cache ----

TEST_F(Config, CacheValidityFollowsTheTimeRules) {
    // The cache content stays the same throughout, so its modification time and the source time
    // passed in decide the outcome.
    std::string cache = tmp / "cache.json";
    write_plain(cache, R"({"a":"1"})", 0600);
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Taken from the real clock, since a fixed number would stop being in the future one day.
    const time_t future = now.tv_sec + 3600;
    struct Case {
        const char* name;
        LC::FileTime cache_time;
        std::optional<LC::FileTime> source_time;
        bool valid;
    };
    // Equal seconds do not make a cache valid, because the source may have been written later
    // within that second. Fractions count only when both times have one: a cache at 1000.4 is
    // refused for a source at exactly 1000 but accepted for one at 1000.2. A cache at exactly 1000
    // is accepted for a source at 999.5, as its second is already the later one. A cache from the
    // future or an unknown source time means that nothing can be concluded, so both are refused.
    const Case cases[] = {
        {"newer by a second", ts(1001, 0), ts(1000, 0), true},
        {"same second", ts(1000, 0), ts(1000, 0), false},
        {"older", ts(999, 0), ts(1000, 0), false},
        {"fraction past a whole source second", ts(1000, 400000000), ts(1000, 0), false},
        {"whole cache second past a fraction", ts(1000, 0), ts(999, 500000000), true},
        {"fractions compared in full", ts(1000, 400000000), ts(1000, 200000000), true},
        {"fractions, cache older", ts(1000, 200000000), ts(1000, 400000000), false},
        {"cache in the future", ts(future, 0), ts(1000, 0), false},
        {"source time unknown", ts(1001, 0), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_mtime(cache, c.cache_time.tv_sec, c.cache_time.tv_nsec);
        // The source time is passed in and the source file is never created in this test, so its
        // absence must not matter when the time is known.
        auto r = LC::load_from_cache_if_valid(cache, file, nullptr, false, c.source_time, false);
        EXPECT_EQ(r.ok, c.valid) << r.reason;
        if (c.valid) {
            EXPECT_EQ(r.conf, (Json{{"a", "1"}}));
        } else {
            // A refusal always has to state a reason, so that a caller can tell why the cache was
            // passed over.
            EXPECT_FALSE(r.reason.empty());
        }
    }
}

TEST_F(Config, CacheContentRulesAndMerging) {
    std::string cache = tmp / "cache.json";
    // The cache is dated 2000 against a source time of 1000, so the age is always in order and
    // only the content can cause a refusal.
    auto check = [&](const std::string& text, bool empty_is_invalid) {
        write_plain(cache, text, 0600);
        set_mtime(cache, 2000, 0);
        return LC::load_from_cache_if_valid(cache, file, nullptr, false, ts(1000, 0), empty_is_invalid);
    };
    // An empty map is a legitimate result unless the caller says that it is not. An array or
    // broken JSON is refused either way, without an exception.
    EXPECT_TRUE(check("{}", false).ok);
    EXPECT_FALSE(check("{}", true).ok);
    EXPECT_FALSE(check("[1]", false).ok);
    EXPECT_FALSE(check("{broken", false).ok);

    write_plain(cache, R"({"a":"new","b":"2"})", 0600);
    set_mtime(cache, 2000, 0);
    Json conf = {{"a", "old"}, {"z", "1"}};
    // With the fourth argument true the cache is merged into conf: "a" is overwritten, "z" is
    // kept, and the returned map is the merged one, not just what the cache held.
    auto r = LC::load_from_cache_if_valid(cache, file, &conf, true, ts(1000, 0), false);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(conf, (Json{{"a", "new"}, {"b", "2"}, {"z", "1"}}));
    EXPECT_EQ(r.conf, conf);
    // Without load_into_conf_ref the caller's map is left alone.
    Json untouched = {{"q", "1"}};
    r = LC::load_from_cache_if_valid(cache, file, &untouched, false, ts(1000, 0), false);
    EXPECT_EQ(untouched, (Json{{"q", "1"}}));
    EXPECT_EQ(r.conf, (Json{{"a", "new"}, {"b", "2"}}));

    r = LC::load_from_cache_if_valid(tmp / "absent.json", file, nullptr, false, ts(1000, 0), false);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.reason.find("absent.json"), std::string::npos);
    // An absent cache is an ordinary miss with a reason, while an empty cache name is a mistake in
    // the call and throws.
    EXPECT_THROW(LC::load_from_cache_if_valid("", file, nullptr, false, ts(1000, 0), false),
                 Orvane::Exception::MissingParameter);
}

TEST_F(Config, AnotherOwnersCacheIsNotUsed) {
    std::string cache = tmp / "cache.json";
    // Mode 0644 lets everybody read the file, so a refusal further down is due to its owner and
    // not to missing permission.
    write_plain(cache, R"({"a":"forged"})", 0644);
    set_mtime(cache, 2000, 0);
    // This load succeeds first, which pins the later refusal on the change of owner, the only
    // thing that differs.
    ASSERT_TRUE(LC::load_from_cache_if_valid(cache, file, nullptr, false, ts(1000, 0), false).ok);
    // Root does not trust a cache that someone else owns...
    ASSERT_EQ(::chown(cache.c_str(), FilesTest::kNobody, FilesTest::kNobody), 0);
    auto r = LC::load_from_cache_if_valid(cache, file, nullptr, false, ts(1000, 0), false);
    EXPECT_FALSE(r.ok);
    // ...the owner does.
    EXPECT_EQ(run_as_nobody([&] {
                  return LC::load_from_cache_if_valid(cache, file, nullptr, false, ts(1000, 0), false).ok;
              }),
              0);
    // And an unprivileged user does not take root's.
    ASSERT_EQ(::chown(cache.c_str(), 0, 0), 0);
    EXPECT_EQ(run_as_nobody([&] {
                  return !LC::load_from_cache_if_valid(cache, file, nullptr, false, ts(1000, 0), false).ok;
              }),
              0);
    // A link to a cache is not followed.
    std::string link = tmp / "link.json";
    // The target has just been given back to root and would be accepted under its own name, so the
    // link alone is the reason for the refusal.
    ASSERT_EQ(::symlink(cache.c_str(), link.c_str()), 0);
    EXPECT_FALSE(LC::load_from_cache_if_valid(link, file, nullptr, false, ts(1000, 0), false).ok);
}

TEST_F(Config, CacheNamesAreDistinctAndStable) {
    const std::string dir = "/c";
    // The name consists of the source path with "/" written as "_", followed by a tag for the
    // options: "default" when none is set, "colon_space" for the delimiter ": ".
    EXPECT_EQ(LC::get_cache_file({}, dir, "/var/a.conf"), "/c/_var_a.conf.default");
    EXPECT_EQ(LC::get_cache_file({.delimiter = ": "}, dir, "/a"), "/c/_a.colon_space");
    // Paths that differ only by "/" against the replacement character.
    const std::vector<std::string> paths = {"/a/b_c", "/a_b/c", "/a/b/c", "/a%5Fb/c", "/a_b_c", "/a%2Fb"};
    // Merely replacing "/" would turn /a/b_c, /a_b/c, /a/b/c and /a_b_c all into _a_b_c, and one
    // source would then be served the cache of another. %5F and %2F are the percent codes of "_"
    // and "/", so paths that already contain them must stay distinct too.
    std::set<std::string> names;
    for (const auto& p : paths) names.insert(LC::get_cache_file({}, dir, p));
    EXPECT_EQ(names.size(), paths.size());
    // Every option that changes the parse changes the tag.
    const LC::Options sets[] = {{},
                                {.delimiter = ":"},
                                {.comment = "^;"},
                                {.regexp_to_preprune = "^x"},
                                {.allow_undef_values = true},
                                {.use_reverse = true},
                                {.use_hash_of_arr_refs = true},
                                {.limit = 1},
                                {.limit = 2},
                                {.skip_keys = Json::array({"a"})},
                                {.skip_keys = Json::array({"a", "b"})},
                                {.skip_keys = Json::array({"a,b"})},
                                // Only the second removes the key "".
                                {.skip_keys = Json::array()},
                                {.skip_keys = Json::array({""})},
                                {.delimiter = ":", .allow_undef_values = true}};
    // Two sets sharing a tag would make a load return a map parsed under other options. The lists
    // {"a", "b"} and {"a,b"} are the subtle pair: joined by a bare comma they look the same, yet
    // they skip different keys.
    std::set<std::string> tags;
    for (const auto& o : sets) tags.insert(LC::get_cache_file(o, dir, "/f"));
    EXPECT_EQ(tags.size(), std::size(sets));
    // The same options must give the same name again, or a cache once written would never be
    // found.
    EXPECT_EQ(LC::get_cache_file({.limit = 1}, dir, "/f"), LC::get_cache_file({.limit = 1}, dir, "/f"));
    EXPECT_THROW(LC::get_cache_file({}, "", "/f"), Orvane::Exception::MissingParameter);
}

TEST_F(Config, WriteCacheMakesPrivateDirectoriesAndFile) {
    // Mask 0 removes no permission bits and 077 removes all those of group and others. The modes
    // checked below must be the same under both, so they cannot be left to the umask.
    for (mode_t mask : {mode_t(0), mode_t(077)}) {
        SCOPED_TRACE(mask);
        std::string home = tmp / ("home" + std::to_string(mask));
        ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
        // Neither of the two directories exists yet; the intermediate .orvane has to be created as
        // well and be just as private.
        std::string cache_dir = home + "/.orvane/config_cache";
        std::string cache = LC::get_cache_file({}, cache_dir, file);
        // The umask belongs to the whole process, so it is put back straight after the call under
        // test.
        mode_t old = ::umask(mask);
        EXPECT_TRUE(LC::write_cache(cache, cache_dir, home, false, Json{{"a", "1"}}));
        ::umask(old);
        struct stat st;
        ASSERT_EQ(::stat((home + "/.orvane").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(::stat(cache_dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(::stat(cache.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(Json::parse(read_plain(cache)), (Json{{"a", "1"}}));
        // An existing directory gets its mode put right.
        ::chmod(cache_dir.c_str(), 0755);
        LC::write_cache(cache, cache_dir, home, false, Json{{"a", "2"}});
        ASSERT_EQ(::stat(cache_dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // An unwritable place is logged, not thrown, and leaves no cache file.
    EXPECT_TRUE(LC::write_cache("/proc/nope/x.json", "/proc/nope", "", true, Json::object()));
}

TEST_F(Config, CacheRoundTripFollowsTheSourceFile) {
    // Bytes that are no UTF-8 survive the cache as they are.
    write_plain(file, "a=1\nlatin1=caf\xe9\n");
    // A source dated 1000 lies far in the past, so a cache written now is certainly newer than it.
    set_mtime(file, 1000, 0);
    const std::string cache_dir = tmp / "cache";
    const std::string cache = LC::get_cache_file({}, cache_dir, file);
    auto conf = LC::loadConfig(file);
    ASSERT_TRUE(conf);
    LC::write_cache(cache, cache_dir, "", true, *conf);
    auto r = LC::load_from_cache_if_valid(cache, file, nullptr, false, LC::file_mtime(file), true);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.conf, *conf);
    // The source changes after the cache was written: the cache is stale.
    write_plain(file, "a=2\n");
    struct stat st;
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    // The rewritten source could fall into the same second as the cache, so it is dated one second
    // after the cache's own time to make the order certain.
    set_mtime(file, st.st_mtim.tv_sec + 1, 0);
    EXPECT_FALSE(LC::load_from_cache_if_valid(cache, file, nullptr, false, LC::file_mtime(file), true).ok);
}

TEST_F(Config, HomeAndCacheDirectories) {
    // Root's cache directory lies under the product directory, so this is pointed into the
    // temporary directory before asking for it.
    LC::default_product_dir(tmp / "product");
    auto root_dirs = LC::get_homedir_and_cache_dir();
    ASSERT_TRUE(root_dirs);
    EXPECT_EQ(root_dirs->second, tmp / "product/config_cache");
    EXPECT_EQ(LC::default_product_dir(), tmp / "product");

    // nobody's home directory comes from the password database.
    EXPECT_EQ(run_as_nobody([] {
                  ::unsetenv("TEAM_USER");
                  ::setenv("HOME", "/tmp/elsewhere", 1);
                  // HOME was set to a different place just before; getting /nonexistent shows that
                  // the variable is not consulted.
                  auto d = LC::get_homedir_and_cache_dir();
                  if (!d || d->first != "/nonexistent" || d->second != "/nonexistent/.orvane/config_cache")
                      return false;
                  ::setenv("TEAM_USER", "alice", 1);
                  // A team user gets a directory of their own below the account's cache, so the
                  // two do not share files.
                  d = LC::get_homedir_and_cache_dir();
                  if (!d || d->second != "/nonexistent/.orvane/config_cache/alice") return false;
                  // A team user name is one path component.
                  for (const char* bad : {"../x", "a/b", ".."}) {
                      ::setenv("TEAM_USER", bad, 1);
                      // A name that would leave the cache directory yields no directories at all,
                      // rather than falling back to the account's own cache.
                      if (LC::get_homedir_and_cache_dir()) return false;
                  }
                  return true;
              }),
              0);
    // The product directory is kept for the whole process, so the temporary path is taken back
    // before other tests run.
    LC::default_product_dir("");
}

// ---- Writing ----

TEST_F(Config, SerializeLayout) {
    // Covers the kinds of value the writer knows: null becomes the bare key "n", the number 5 is
    // written as text, and a list becomes one line per element under the same key.
    Json conf = {{"b", "2"}, {"a", "1"}, {"n", nullptr}, {"num", 5}, {"list", {"x", "y"}}};
    EXPECT_EQ(FC::serialize(conf, true, "=", "# head", true), "# head\na=1\nb=2\nlist=x\nlist=y\nn\nnum=5\n");
    // A header that already ends in a line feed gets no second one, whereas "# head" above had its
    // own added.
    EXPECT_EQ(FC::serialize(Json{{"k", "v"}}, false, ": ", "# head\n"), "# head\nk: v\n");
    EXPECT_EQ(FC::serialize(Json::object()), "");
    // Lists are refused unless the last argument permits them. The nested map in the next check is
    // refused even with that permission, as it has no form as lines.
    EXPECT_THROW(FC::serialize(Json{{"list", {"x"}}}), Orvane::Exception::InvalidParameter);
    EXPECT_THROW(FC::serialize(Json{{"map", {{"x", 1}}}}, false, "=", std::nullopt, true),
                 Orvane::Exception::InvalidParameter);
}

TEST_F(Config, FlushRefusesWhatWouldAddALine) {
    const std::string original = "keep=1\n";
    struct Case {
        const char* name;
        Json conf;
        std::string delimiter;
    };
    // Written out, the key "a=b" would give the line a=b=v, which reads back as key "a" with value
    // "b=v"; the value "v\ninjected=1" would read back as a second entry. The strings with a NUL
    // are given their length, because construction from a plain literal would stop at the NUL and
    // the case would test nothing.
    const Case cases[] = {
        {"empty key", {{"", "v"}}, "="},
        {"key with delimiter", {{"a=b", "v"}}, "="},
        {"key with long delimiter", {{"a: b", "v"}}, ": "},
        {"key with LF", {{"a\nb", "v"}}, "="},
        {"key with CR", {{"a\rb", "v"}}, "="},
        {"key with NUL", {{std::string("a\0b", 3), "v"}}, "="},
        {"value with LF", {{"a", "v\ninjected=1"}}, "="},
        {"value with CR", {{"a", "v\r"}}, "="},
        {"value with NUL", {{"a", std::string("v\0", 2)}}, "="},
        {"list element with LF", {{"a", {"ok", "v\nx=1"}}}, "="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_plain(file, original);
        // Lists are allowed here, so the list case is refused for the line feed in its second
        // element and not for being a list. The path and descriptor forms report failure by
        // returning false, while serialize throws.
        EXPECT_FALSE(FC::flushConfig(file, c.conf, c.delimiter, std::nullopt, {.allow_array_values = true}));
        EXPECT_EQ(read_plain(file), original);
        EXPECT_THROW(FC::serialize(c.conf, false, c.delimiter, std::nullopt, true), Orvane::Exception::InvalidParameter);
        // Writing through a descriptor changes the file in place, so the check has to come before
        // truncation; otherwise the refused call would already have emptied the file.
        int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_FALSE(FC::flushConfig(fd, c.conf, c.delimiter, std::nullopt, {.allow_array_values = true}));
        ::close(fd);
        EXPECT_EQ(read_plain(file), original);
    }
    // A delimiter inside a value is fine: the reader splits at the first.
    ASSERT_TRUE(FC::flushConfig(file, Json{{"a", "b=c"}}));
    EXPECT_EQ(*LC::loadConfig(file), (Json{{"a", "b=c"}}));
}

TEST_F(Config, FlushArgumentsAndModes) {
    // Bad arguments to the first four calls return false, whereas no_overwrite throws Unsupported.
    // The check after them shows that none of the five created the file.
    EXPECT_FALSE(FC::flushConfig(std::string(), Json{{"a", "1"}}));
    EXPECT_FALSE(FC::flushConfig(file, Json::array()));
    EXPECT_FALSE(FC::flushConfig(file, Json()));
    EXPECT_FALSE(FC::flushConfig(-1, Json{{"a", "1"}}));
    EXPECT_THROW(FC::flushConfig(file, Json{{"a", "1"}}, "=", std::nullopt, {.no_overwrite = true}),
                 Orvane::Exception::Unsupported);
    EXPECT_EQ(read_plain(file), "<missing>");

    // Under this umask a file created in the ordinary way would lose all access for group and
    // others, so finding 0644 shows that the writer sets the mode explicitly.
    mode_t old = ::umask(077);
    struct stat st;
    ASSERT_TRUE(FC::flushConfig(file, Json{{"a", "1"}}));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ::chmod(file.c_str(), 0640);
    // Without perms an existing file keeps its mode, here 0640, instead of going back to 0644.
    // Giving perms, as in the next call, overrides both.
    ASSERT_TRUE(FC::flushConfig(file, Json{{"a", "2"}}));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_TRUE(FC::flushConfig(file, Json{{"a", "3"}}, "=", std::nullopt, {.perms = 0600}));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::umask(old);
    EXPECT_EQ(read_plain(file), "a=3\n");

    // Writing through a shorter text truncates the rest.
    write_plain(file, "a=a very long old value\nb=2\n");
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(FC::flushConfig(fd, Json{{"a", "1"}}));
    ::close(fd);
    EXPECT_EQ(read_plain(file), "a=1\n");
}

TEST_F(Config, FlushThenLoadRoundTrips) {
    // The value "#not a comment" survives because its line begins with "hash=", not with "#". The
    // null is written as a bare key and comes back only because the load below allows undefined
    // values. The last two bytes of "bytes" are not UTF-8 and must pass through unchanged.
    Json conf = {{"plain", "v"}, {"spaces", " a b "}, {"eq", "x=y"}, {"empty", ""}, {"undef", nullptr},
                 {"utf8", "\xc3\xa9t\xc3\xa9"}, {"bytes", "\xff\xfe"}, {"hash", "#not a comment"}};
    ASSERT_TRUE(FC::flushConfig(file, conf, "=", "# written by a test"));
    auto back = LC::loadConfig(file, {.allow_undef_values = true});
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, conf);
    Json lists = {{"a", {"1", "2"}}, {"b", {"3"}}};
    ASSERT_TRUE(FC::flushConfig(file, lists, ": ", std::nullopt, {.allow_array_values = true}));
    // The reader needs the same delimiter and the list option: without the latter the two lines
    // for "a" would collapse into the last one, "2".
    EXPECT_EQ(*LC::loadConfig(file, {.delimiter = ": ", .use_hash_of_arr_refs = true}), lists);
}

// Reader and writer agree on every delimiter: one the reader would take as
// a pattern is refused by the writer, which then leaves the file alone.
TEST_F(Config, AFileWrittenWithADelimiterReadsBackWithItOrIsNotWrittenAtAll) {
    const Json conf = {{"alpha", "1"}, {"beta", "two"}};
    // These are all taken literally, including blanks, a tab and delimiters of several characters.
    // Each must appear neither in the keys nor in a way that shifts the first split.
    for (std::string dl : {"=", ": ", ":", " ", "\t", "::", "->", " = ", "%"}) {
        SCOPED_TRACE("“" + dl + "”");
        ASSERT_TRUE(FC::flushConfig(file, conf, dl));
        EXPECT_EQ(LC::loadConfig(file, {.delimiter = dl}), conf);
    }
    // Each of these would mean something else to the reader. With ".", for instance, the line
    // alpha.1 would split at its first character, since as a pattern the dot matches any.
    for (std::string dl : {"|", ".", "+", "*", "?", "^", "$", "a|b", "\\s+", "(", "[=]", "{"}) {
        SCOPED_TRACE("“" + dl + "”");
        ASSERT_TRUE(LC::delimiter_is_pattern(dl));
        write_plain(file, "old=1\n");
        EXPECT_FALSE(FC::flushConfig(file, conf, dl));
        EXPECT_EQ(read_plain(file), "old=1\n");
        EXPECT_NE(log_text().find("The delimiter “" + dl + "” cannot be written"), std::string::npos) << log_text();
        // The descriptor form gets its own check, because it has the old content open for writing
        // and must refuse before touching it.
        int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(FC::flushConfig(fd, conf, dl));
        ::close(fd);
        EXPECT_EQ(read_plain(file), "old=1\n");
        EXPECT_THROW(FC::serialize(conf, false, dl), Orvane::Exception::InvalidParameter);
    }
}

// A FIFO or a device planted at a configuration path fails at once, as an
// unreadable file does: the reader never waits for a writer that may never
// come.
TEST_F(Config, ANodeThatIsNotARegularFileFailsAtOnceInEveryMode) {
    const std::string fifo = tmp / "fifo.conf", device = tmp / "device.conf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The second path is a symbolic link, so this also shows that the type of the target counts,
    // not that of the link.
    ASSERT_EQ(::symlink("/dev/null", device.c_str()), 0);
    // The loads run in a child because the alarm ends the process it goes off in; the test itself
    // survives to report the signal.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(30);  // a reader that blocks ends here, and the test fails
        // Counts refusals: four ways of loading for each of two paths, so the parent expects an
        // exit status of 8. A smaller number means that some load was accepted or gave a different
        // error.
        int refused = 0;
        for (const std::string& path : {fifo, device}) {
            refused += !LC::loadConfig(path);
            refused += !LC::loadConfig(path, {.rw = true});
            Json conf = Json::object();
            refused += !LC::loadConfig_into(path, conf);
            auto locked = LC::loadConfig_locked(path);
            refused += !locked.conf && !locked.handle.is_open() && !locked.lock &&
                       locked.error == "The file “" + path + "” is not a regular file.";
        }
        ::_exit(refused);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 8);
    // The child wrote to the same log file, so its messages can be read here after it has ended.
    EXPECT_NE(log_text().find("The file “" + fifo + "” is not a regular file."), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("The file “" + device + "” is not a regular file."), std::string::npos) << log_text();
}

// The locked modes check the file before they wait for its lock; a FIFO
// renamed over it while they wait is refused by the locked open itself,
// at once, and the lock taken for it goes again.
TEST_F(Config, AFileSwappedForAFifoWhileTheLockIsAwaitedFailsAtOnce) {
    for (bool rw : {false, true}) {
        SCOPED_TRACE(rw ? "rw" : "keep_locked_open");
        write_plain(file, "a=1\n");
        // Taken before the fork, so the reader is bound to wait. The child leaves through _exit,
        // which runs no destructors, so its copy of this lock object does not release the parent's
        // lock.
        auto held = Orvane::SafeFile::safelock(file);
        ASSERT_TRUE(held);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(30);  // an open that blocks ends here, and the test fails
            auto locked = LC::loadConfig_locked(file, {.rw = rw});
            bool refused = !locked.conf && !locked.handle.is_open() && !locked.lock;
            ::_exit(refused ? 0 : 1);
        }
        // Once the reader waits for the lock, the file becomes a FIFO.
        EXPECT_TRUE(LockTest::wait_until_watching(pid));
        const std::string fifo = tmp / "planted";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Renaming replaces the file in one step: the path is never missing, and the reader finds
        // either the old file or the FIFO.
        ASSERT_EQ(::rename(fifo.c_str(), file.c_str()), 0);
        // Only now can the reader get the lock and go on to open the path, which by this time is a
        // FIFO.
        EXPECT_TRUE(Orvane::SafeFile::safeunlock(*held));
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The reader's own dot-lock must be gone as well, although its load failed after the lock
        // was taken.
        EXPECT_NE(::access((file + ".lock").c_str(), F_OK), 0);
        EXPECT_NE(log_text().find("Failed to lock the file “" + file + "”"), std::string::npos) << log_text();
        // The FIFO has to be removed before the next round, where write_plain would otherwise open
        // it for writing and wait for a reader.
        ASSERT_EQ(::unlink(file.c_str()), 0);
    }
}

TEST_F(Config, ReadersSeeWholeFilesWhileAnotherProcessRewrites) {
    // Two maps of different lengths, so that a torn read would show.
    Json small = {{"state", "small"}};
    Json large = {{"state", "large"}};
    // Adds 200 values of 100 characters, more than 20,000 bytes in all, against a single short
    // line in the small map, so a mixture or a cut-off file would equal neither.
    for (int i = 0; i < 200; ++i) large["key" + std::to_string(i)] = std::string(100, char('a' + i % 26));
    ASSERT_TRUE(FC::flushConfig(file, small));
    pid_t writer = ::fork();
    if (writer == 0) {
        bool ok = true;
        // Alternates between the two maps, starting with the large one, and stops at the first
        // failed write, which the exit status passes on.
        for (int i = 0; i < 300 && ok; ++i) ok = FC::flushConfig(file, i % 2 ? small : large);
        ::_exit(ok ? 0 : 1);
    }
    int reads = 0, torn = 0;
    for (;;) {
        int status = 0;
        // Asked before the load, not after it, so at least one read takes place once the writer
        // has finished, and the loop reads at least once even if the writer is quick.
        bool done = ::waitpid(writer, &status, WNOHANG) == writer;
        auto conf = LC::loadConfig(file);
        ++reads;
        // A load that returns nothing counts as torn too: the file existed before the writer
        // started, so a reader must not find it missing or unreadable at any moment.
        if (!conf || (*conf != small && *conf != large)) ++torn;
        if (done) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            break;
        }
    }
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}
