/*
 * Checks CachedDataStore, which parses a YAML file into Json and keeps the result in a memory
 * cache and in a cache file beside the data file. A load with LOCK returns an object that holds
 * the lock until save() or abort(); fetch_ref, load_ref and store_ref do a whole read or write in
 * one call. The memory cache is shared by the whole process, so the tests clear it whenever the
 * file or the cache file has to answer. Counting directory entries exposes leftovers: a data file
 * with its cache makes two. Tests that change file owners need to run as root.
 */
#include "files/store/CachedDataStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exception.hpp"
#include "files/codec/AdminBinSerializer.hpp"
#include "files/codec/YAML.hpp"
#include "FilesTestSupport.hpp"
#include "../support/Child.hpp"

using Orvane::CachedDataStore;
using Orvane::Json;

namespace {

// `dir` has to stay before `path`, whose initializer uses it. The memory cache outlives each test,
// so it is cleared on both sides.
struct StoreTest : ::testing::Test {
    FilesTest::TempDir dir;
    std::string path = dir / "store.yaml";
    void SetUp() override { CachedDataStore::clear_cache(); }
    void TearDown() override { CachedDataStore::clear_cache(); }
};

// Keeps the nanoseconds, which the cache checks depend on. A failed stat leaves the zeroed
// structure and so gives time 0.
struct timespec mtime_of(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim;
}

// Sets access and modification time alike, and ignores failure: on a missing file nothing happens.
void set_mtime(const std::string& p, struct timespec t) {
    struct timespec times[2] = {t, t};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

std::string text_of(const std::exception& e) { return Orvane::get_string(e); }

// Loads without the lock. A load that gives nothing becomes a text that equals none of the
// expected maps, so it shows up in the failure message.
Json load_data(const std::string& p, CachedDataStore::LoadOptions o = {}) {
    auto s = CachedDataStore::loaddatastore(p, false, o);
    return s ? s->data() : Json("<nothing>");
}

}  // namespace

TEST_F(StoreTest, ALockedLoadThenSaveReplacesTheFileAndLeavesNoLockBehind) {
    FilesTest::write_plain(path, "---\ncount: 1\n", 0640);
    auto store = CachedDataStore::loaddatastore(path, CachedDataStore::LOCK);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->holds_lock());
    EXPECT_TRUE(store->fh().is_open());
    EXPECT_TRUE(FilesTest::count_entries(dir.path()) >= 2);  // the lock file is there
    // Scalars are loaded as texts, so the 1 in the file arrives as "1".
    EXPECT_EQ(store->data(), (Json{{"count", "1"}}));
    store->data()["count"] = 2;
    auto saved = store->save();
    ASSERT_TRUE(saved);
    // The result has two levels: an empty optional means that nothing was saved for want of data,
    // while the bool inside tells how the save went.
    EXPECT_TRUE(*saved);
    EXPECT_FALSE(store->holds_lock());
    // The save has already given up the lock, so abort() finds nothing to release and says so with
    // false.
    EXPECT_FALSE(store->abort());

    EXPECT_EQ(FilesTest::read_plain(path), "---\ncount: 2\n");
    EXPECT_EQ(FilesTest::mode_of(path), 0640u);
    const std::string cache = dir / "store.cache";
    EXPECT_EQ(FilesTest::mode_of(cache), 0640u);
    // The cache file carries the data file's modification time down to the nanosecond, not the
    // time at which it was itself written.
    struct timespec dm = mtime_of(path), cm = mtime_of(cache);
    EXPECT_EQ(dm.tv_sec, cm.tv_sec);
    EXPECT_EQ(dm.tv_nsec, cm.tv_nsec);
    // data file and its cache only: no lock file, no temporary file
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 2u);
    // every cache gives what the file gives: the scalars as texts
    EXPECT_EQ(CachedDataStore::fetch_ref(path), (Json{{"count", "2"}}));
    // With the memory cache emptied, the second fetch has to go to the disk for its answer.
    CachedDataStore::clear_cache();
    EXPECT_EQ(CachedDataStore::fetch_ref(path), (Json{{"count", "2"}}));
}

TEST_F(StoreTest, ALockedLoadOfAMissingFileCreatesItWithTheWantedMode) {
    auto store = CachedDataStore::loaddatastore(path, CachedDataStore::LOCK, {.mode = 0600});
    ASSERT_TRUE(store);
    // The file just created is empty, and empty content gives null, not an empty map.
    EXPECT_TRUE(store->data().is_null());
    EXPECT_EQ(FilesTest::mode_of(path), 0600u);
    EXPECT_TRUE(store->abort());
    // Only the data file is left: abort() took the lock file away, and no cache file was written.
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 1u);
    // without the lock a missing file is nothing
    EXPECT_FALSE(CachedDataStore::loaddatastore(dir / "absent.yaml"));
    EXPECT_FALSE(CachedDataStore::loaddatastore(""));
}

TEST_F(StoreTest, AFileThatDoesNotParseFailsTheLoadAndIsNeverWrittenOver) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"key: [unclosed\n", "could not be parsed"},
        {"--- just a scalar\n", "neither a map nor a list"},
    };
    for (const auto& [content, reason] : cases) {
        SCOPED_TRACE(content);
        // Otherwise an entry from an earlier round could answer in place of the parser.
        CachedDataStore::clear_cache();
        FilesTest::write_plain(path, content);
        for (bool lock : {false, true}) {
            try {
                auto store = CachedDataStore::loaddatastore(path, lock);
                // a naive load hands back empty data, and a save then destroys the file
                if (store) store->save();
                // Unlike FAIL(), this does not leave the test, so the checks below and the
                // remaining cases still run.
                ADD_FAILURE() << "the load succeeded";
            } catch (const Orvane::Exception::Parse& e) {
                EXPECT_NE(text_of(e).find(path), std::string::npos) << text_of(e);
                EXPECT_NE(text_of(e).find(reason), std::string::npos) << text_of(e);
            }
            EXPECT_EQ(FilesTest::read_plain(path), content);
            // For the round with the lock this also shows that a load which throws gives its lock
            // back.
            EXPECT_EQ(FilesTest::count_entries(dir.path()), 1u) << "a lock or cache file was left";
        }
        // verify() answers false for a file that is there but does not parse; for a missing file
        // it throws.
        EXPECT_FALSE(CachedDataStore::verify(path));
    }
    // an empty file is an empty store, not an error
    FilesTest::write_plain(path, "");
    auto store = CachedDataStore::loaddatastore(path, CachedDataStore::LOCK);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->data().is_null());
    store->abort();
}

// Each change keeps what a check of seconds and size alone would miss.
TEST_F(StoreTest, AChangedDataFileIsNeverServedFromEitherCache) {
    struct Case {
        const char* name;
        bool memory;  // else the cache file
        void (*change)(const std::string& path, const std::string& dir);
    };
    const Case cases[] = {
        {"replaced by another inode, same size and mtime", true,
         [](const std::string& p, const std::string& d) {
             // "k: a" and "k: b" have the same length and the time is copied, so the inode is what
             // gives the replacement away. The time is set before the rename, which keeps it.
             struct timespec t = mtime_of(p);
             FilesTest::write_plain(d + "/new", "---\nk: b\n");
             set_mtime(d + "/new", t);
             ::rename((d + "/new").c_str(), p.c_str());
         }},
        {"rewritten in place, mtime one nanosecond later", true,
         [](const std::string& p, const std::string&) {
             // Taken before the write, which would change it.
             struct timespec t = mtime_of(p);
             FilesTest::write_plain(p, "---\nk: b\n");
             // 123456789 becomes 123456790. The modulo keeps the value below one billion, the
             // limit that utimensat accepts for nanoseconds.
             t.tv_nsec = (t.tv_nsec + 1) % 1000000000;
             set_mtime(p, t);
         }},
        {"rewritten in place, other size, same mtime", true,
         [](const std::string& p, const std::string&) {
             struct timespec t = mtime_of(p);
             // One byte longer than the first content, so with the old time put back the size is
             // what differs.
             FilesTest::write_plain(p, "---\nk: bb\n");
             set_mtime(p, t);
         }},
    };
    for (const Case& c : cases) {
        // Runs each change against one cache with the other switched off, so that neither can hide
        // a stale answer from the other.
        for (bool memory : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (memory ? " (memory)" : " (cache file)"));
            CachedDataStore::clear_cache();
            ::unlink(CachedDataStore::cache_file_path(path).c_str());
            FilesTest::write_plain(path, "---\nk: a\n");
            struct timespec t = {1700000000, 123456789};
            set_mtime(path, t);
            CachedDataStore::LoadOptions o{.enable_memory_cache = memory, .cache_file = !memory};
            ASSERT_EQ(load_data(path, o), (Json{{"k", "a"}}));
            if (!memory) {
                // Proves that the cache file was written. Without one, the load after the change
                // would read the data file anyway and show nothing.
                ASSERT_EQ(FilesTest::count_entries(dir.path()), 2u);
            }
            c.change(path, dir.path());
            // The expected value is taken from the file as it now stands, because one of the
            // changes writes "bb" and the others "b".
            Json want = Json{{"k", FilesTest::read_plain(path).find("bb") != std::string::npos ? "bb" : "b"}};
            EXPECT_EQ(load_data(path, o), want);
        }
    }
}

// The cache file is written by the first load; rewriting its data shows
// whether a later load believes it.
TEST_F(StoreTest, ACacheFileIsUsedOnlyWhenItsTimeOwnerAndModeCanBeTrusted) {
    const std::string cache = CachedDataStore::cache_file_path(path);
    EXPECT_EQ(cache, dir / "store.cache");
    // An extension is replaced, as in the line above; a name without one gets ".cache" appended.
    EXPECT_EQ(CachedDataStore::cache_file_path("/x/data"), "/x/data.cache");

    struct Case {
        const char* name;
        // Whether the second load is to believe the cache file, and so return "from cache" instead
        // of "real".
        bool used;
        void (*spoil)(const std::string& cache);
    };
    const Case cases[] = {
        {"as written", true, [](const std::string&) {}},
        {"mtime in the future", false,
         [](const std::string& c) { set_mtime(c, {::time(nullptr) + 3600, 0}); }},
        {"older than the data file", false,
         [](const std::string& c) { set_mtime(c, {1600000000, 0}); }},
        {"group-writable", false, [](const std::string& c) { ::chmod(c.c_str(), 0664); }},
        {"other-writable", false, [](const std::string& c) { ::chmod(c.c_str(), 0646); }},
        {"owned by another user", false,
         [](const std::string& c) { ASSERT_EQ(::chown(c.c_str(), 65534, 65534), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CachedDataStore::clear_cache();
        ::unlink(cache.c_str());
        FilesTest::write_plain(path, "---\nk: real\n", 0644);
        // This load writes the cache file that the steps below alter.
        ASSERT_EQ(load_data(path), (Json{{"k", "real"}}));
        Json doc = Orvane::AdminBin::Serializer::Load(FilesTest::read_plain(cache));
        ASSERT_TRUE(doc.contains("source"));
        // Only the data is exchanged; the "source" entry stays as written, so the document still
        // belongs to this data file and its payload alone tells which of the two was read.
        doc["data"] = Json{{"k", "from cache"}};
        struct timespec t = mtime_of(cache);
        FilesTest::write_plain(cache, Orvane::AdminBin::Serializer::Dump(doc), 0644);
        ::chmod(cache.c_str(), 0644);
        // The rewrite changed the time. Putting it back leaves the cache acceptable, so that
        // whatever spoil() does is the only reason to refuse it.
        set_mtime(cache, t);
        c.spoil(cache);
        // The memory cache still holds "real" from the first load and would hide what the cache
        // file does.
        EXPECT_EQ(load_data(path, {.enable_memory_cache = false}),
                  (Json{{"k", c.used ? "from cache" : "real"}}));
    }
}

TEST_F(StoreTest, SavingWithoutDataWarnsReleasesTheLockAndReturnsNothing) {
    FilesTest::write_plain(path, "---\na: 1\n");
    auto store = CachedDataStore::loaddatastore(path, CachedDataStore::LOCK);
    ASSERT_TRUE(store && store->holds_lock());
    CachedDataStore::SaveRequest r;
    // The request takes over the open handle but gets no data, and the lock stays with the store
    // object. That is why abort() below still has something to release and returns true.
    r.fh.emplace(std::move(store->fh()));
    auto saved = CachedDataStore::savedatastore(path, std::move(r));
    EXPECT_FALSE(saved);
    EXPECT_TRUE(store->abort());
    EXPECT_EQ(FilesTest::read_plain(path), "---\na: 1\n");
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 1u);
}

TEST_F(StoreTest, TheShortFormsCopyShapesAndStore) {
    ASSERT_TRUE(CachedDataStore::store_ref(path, Json{{"a", Json::array({"1", "2"})}}, {.mode = 0600}));
    EXPECT_EQ(FilesTest::mode_of(path), 0600u);
    EXPECT_EQ(CachedDataStore::fetch_ref(path), (Json{{"a", Json::array({"1", "2"})}}));
    // The second argument asks for a list. The stored data is a map, so an empty list comes back
    // in its place.
    EXPECT_EQ(CachedDataStore::fetch_ref(path, true), Json::array());
    EXPECT_EQ(CachedDataStore::fetch_ref(dir / "absent.yaml"), Json::object());
    Json into;
    // load_ref fills the caller's object and returns the same content, so one call serves both
    // uses.
    EXPECT_EQ(CachedDataStore::load_ref(path, into), into);
    EXPECT_EQ(into, (Json{{"a", Json::array({"1", "2"})}}));
    EXPECT_TRUE(CachedDataStore::verify(path));
    EXPECT_THROW(CachedDataStore::verify(dir / "absent.yaml"), Orvane::Exception::IO::FileOpenError);
    // the memory cache serves the next load: same data without the file being read
    EXPECT_EQ(CachedDataStore::get_cache().size(), 1u);
    CachedDataStore::clear_one_cache(path);
    // The one entry counted above belonged to this path.
    EXPECT_EQ(CachedDataStore::get_cache().size(), 0u);
}

TEST(StoreMemoryCache, ACleanUpKeepsTheNewestEntries) {
    CachedDataStore::MemoryCache cache(4, 2);
    for (int i = 1; i <= 5; ++i)
        cache.insert("f" + std::to_string(i), {Json::object(), {.dev = 1, .ino = 1, .mtime_ns = i * 10, .size = 1}});
    EXPECT_EQ(cache.size(), 5u);  // four insertions do not pass the limit yet
    // The sixth insertion triggers the clean-up. Of the five entries the two with the newest times
    // stay, f4 with 40 and f5 with 50, and f6 joins them, so three are left.
    cache.insert("f6", {Json::object(), {.dev = 1, .ino = 1, .mtime_ns = 60, .size = 1}});
    std::vector<std::string> left;
    for (const auto& [k, v] : cache.entries()) left.push_back(k);
    EXPECT_EQ(left, (std::vector<std::string>{"f4", "f5", "f6"}));
    // Name, time and size all match, but the inode is another one: that is enough for a miss.
    EXPECT_FALSE(cache.find("f4", {.dev = 1, .ino = 2, .mtime_ns = 40, .size = 1}));
    EXPECT_TRUE(cache.find("f4", {.dev = 1, .ino = 1, .mtime_ns = 40, .size = 1}));
}

// As an unprivileged user: a file he may only read is still loaded under
// the lock, and a lock he cannot take fails the load instead of going on.
TEST_F(StoreTest, AsAnUnprivilegedUserUnwritableFilesLoadAndMissingLocksFail) {
    // The directory now belongs to the unprivileged user, so he can create a lock file there,
    // while the store in it stays root's and is read-only to him.
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    FilesTest::write_plain(path, "---\nk: v\n", 0644);  // root's
    const std::string locked_dir = dir / "rootdir";
    ::mkdir(locked_dir.c_str(), 0755);
    // The reverse case: the file is his, but the directory is root's, so he may write the data and
    // yet cannot create a lock file beside it.
    const std::string theirs = locked_dir + "/theirs.yaml";
    FilesTest::write_plain(theirs, "---\nk: v\n", 0644);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);

    auto r = OrvaneTest::run_child_as_nobody([&] {
        auto store = CachedDataStore::loaddatastore(path, CachedDataStore::LOCK);
        // Each check has its own exit code, which tells the parent what failed. The handle must
        // not be writable, because the file could be opened for reading only.
        if (!store || store->data() != Json{{"k", "v"}} || !store->holds_lock() || store->fh().writable()) return 10;
        if (!store->abort()) return 11;
        // The load has to fail with either value: even the setting that skips the dot-lock for
        // want of permissions must not let a locked load go on without one.
        for (bool skip : {false, true}) {
            Orvane::SafeFile::ScopedSettings s({.TIME_BETWEEN_DOTLOCK_CHECKS = 0.01, .LOCK_WAIT_TIME = 1,
                                                .SKIP_DOTLOCK_WHEN_NO_PERMS = skip});
            try {
                CachedDataStore::loaddatastore(theirs, CachedDataStore::LOCK);
                return 12;
            } catch (const Orvane::Exception& e) {
                // Goes to the child's standard output, where the parent looks for the reason.
                std::printf("%s\n", text_of(e).c_str());
            }
        }
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
    EXPECT_NE(r.out.find("no dot-lock could be taken"), std::string::npos) << r.out;
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 2u);  // no lock left beside the store
}

// Sixteen processes each add to their own key under the lock and read the
// store without it, for two seconds.
TEST_F(StoreTest, SixteenProcessesSavingAndLoadingLoseNothingAndSeeOnlyWholeDocuments) {
    constexpr int kProcs = 16;
    constexpr int kListLength = 200;  // a document of a few tens of kilobytes
    // The store must exist as a map first, because each process insists on finding an object under
    // the lock.
    ASSERT_TRUE(CachedDataStore::store_ref(path, Json::object()));
    // A directory of its own, so that the result files do not disturb the entry count of the
    // store's directory.
    FilesTest::TempDir results;
    std::vector<pid_t> pids;
    // Fixed before the first fork, so all processes stop at the same moment, however late each one
    // started.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int code = 0;
            try {
                const std::string me = "p" + std::to_string(p);
                int last = 0;
                for (int i = 1; std::chrono::steady_clock::now() < until; ++i) {
                    auto store = CachedDataStore::loaddatastore(path, CachedDataStore::LOCK);
                    if (!store || !store->data().is_object()) throw std::runtime_error("no store under lock");
                    // No other process writes this key, so under the lock it must still hold this
                    // process's latest round. An older number means that somebody saved a copy
                    // read before that save.
                    if (store->data().contains(me) && store->data()[me][0] != std::to_string(last))
                        throw std::runtime_error("lost my save " + std::to_string(last));
                    // Every element carries the same round number, so a reader can recognise an
                    // entry put together from two saves by its length or by unequal elements.
                    store->data()[me] = Json(std::vector<std::string>(kListLength, std::to_string(i)));
                    // An empty result and a false one both count as failure.
                    if (!store->save().value_or(false)) throw std::runtime_error("save failed");
                    last = i;
                    Json seen = CachedDataStore::fetch_ref(path);
                    for (const auto& [k, v] : seen.items()) {
                        if (!v.is_array() || v.size() != kListLength) throw std::runtime_error("torn entry " + k);
                        for (const auto& x : v)
                            if (x != v[0]) throw std::runtime_error("mixed entry " + k);
                    }
                    // Others may have saved since, but they carry this key along unchanged, so the
                    // read without the lock must already show round i.
                    if (!seen.contains(me) || seen[me][0] != std::to_string(i))
                        throw std::runtime_error("my save is not visible");
                }
                // The child's memory is gone when it exits, so the parent learns the last round
                // from a file.
                FilesTest::write_plain(results / me, std::to_string(last));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "process %d: %s\n", p, Orvane::get_string(e).c_str());
                code = 1;
            }
            // _exit does not flush the standard streams. It is used because a normal exit would
            // run the handlers inherited from the test process.
            std::fflush(nullptr);
            ::_exit(code);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    Json final_data = CachedDataStore::fetch_ref(path);
    EXPECT_EQ(final_data.size(), static_cast<size_t>(kProcs));
    int saves = 0;
    for (int p = 0; p < kProcs; ++p) {
        const std::string me = "p" + std::to_string(p);
        // The last round each process believes it saved must be what the final document holds.
        EXPECT_EQ(final_data[me][0], FilesTest::read_plain(results / me)) << me;
        saves += std::atoi(FilesTest::read_plain(results / me).c_str());
    }
    // Sixteen processes need 32 saves in total, two each on average; with fewer, the test would
    // have shown little about contention.
    EXPECT_GE(saves, 2 * kProcs) << "the processes hardly overlapped";
    std::printf("%d saves\n", saves);
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 2u) << "a lock or temporary file was left";
}

// Nested deeper than the serializer writes: the load still succeeds, only
// the cache file is missing, and the reason is kept.
TEST_F(StoreTest, ADocumentTheCacheCannotHoldStillLoadsAndTheReasonIsKept) {
    // 600 lists inside each other: the YAML parser takes them, so only the writing of the cache
    // fails.
    std::string deep;
    for (int i = 0; i < 600; ++i) deep += "[";
    for (int i = 0; i < 600; ++i) deep += "]";
    FilesTest::write_plain(path, "--- " + deep + "\n");
    auto store = CachedDataStore::loaddatastore(path);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->data().is_array());
    EXPECT_FALSE(CachedDataStore::LAST_WRITE_CACHE_SERIALIZATION_ERROR().empty());
    EXPECT_EQ(FilesTest::count_entries(dir.path()), 1u);
    // the next write that works clears it
    ASSERT_TRUE(CachedDataStore::store_ref(path, Json{{"a", "b"}}));
    EXPECT_EQ(CachedDataStore::LAST_WRITE_CACHE_SERIALIZATION_ERROR(), "");
}
