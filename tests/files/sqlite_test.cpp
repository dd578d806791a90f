/*
 * Exercises the SQLite store base class through a small subclass, `Journal`, whose migration
 * scripts leave a row behind whenever they run. The tests open a database through `Journal`, then
 * mostly read the file back with the `sqlite3` command line tool, so results do not rest on the
 * class under test alone. The record of already migrated files is shared by the whole process, so
 * tests that open a `Journal` clear it first with `_forget_migrated()`. Covered are file creation
 * and migration, concurrent first use, record calls, and refusal of unusable paths.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/Exception.hpp"
#include "files/store/SQLite.hpp"

#include "FilesTestSupport.hpp"
#include "../support/Child.hpp"

namespace S = Orvane::SQLite;

namespace {

// A database with two migrations; each records that it ran in `runs`.
class Journal : public S::MojoBase {
public:
    explicit Journal(std::string path) : path_(std::move(path)) {}
    std::string db_file() override { return path_; }
    std::string filename() const override { return "journal.sqlite"; }
    // Neither insert into `runs` is guarded, so a script that runs twice shows up as a repeated
    // number. Script 2 creates `notes` with IF NOT EXISTS, which lets a test run it a second time
    // without an error.
    std::string_view migrations() const override {
        return "-- 1 up\n"
               "CREATE TABLE runs (n INTEGER NOT NULL);\n"
               "INSERT INTO runs (n) VALUES (1);\n"
               "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE, price INTEGER);\n"
               "-- 1 down\n"
               "DROP TABLE items;\n"
               "-- 2 up\n"
               "INSERT INTO runs (n) VALUES (2);\n"
               "CREATE TABLE IF NOT EXISTS notes (t TEXT);\n";
    }

private:
    std::string path_;
};

// Returns standard output followed by standard error, so an error message from the tool makes an
// exact comparison fail instead of going unnoticed.
std::string sqlite3_cli(const std::string& db, const std::string& sql) {
    auto r = OrvaneTest::run_child([&] {
        ::execl("/usr/bin/sqlite3", "sqlite3", "-batch", db.c_str(), sql.c_str(), static_cast<char*>(nullptr));
        // Reached only when `execl` fails, since on success it does not return.
        return 127;
    });
    return r.out + r.err;
}

}  // namespace

TEST(SQLiteDatabase, FirstUseCreatesThePrivateDirectoryAndFileAndMigratesOnce) {
    FilesTest::TempDir dir;
    const std::string path = dir / "a/b/journal.sqlite";
    S::MojoBase::_forget_migrated();
    {
        Journal j(path);
        // No explicit open or migrate call comes before this: asking for the version is enough to
        // create the file and run both scripts.
        EXPECT_EQ(j.migration_version(), 2);
        EXPECT_EQ(j.latest_migration(), 2);
    }
    EXPECT_EQ(FilesTest::mode_of(dir / "a"), 0700u);
    EXPECT_EQ(FilesTest::mode_of(dir / "a/b"), 0700u);
    EXPECT_EQ(FilesTest::mode_of(path), 0600u);
    EXPECT_EQ(sqlite3_cli(path, "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(sqlite3_cli(path, "PRAGMA user_version;"), "2\n");
    EXPECT_EQ(sqlite3_cli(path, "SELECT n FROM runs ORDER BY n;"), "1\n2\n");
    EXPECT_NE(sqlite3_cli(path, ".schema notes").find("CREATE TABLE notes"), std::string::npos);

    // A second object in this process does not migrate again, even when the
    // version was moved back behind its back.
    sqlite3_cli(path, "PRAGMA user_version = 1;");
    {
        Journal j(path);
        j.db();
    }
    // A repeated migration from version 1 would have run script 2 again and made this 3.
    EXPECT_EQ(sqlite3_cli(path, "SELECT COUNT(*) FROM runs;"), "2\n");
    // A new process would: the record of migrated files is per process.
    S::MojoBase::_forget_migrated();
    {
        Journal j(path);
        j.db();
    }
    // With the version at 1, only script 2 runs again: the rows 1, 2 gain one more 2, and script 1
    // adds nothing.
    EXPECT_EQ(sqlite3_cli(path, "SELECT n FROM runs ORDER BY n;"), "1\n2\n2\n");
}

TEST(SQLiteDatabase, EightProcessesMigratingANewFileAtOnceRunEachScriptOnce) {
    FilesTest::TempDir dir;
    const std::string path = dir / "shared/journal.sqlite";
    // The pipe is a starting gate. No byte is ever written: each child blocks in `read` until the
    // last write end closes, which is why a child closes its own copy first.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < 8; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            char c;
            (void)!::read(go[0], &c, 1);
            // Exit codes tell the outcomes apart: 0 for version 2, 2 for another version, 1 for an
            // exception.
            int rc = 1;
            try {
                // A forked child inherits the parent's record, so it is cleared for the child to
                // check the file itself.
                S::MojoBase::_forget_migrated();
                Journal j(path);
                rc = j.migration_version() == 2 ? 0 : 2;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child: %s\n", e.what());
            }
            ::_exit(rc);
        }
        kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // everyone starts together
    for (pid_t pid : kids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(sqlite3_cli(path, "SELECT n FROM runs ORDER BY n;"), "1\n2\n");
    EXPECT_EQ(sqlite3_cli(path, "PRAGMA integrity_check;"), "ok\n");
}

TEST(SQLiteDatabase, RecordCallsBindEveryValueAndQuoteIdentifiers) {
    FilesTest::TempDir dir;
    S::MojoBase::_forget_migrated();
    Journal j(dir / "journal.sqlite");
    // Pasted into SQL text, this would close the string and the value list and start a second
    // statement. Bound as a value, it must come back unchanged.
    const std::string nasty = "x'); DROP TABLE items; --";
    const int64_t id = j.insert("items", {{"name", nasty}, {"price", 5}});
    EXPECT_GT(id, 0);
    auto rows = j.select("items", {"id", "name", "price"}, {{"name", nasty}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], nasty);
    EXPECT_EQ(rows[0]["price"], 5);
    EXPECT_EQ(j.update("items", {{"price", 7}}, {{"id", id}}), 1);
    EXPECT_EQ(j.select("items", {"price"}, {{"id", id}})[0]["price"], 7);
    EXPECT_EQ(j.count_table("items"), 1);
    // The only row has price 7, so nothing matches until the next insert leaves out the price.
    EXPECT_EQ(j.count_table("items", {{"price", nullptr}}), 0);
    j.insert("items", {{"name", "free"}});
    EXPECT_EQ(j.count_table("items", {{"price", nullptr}}), 1) << "a null value matches IS NULL";
    EXPECT_EQ(j.del("items", {{"name", "free"}}), 1);

    // Each name is tried both as a table and as a column. An empty name and one starting with a
    // digit are refused as well as those with punctuation.
    for (const char* bad : {"items; DROP TABLE runs", "it\"ems", "1items", ""}) {
        EXPECT_THROW(j.select(bad), Orvane::Exception::InvalidParameter) << bad;
        EXPECT_THROW(j.insert("items", {{bad, 1}}), Orvane::Exception::InvalidParameter) << bad;
    }
    EXPECT_EQ(j.del("items", {{"id", id}}), 1);
    EXPECT_EQ(j.count_table("items"), 0);
    // A missing table has a well-formed name, so it is not an invalid parameter: counting gives no
    // value, while selecting throws a database error.
    EXPECT_EQ(j.count_table("no_such_table"), std::nullopt);
    EXPECT_THROW(j.select("no_such_table"), Orvane::Exception::Database);
}

TEST(SQLiteDatabase, SelectOrInsertAndReplace) {
    FilesTest::TempDir dir;
    S::MojoBase::_forget_migrated();
    Journal j(dir / "journal.sqlite");
    const auto first = j._select_or_insert("items", "name", "pen");
    ASSERT_TRUE(first);
    EXPECT_EQ(j._select_or_insert("items", "name", "pen"), first) << "an existing row is found, not inserted";
    EXPECT_EQ(j.count_table("items"), 1);

    const auto replaced = j._replace("items", "name", "pen", {{"name", "pen"}, {"price", 3}});
    // The row keeps its id when replaced, so ids held elsewhere still point to it.
    EXPECT_EQ(replaced, first);
    EXPECT_EQ(j.select("items", {"price"}, {{"id", *first}})[0]["price"], 3);
    const auto added = j._replace("items", "name", "ink", {{"name", "ink"}, {"price", 9}});
    ASSERT_TRUE(added);
    EXPECT_NE(added, first);
    EXPECT_EQ(j.count_table("items"), 2);
    // A failing insert (the unique name already taken under another key) gives nothing.
    EXPECT_EQ(j._replace("items", "price", 1000, {{"name", "ink"}}), std::nullopt);
}

TEST(SQLiteDatabase, TheBaseClassHasNoFileAndALinkAtTheNameIsRefused) {
    // Leaves `db_file()` as the base class defines it, so opening has no path to use.
    struct NoFile : S::MojoBase {
        std::string filename() const override { return "x"; }
        std::string_view migrations() const override { return ""; }
    } nofile;
    EXPECT_THROW(nofile.db(), Orvane::Exception::Unsupported);

    FilesTest::TempDir dir;
    // SQLite accepts an empty file as a new database, so following the link would let the
    // migrations fill it. The final check that it is still empty shows nothing was written through
    // the link.
    FilesTest::write_plain(dir / "real.sqlite", "");
    ASSERT_EQ(::symlink((dir / "real.sqlite").c_str(), (dir / "link.sqlite").c_str()), 0);
    S::MojoBase::_forget_migrated();
    Journal j(dir / "link.sqlite");
    EXPECT_THROW(j.db(), Orvane::Exception::Database);
    EXPECT_EQ(FilesTest::read_plain(dir / "real.sqlite"), "");
}
