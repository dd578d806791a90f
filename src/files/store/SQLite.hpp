// The panel's small SQLite databases: a file created on first use, its
// schema brought up to date from numbered migration scripts that the
// concrete class carries, thin select/insert/update/delete calls over
// prepared statements, and three helpers (row count, select-or-insert,
// replace). `UserData` databases live in an account's home directory, belong
// to the account and are only ever opened as the account.
//
//   class Shop : public Orvane::SQLite::MojoBase {
//       std::string db_file() override { return "/var/orvane/shop.sqlite"; }
//       std::string filename() const override { return "shop.sqlite"; }
//       std::string_view migrations() const override { return "-- 1 up\nCREATE TABLE items (...);\n"; }
//   };
//   Shop s;
//   s.insert("items", {{"name", "pen"}});
//   auto rows = s.select("items", {"id", "name"}, {{"name", "pen"}});
//
// Values are always bound, never spliced into the SQL text; table and column
// names must be plain identifiers (letters, digits and "_", not starting
// with a digit) and are quoted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.hpp"

struct sqlite3;

namespace Orvane::SQLite {

// How long a connection waits for another process's lock before failing.
inline constexpr int BUSY_TIMEOUT_MS = 30000;

// `name` quoted for SQL; InvalidParameter for anything but a plain identifier.
std::string quote_identifier(std::string_view name);

// One connection. Errors throw Database {path, operation, code, message,
// system_error}.
class Database {
public:
    // Opens (never creates) the file, refusing a symbolic link at the path.
    static std::unique_ptr<Database> open(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs SQL text without parameters (one or more statements).
    void exec(std::string_view sql);
    // Runs one statement with bound values; the rows as column → value maps.
    std::vector<Json> query(std::string_view sql, const std::vector<Json>& binds = {});
    // Runs one statement with bound values; the number of rows changed.
    int64_t run(std::string_view sql, const std::vector<Json>& binds = {});
    int64_t last_insert_rowid() const;

    const std::string& path() const { return path_; }
    sqlite3* handle() const { return db_; }

private:
    Database(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
    sqlite3* db_;
    std::string path_;
};

// Statements built from records: a where-record maps columns to values
// (equality; a null value means IS NULL), all ANDed.
namespace Sql {
struct Statement {
    std::string sql;
    std::vector<Json> binds;
};
struct SelectOptions {
    std::vector<std::string> order_by;  // columns, ascending
    std::optional<int64_t> limit;
};
Statement select(std::string_view table, const std::vector<std::string>& columns, const Json& where = Json::object(),
                 const SelectOptions& options = {});
Statement insert(std::string_view table, const Json& values);
Statement update(std::string_view table, const Json& values, const Json& where = Json::object());
Statement remove(std::string_view table, const Json& where = Json::object());
// INSERT ... ON CONFLICT (conflict columns) DO UPDATE SET each other column.
Statement upsert(std::string_view table, const Json& values, const std::vector<std::string>& conflict_columns);
}  // namespace Sql

class MojoBase {
public:
    virtual ~MojoBase();

    // The path of the database file; the base class has none (throws).
    virtual std::string db_file();
    // The file name (the class's FILENAME).
    virtual std::string filename() const = 0;
    // The numbered migration scripts: sections headed "-- N up" (and
    // optionally "-- N down", which is never run), N counting from 1.
    virtual std::string_view migrations() const = 0;

    // The connection, opened (and the file created and migrated) on first use.
    Database& db();

    std::vector<Json> select(std::string_view table, const std::vector<std::string>& columns = {"*"},
                             const Json& where = Json::object(), const Sql::SelectOptions& options = {});
    // The new row's id.
    int64_t insert(std::string_view table, const Json& values);
    // The number of rows changed / deleted.
    int64_t update(std::string_view table, const Json& values, const Json& where = Json::object());
    int64_t del(std::string_view table, const Json& where = Json::object());

    // Rows of `table` matching `where`; nothing when the query fails.
    std::optional<int64_t> count_table(std::string_view table, const Json& where = Json::object());
    // The id of the row whose `key` is `value`, inserting one when none
    // exists (a row another process inserted meanwhile is found on the
    // second look); nothing when both looks fail.
    std::optional<int64_t> _select_or_insert(std::string_view table, std::string_view key, const Json& value,
                                             std::string_view ix = DEFAULT_ID_COLUMN);
    // Updates the row whose `key` is `value` with `fieldvals`, or inserts
    // `fieldvals`; the row's id, nothing when the insert fails.
    std::optional<int64_t> _replace(std::string_view table, std::string_view key, const Json& value,
                                    const Json& fieldvals, std::string_view ix = DEFAULT_ID_COLUMN);

    static constexpr std::string_view DEFAULT_ID_COLUMN = "id";

    // The schema version the database is at (0 before the first migration).
    int64_t migration_version();
    // The latest version the scripts reach.
    int64_t latest_migration() const;

    // Forgets which files were migrated in this process (tests).
    static void _forget_migrated();

protected:
    // Refuses to open when the caller may not (nothing in the base).
    virtual void check_may_open() {}
    // Creates the missing file: its directory (and missing parents) 0700,
    // the file empty, 0600.
    virtual void create_file(const std::string& path);
    // Called with the error of a failed open; rethrows it by default.
    [[noreturn]] virtual void open_failed(std::exception_ptr error);

private:
    void migrate();
    std::unique_ptr<Database> db_;
};

// A database in the current account's home directory, owned by the
// account. Root never opens one (it would create root-owned files in a
// user's directory, or act on a file the user controls).
class UserData : public MojoBase {
public:
    // The current (effective) user's name.
    std::string user() const;
    // <home>/.orvane/<filename>.
    std::string db_file() override;
    // The directory below the home directory that holds the databases.
    static constexpr std::string_view DIRECTORY = ".orvane";

protected:
    void check_may_open() override;
    // Creates the directory and the file relative to the home directory's
    // descriptor, never following a link planted at either name.
    void create_file(const std::string& path) override;
    // A full disk or quota is reported as Quota, not as a database error.
    [[noreturn]] void open_failed(std::exception_ptr error) override;
};

}  // namespace Orvane::SQLite
