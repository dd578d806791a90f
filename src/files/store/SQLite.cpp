/*
 * Turns JSON records into parameterised SQL, runs it on a SQLite connection and returns rows as
 * JSON objects. The record calls of MojoBase build a statement first, then pass its text and binds
 * to db(), whose first call creates the file if missing, opens it and runs the pending migrations.
 * A process-wide set of migrated paths, guarded by a mutex, spares later objects for the same file
 * that migration step. UserData changes where the file lives, who may open it, how it is created
 * and how a failed open is reported, through virtual hooks that db() calls in a fixed order.
 */
#include "files/store/SQLite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "accounts/PwCache.hpp"
#include "core/Exception.hpp"
#include "core/Regex.hpp"
#include "files/Mkdir.hpp"
#include "files/UniqueFd.hpp"

namespace Orvane::SQLite {

namespace {

// With a handle, the text and system errno describe the latest failed call on that connection, so
// this must run before another call on it. Without one, only the generic text for rc is available
// and the errno is given as 0.
[[noreturn]] void throw_sqlite(sqlite3* db, int rc, const std::string& path, std::string_view what) {
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int sys = db ? sqlite3_system_errno(db) : 0;
    Orvane::throw_exception("Database", {{"path", path},
                                       {"operation", std::string(what)},
                                       {"code", rc},
                                       {"message", message},
                                       {"system_error", sys}});
}

// Finalizes the statement on every way out of query(), including a throw from a bind or a step.
struct StatementCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// SQLite numbers parameters from 1, so binds[0] goes to the first "?". A value too many fails with
// SQLITE_RANGE and throws; one too few raises nothing, and the placeholder left over counts as
// NULL.
void bind_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Json>& binds, const std::string& path) {
    for (size_t i = 0; i < binds.size(); ++i) {
        const int n = static_cast<int>(i + 1);
        const Json& v = binds[i];
        int rc;
        if (v.is_null()) {
            rc = sqlite3_bind_null(stmt, n);
        } else if (v.is_boolean()) {
            // SQLite has no boolean type: true is stored as 1 and reads back as the integer 1, not
            // as true.
            rc = sqlite3_bind_int64(stmt, n, v.get<bool>() ? 1 : 0);
        } else if (v.is_number_integer()) {
            rc = sqlite3_bind_int64(stmt, n, v.get<int64_t>());
        } else if (v.is_number_unsigned()) {
            rc = sqlite3_bind_int64(stmt, n, static_cast<int64_t>(v.get<uint64_t>()));
        } else if (v.is_number_float()) {
            rc = sqlite3_bind_double(stmt, n, v.get<double>());
        } else if (v.is_string()) {
            const std::string& s = v.get_ref<const std::string&>();
            rc = sqlite3_bind_text64(stmt, n, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            // A structured value is stored as its JSON text.
            const std::string s = v.dump();
            // SQLITE_TRANSIENT makes SQLite take its own copy during the call. The dumped text
            // dies at the end of this block, before the statement is stepped.
            rc = sqlite3_bind_text64(stmt, n, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) throw_sqlite(db, rc, path, "bind");
    }
}

// The type is asked for first because the column accessors may convert the value. Text and blobs
// both come back as strings, so a structured value that bind_all stored as JSON text returns as
// that text, not as an object.
Json column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: return sqlite3_column_int64(stmt, i);
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
        case SQLITE_NULL: return nullptr;
        default: {
            // A zero-length blob yields a null pointer, which becomes an empty string. The length
            // is taken after the pointer and used explicitly, so embedded NUL bytes survive.
            const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            const int len = sqlite3_column_bytes(stmt, i);
            return std::string(p ? p : "", p ? static_cast<size_t>(len) : 0);
        }
    }
}

// Appends to binds in the order of its "?" marks, so a caller must already have pushed the values
// of earlier placeholders. {"a": 1, "b": null} gives WHERE "a" = ? AND "b" IS NULL and pushes only
// 1. A null or empty record gives no clause at all, so an update or delete built with it covers
// the whole table.
std::string where_clause(const Json& where, std::vector<Json>& binds) {
    if (where.is_null() || (where.is_object() && where.empty())) return "";
    if (!where.is_object())
        Orvane::throw_exception("InvalidParameter", {{"name", "where"}, {"value", where.dump()}});
    std::string sql = " WHERE ";
    bool first = true;
    for (auto it = where.begin(); it != where.end(); ++it) {
        if (!first) sql += " AND ";
        first = false;
        if (it.value().is_null()) {
            // In SQL, "= NULL" is never true, so a bound null would match no row.
            sql += quote_identifier(it.key()) + " IS NULL";
        } else {
            sql += quote_identifier(it.key()) + " = ?";
            binds.push_back(it.value());
        }
    }
    return sql;
}

// An empty record would leave INSERT without columns or UPDATE without assignments, neither of
// which SQLite can parse, so it is refused before any SQL is built.
void require_values(const Json& values) {
    if (!values.is_object() || values.empty())
        Orvane::throw_exception("InvalidParameter", {{"name", "values"}, {"value", values.dump()}});
}

std::mutex g_migrated_mutex;
// Holds database paths as db_file() returns them. The reference may be used only while
// g_migrated_mutex is held.
std::set<std::string>& migrated_files() {
    static std::set<std::string> s;
    return s;
}

// "-- N up" sections of a migration text, by number.
std::vector<std::pair<int64_t, std::string>> parse_migrations(std::string_view text) {
    // Matches "down" headers too, because they have to end the "up" section before them. Text
    // ahead of the first header belongs to no section and is ignored.
    static const Orvane::Regex kHeader(R"(^--\s*(\d+)\s*(up|down)\s*$)", Orvane::Regex::Multiline | Orvane::Regex::Caseless);
    std::vector<std::pair<int64_t, std::string>> out;
    const auto heads = kHeader.search_all(text);
    for (size_t i = 0; i < heads.size(); ++i) {
        const size_t body_start = heads[i].end(0);
        // A body runs to the next header of either kind, or to the end of the text. In "-- 1 up",
        // A, "-- 1 down", B, "-- 2 up", C the result is (1, A) and (2, C), in the order of the
        // text.
        const size_t body_end = i + 1 < heads.size() ? heads[i + 1].start(0) : text.size();
        std::string dir = Orvane::Regex(R"(up)", Orvane::Regex::Caseless).matches(heads[i].group(2)) ? "up" : "down";
        if (dir != "up") continue;
        out.emplace_back(std::stoll(std::string(heads[i].group(1))),
                         std::string(text.substr(body_start, body_end - body_start)));
    }
    return out;
}

}  // namespace

std::string quote_identifier(std::string_view name) {
    // The \z anchor accepts nothing after the name, whereas "$" would let a trailing newline
    // through. Quoting the result lets a reserved word such as order serve as a column name.
    static const Orvane::Regex kIdentifier(R"(\A[A-Za-z_][A-Za-z0-9_]*\z)");
    // The star stays bare, since in quotes it would name a column called "*". The default column
    // list of MojoBase::select depends on this.
    if (name == "*") return "*";
    if (!kIdentifier.matches(name))
        Orvane::throw_exception("InvalidParameter", {{"name", "identifier"}, {"value", std::string(name)}});
    return "\"" + std::string(name) + "\"";
}

// ---- Database ----

std::unique_ptr<Database> Database::open(const std::string& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        // Take the text before the handle goes.
        const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        const int sys = db ? sqlite3_system_errno(db) : 0;
        // A failed open can still hand back a handle, which has to be closed; closing a null one
        // does nothing.
        sqlite3_close(db);
        Orvane::throw_exception("Database", {{"path", path},
                                           {"operation", "open"},
                                           {"code", rc},
                                           {"message", message},
                                           {"system_error", sys}});
    }
    // Set before the first statement, so that even the BEGIN IMMEDIATE of migrate() waits up to 30
    // seconds for another writer instead of failing at once.
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    // From here on the "code" of an error is the extended one: a unique violation reports 2067
    // (SQLITE_CONSTRAINT_UNIQUE) rather than the general 19.
    sqlite3_extended_result_codes(db, 1);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Database>(new Database(db, path));
}

Database::~Database() { sqlite3_close_v2(db_); }

void Database::exec(std::string_view sql) {
    char* err = nullptr;
    // sqlite3_exec needs a NUL-terminated text, which a string_view does not promise, hence the
    // copy. Its own error text is dropped because throw_sqlite reads the same failure from the
    // handle.
    const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err);
    sqlite3_free(err);
    if (rc != SQLITE_OK) throw_sqlite(db_, rc, path_, "exec");
}

std::vector<Json> Database::query(std::string_view sql, const std::vector<Json>& binds) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed, so the view needs no terminator. Only the first statement in the text
    // is compiled; anything after it is ignored, so scripts of several statements belong in
    // exec().
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) throw_sqlite(db_, rc, path_, "prepare");
    StatementPtr stmt(raw);
    bind_all(db_, raw, binds, path_);
    std::vector<Json> rows;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        Json row = Json::object();
        const int n = sqlite3_column_count(raw);
        // Rows are keyed by column name, so of two result columns with the same name only the
        // later one is kept. Joins need aliases.
        for (int i = 0; i < n; ++i) row[sqlite3_column_name(raw, i)] = column_value(raw, i);
        rows.push_back(std::move(row));
    }
    // The loop also ends on an error such as a busy database or a broken constraint. The rows
    // gathered so far are then discarded with the throw.
    if (rc != SQLITE_DONE) throw_sqlite(db_, rc, path_, "step");
    return rows;
}

int64_t Database::run(std::string_view sql, const std::vector<Json>& binds) {
    query(sql, binds);
    // The counter belongs to the latest INSERT, UPDATE or DELETE on the connection. After any
    // other kind of statement it still shows the older count, so the result has a meaning only for
    // those three.
    return sqlite3_changes64(db_);
}

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// ---- Statements ----

namespace Sql {

Statement select(std::string_view table, const std::vector<std::string>& columns, const Json& where,
                 const SelectOptions& options) {
    Statement s;
    s.sql = "SELECT ";
    if (columns.empty()) {
        s.sql += "*";
    } else {
        for (size_t i = 0; i < columns.size(); ++i) s.sql += (i ? ", " : "") + quote_identifier(columns[i]);
    }
    // The where values are pushed here and the limit's value after them, matching the order of the
    // marks in the text.
    s.sql += " FROM " + quote_identifier(table) + where_clause(where, s.binds);
    if (!options.order_by.empty()) {
        s.sql += " ORDER BY ";
        for (size_t i = 0; i < options.order_by.size(); ++i)
            s.sql += (i ? ", " : "") + quote_identifier(options.order_by[i]);
    }
    if (options.limit) {
        s.sql += " LIMIT ?";
        s.binds.emplace_back(*options.limit);
    }
    return s;
}

Statement insert(std::string_view table, const Json& values) {
    require_values(values);
    Statement s;
    std::string cols, marks;
    // One loop fills names, marks and binds, which keeps the three lists in step: {"a": 1, "b": 2}
    // gives ("a", "b") VALUES (?, ?) with binds 1, 2.
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (!cols.empty()) {
            cols += ", ";
            marks += ", ";
        }
        cols += quote_identifier(it.key());
        marks += "?";
        s.binds.push_back(it.value());
    }
    s.sql = "INSERT INTO " + quote_identifier(table) + " (" + cols + ") VALUES (" + marks + ")";
    return s;
}

Statement update(std::string_view table, const Json& values, const Json& where) {
    require_values(values);
    Statement s;
    s.sql = "UPDATE " + quote_identifier(table) + " SET ";
    bool first = true;
    // The SET marks come before the WHERE marks in the text, so these values must be pushed before
    // where_clause adds its own.
    for (auto it = values.begin(); it != values.end(); ++it) {
        s.sql += (first ? "" : ", ") + quote_identifier(it.key()) + " = ?";
        first = false;
        s.binds.push_back(it.value());
    }
    s.sql += where_clause(where, s.binds);
    return s;
}

Statement remove(std::string_view table, const Json& where) {
    Statement s;
    s.sql = "DELETE FROM " + quote_identifier(table) + where_clause(where, s.binds);
    return s;
}

// Extends the insert without further binds, as "excluded" names the row that failed to go in.
// Values {"id": 1, "n": 2} with conflict column id append ON CONFLICT ("id") DO UPDATE SET "n" =
// excluded."n". SQLite requires a unique index or primary key on the conflict columns.
Statement upsert(std::string_view table, const Json& values, const std::vector<std::string>& conflict_columns) {
    Statement s = insert(table, values);
    std::string target;
    for (const std::string& c : conflict_columns) target += (target.empty() ? "" : ", ") + quote_identifier(c);
    std::string set;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (std::find(conflict_columns.begin(), conflict_columns.end(), it.key()) != conflict_columns.end()) continue;
        const std::string col = quote_identifier(it.key());
        set += (set.empty() ? "" : ", ") + col + " = excluded." + col;
    }
    // When every value column is a conflict column there is nothing left to set, and an existing
    // row is kept as it is.
    s.sql += " ON CONFLICT (" + target + ") DO " + (set.empty() ? "NOTHING" : "UPDATE SET " + set);
    return s;
}

}  // namespace Sql

// ---- MojoBase ----

MojoBase::~MojoBase() = default;

std::string MojoBase::db_file() {
    Orvane::throw_exception("Unsupported", "This kind of database has no file of its own.", {});
}

void MojoBase::create_file(const std::string& path) {
    const size_t slash = path.rfind('/');
    // A path directly under the root, such as "/x.sqlite" with its slash at 0, has no directory to
    // create.
    if (slash != std::string::npos && slash > 0) Orvane::Mkdir::ensure_directory_existence_and_mode(path.substr(0, slash), 0700);
    Orvane::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // EEXIST means that another process created the file after db() looked; that file is then
    // opened like any existing one.
    if (!fd && errno != EEXIST)
        Orvane::throw_exception("IO::FileCreateError", {{"path", path}, {"error", errno}});
    // The umask may have removed bits from the mode given to open, so it is set again on the new
    // file. A file that already existed keeps its mode.
    if (fd) (void)::fchmod(fd.get(), 0600);
}

void MojoBase::open_failed(std::exception_ptr error) { std::rethrow_exception(error); }

// The order matters: the permission check precedes any look at the path, creation precedes the
// open because Database::open never creates, and migration needs the open connection. Later calls
// return at once and repeat none of it.
Database& MojoBase::db() {
    if (db_) return *db_;
    check_may_open();
    const std::string path = db_file();
    bool needs_migration;
    {
        // Held only for the lookup, not during the migration. Two threads with separate objects
        // may therefore both go on to migrate(), where the database's write lock puts them in
        // turn.
        std::lock_guard lock(g_migrated_mutex);
        needs_migration = !migrated_files().count(path);
    }
    try {
        struct stat st {};
        // lstat sees a link itself, so even a dangling one counts as present and is left for
        // Database::open to refuse. A file deleted and created again in the life of the process is
        // migrated anew, although its path is already in the set.
        if (::lstat(path.c_str(), &st) != 0) {
            needs_migration = true;
            create_file(path);
        }
        db_ = Database::open(path);
    } catch (...) {
        open_failed(std::current_exception());
    }
    if (needs_migration) {
        migrate();
        std::lock_guard lock(g_migrated_mutex);
        migrated_files().insert(path);
    }
    return *db_;
}

// Goes through db(), so a first call opens and migrates the file before the version is read.
int64_t MojoBase::migration_version() {
    const auto rows = db().query("PRAGMA user_version");
    return rows.empty() ? 0 : rows.front().begin().value().get<int64_t>();
}

// Reads only the script text and opens nothing; without an "up" section the result is 0.
int64_t MojoBase::latest_migration() const {
    int64_t latest = 0;
    for (const auto& [n, _] : parse_migrations(migrations())) latest = std::max(latest, n);
    return latest;
}

void MojoBase::migrate() {
    Database& d = *db_;
    // The write lock first, then the version: a second process that waited
    // for the lock sees the first one's version and runs nothing again.
    d.exec("BEGIN IMMEDIATE");
    try {
        const auto rows = d.query("PRAGMA user_version");
        const int64_t current = rows.empty() ? 0 : rows.front().begin().value().get<int64_t>();
        int64_t reached = current;
        // At version 2 with scripts 1 to 4, scripts 3 and 4 run and the version becomes 4.
        // Sections run in text order, all inside one transaction, so a script must not begin or
        // commit its own.
        for (const auto& [n, script] : parse_migrations(migrations())) {
            if (n <= current) continue;
            d.exec(script);
            reached = std::max(reached, n);
        }
        if (reached != current) d.exec("PRAGMA user_version = " + std::to_string(reached));
        d.exec("COMMIT");
    } catch (...) {
        try {
            // A failure here is swallowed so that the caller gets the error that stopped the
            // migration, not the one from the rollback.
            d.exec("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
}

void MojoBase::_forget_migrated() {
    std::lock_guard lock(g_migrated_mutex);
    migrated_files().clear();
}

std::vector<Json> MojoBase::select(std::string_view table, const std::vector<std::string>& columns, const Json& where,
                                   const Sql::SelectOptions& options) {
    const Sql::Statement s = Sql::select(table, columns, where, options);
    return db().query(s.sql, s.binds);
}

int64_t MojoBase::insert(std::string_view table, const Json& values) {
    const Sql::Statement s = Sql::insert(table, values);
    db().run(s.sql, s.binds);
    // The id is kept per connection, so inserts by other processes do not alter it, but another
    // insert through this same object between the two calls would.
    return db().last_insert_rowid();
}

int64_t MojoBase::update(std::string_view table, const Json& values, const Json& where) {
    const Sql::Statement s = Sql::update(table, values, where);
    return db().run(s.sql, s.binds);
}

int64_t MojoBase::del(std::string_view table, const Json& where) {
    const Sql::Statement s = Sql::remove(table, where);
    return db().run(s.sql, s.binds);
}

// A bad name, a failed open and a failed query all give nothing, whereas 0 means that the query
// ran and matched no row.
std::optional<int64_t> MojoBase::count_table(std::string_view table, const Json& where) {
    try {
        Sql::Statement s;
        s.sql = "SELECT COUNT(*) AS n FROM " + quote_identifier(table) + where_clause(where, s.binds);
        const auto rows = db().query(s.sql, s.binds);
        if (rows.empty()) return std::nullopt;
        return rows.front()["n"].get<int64_t>();
    } catch (const Orvane::Exception&) {
        return std::nullopt;
    }
}

namespace {
// Looks at the first row only. An id of 0 or one that is not an integer counts as not found, so
// tables used with the helpers below need non-zero integer ids.
std::optional<int64_t> id_of(const std::vector<Json>& rows, std::string_view ix) {
    if (rows.empty()) return std::nullopt;
    const Json& v = rows.front()[std::string(ix)];
    if (!v.is_number_integer() || v.get<int64_t>() == 0) return std::nullopt;
    return v.get<int64_t>();
}
}  // namespace

// At most look, insert, look again. A failed insert, or one reporting id 0, leads to the second
// look, while an error from a select goes to the caller. The inserted row holds just the key
// column, so the table's other columns need defaults or must allow null.
std::optional<int64_t> MojoBase::_select_or_insert(std::string_view table, std::string_view key, const Json& value,
                                                   std::string_view ix) {
    const Json where = {{std::string(key), value}};
    for (int round = 1; round <= 2; ++round) {
        if (auto id = id_of(select(table, {std::string(ix)}, where), ix)) return id;
        if (round == 2) break;
        try {
            const int64_t id = insert(table, where);
            if (id != 0) return id;
        } catch (const Orvane::Exception&) {
            // Another process may have inserted the row first: look again.
        }
    }
    return std::nullopt;
}

// The update addresses the row by the id found, so fieldvals may change the key column itself. On
// the insert path value is not added, so fieldvals must carry the key too. A failed update throws;
// a failed insert gives nothing.
std::optional<int64_t> MojoBase::_replace(std::string_view table, std::string_view key, const Json& value,
                                          const Json& fieldvals, std::string_view ix) {
    if (auto id = id_of(select(table, {std::string(ix)}, {{std::string(key), value}}), ix)) {
        update(table, fieldvals, {{std::string(ix), *id}});
        return id;
    }
    try {
        const int64_t id = insert(table, fieldvals);
        if (id != 0) return id;
    } catch (const Orvane::Exception&) {
    }
    return std::nullopt;
}

// ---- UserData ----

std::string UserData::user() const {
    auto pw = Orvane::PwCache::getpwuid_noshadow(::geteuid());
    if (!pw) Orvane::throw_exception("UserNotFound", {{"name", std::to_string(::geteuid())}});
    return pw->name;
}

std::string UserData::db_file() {
    // The home comes from the account entry of the effective user, not from the environment, and
    // must be absolute so that the path does not depend on the working directory.
    auto pw = Orvane::PwCache::getpwuid_noshadow(::geteuid());
    if (!pw || pw->dir.empty() || pw->dir.front() != '/')
        Orvane::throw_exception("Orvane::Exception", "The system could not find the home directory of the current user.",
                                {});
    return pw->dir + "/" + std::string(DIRECTORY) + "/" + filename();
}

void UserData::check_may_open() {
    if (::geteuid() == 0)
        Orvane::throw_exception("Permission", "The superuser may not open a user’s own database.", {});
}

// The home is recovered by cutting the known ending: "/home/u/.orvane/shop.sqlite" gives
// "/home/u". A subclass whose db_file() returns a path of another shape gets the plain creation of
// the base class.
void UserData::create_file(const std::string& path) {
    const std::string suffix = "/" + std::string(DIRECTORY) + "/" + filename();
    if (!path.ends_with(suffix)) return MojoBase::create_file(path);
    const std::string home = path.substr(0, path.size() - suffix.size());
    Orvane::UniqueFd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home_fd) Orvane::throw_exception("IO::DirectoryOpenError", {{"path", home}, {"error", errno}});
    const std::string dir(DIRECTORY);
    // An existing directory is fine and keeps its mode; whether the name really is a directory is
    // settled by the open that follows.
    if (::mkdirat(home_fd.get(), dir.c_str(), 0700) != 0 && errno != EEXIST)
        Orvane::throw_exception("IO::DirectoryCreateError", {{"path", home + "/" + dir}, {"mode", "0700"}, {"error", errno}});
    // O_NOFOLLOW on the directory too: a link planted at its name is refused.
    Orvane::UniqueFd dir_fd(::openat(home_fd.get(), dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd) Orvane::throw_exception("IO::DirectoryOpenError", {{"path", home + "/" + dir}, {"error", errno}});
    // Relative to the open directory, so renaming or replacing a path component meanwhile cannot
    // move the new file elsewhere.
    Orvane::UniqueFd fd(
        ::openat(dir_fd.get(), filename().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) Orvane::throw_exception("IO::FileCreateError", {{"path", path}, {"error", errno}});
    (void)::fchmod(fd.get(), 0600);
}

// Receives failures of both creation and open: the former carry their errno as "error", the latter
// as "system_error", so both are checked. Other errors go on unchanged, and exceptions that are
// not Orvane::Exception pass straight through.
void UserData::open_failed(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Orvane::Exception& e) {
        const int sys = e.get("system_error").is_number_integer() ? e.get("system_error").get<int>() : 0;
        const int err = e.get("error").is_number_integer() ? e.get("error").get<int>() : 0;
        if (sys == EDQUOT || sys == ENOSPC || err == EDQUOT || err == ENOSPC)
            Orvane::throw_exception("Quota", "The account “[_1]” has reached its disk quota.", {user()});
        throw;
    }
}

}  // namespace Orvane::SQLite
