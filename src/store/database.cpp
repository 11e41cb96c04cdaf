/*
 * Opens the store's SQLite file, brings it to the current schema, and answers the program's
 * queries on the open connection. SqliteStore::open drives the start: open_connection checks the
 * file's integrity, creates or migrates tables by user_version and validates them, and the kind
 * and disk flag of its error decide between a retry, a replacement and giving up. The query
 * methods then share that one connection and turn SQLite errors into store errors through
 * classify. The connection is opened without SQLite's own mutex, so two threads must not use it at
 * once.
 */
#include "store/database.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/hex.hpp"
#include "base/paths.hpp"
#include "logging/log.hpp"

namespace store {

namespace schema {
// These texts both create the tables and serve as the reference that validate_table compares with
// the SQL stored in the file. Letter case and the amount of white space may differ, nothing else.
// A changed text without a new version and a migration makes existing files count as corrupt, and
// SqliteStore::open replaces such files.
const std::string_view kSessionsTable =
    "CREATE TABLE sessions (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    started_at INTEGER NOT NULL,\n"
    "    planned_sec INTEGER NOT NULL CHECK (planned_sec >= 0),\n"
    "    focused_sec INTEGER NOT NULL CHECK (focused_sec >= 0),\n"
    "    completed INTEGER NOT NULL CHECK (completed IN (0, 1)),\n"
    "    end_reason TEXT NOT NULL CHECK (end_reason IN ('manual', 'elapsed', 'pause_timeout'))\n"
    ") STRICT";
// Serves the started_at ranges of the session queries. Validation looks at the index's name and
// columns, not at this text.
const std::string_view kSessionsIndex = "CREATE INDEX sessions_started_at_idx ON sessions(started_at)";
const std::string_view kSettingsTable =
    "CREATE TABLE settings (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL\n"
    ") STRICT";
// The UNIQUE event_id is what lets enqueue_event ignore a duplicate, and the ascending id is what
// it takes as age when it drops the oldest rows.
const std::string_view kEventsTable =
    "CREATE TABLE events (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    event_id TEXT NOT NULL UNIQUE,\n"
    "    payload_json TEXT NOT NULL,\n"
    "    retry_count INTEGER NOT NULL DEFAULT 0 CHECK (retry_count >= 0 AND retry_count <= 5)\n"
    ") STRICT";
// The CHECK on the primary key allows a single row, which the seed below inserts. enqueue_event
// only updates that row, so without the seed its drop count would go nowhere.
const std::string_view kEventQueueMetaTable =
    "CREATE TABLE event_queue_meta (\n"
    "    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),\n"
    "    dropped_count INTEGER NOT NULL DEFAULT 0 CHECK (dropped_count >= 0)\n"
    ") STRICT";
const std::string_view kEventQueueMetaSeed = "INSERT INTO event_queue_meta (singleton, dropped_count) VALUES (1, 0)";
}  // namespace schema

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// Pins the flags' combined value: 0x2 + 0x4 + 0x40 + 0x8000 = 0x8046, in the order they are
// written above.
static_assert(kOpenFlags == 0x8046);

base::Err<StoreError> fail(StoreErrorKind kind, std::string detail) {
  return base::err(StoreError{kind, std::move(detail)});
}
// SQLite errors go through classify, so that corruption and disk trouble stay recognisable to
// SqliteStore::open.
base::Err<StoreError> fail(const base::sqlite::Error& e) { return base::err(classify(e)); }

// Rolls back unless committed, so no early return can leave it open.
class Transaction {
 public:
  explicit Transaction(base::sqlite::Connection& db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    // Autocommit is off only while a transaction is open. The test skips the rollback when BEGIN
    // failed or when SQLite has already rolled back by itself after an error. A COMMIT that failed
    // and left the transaction open is still rolled back here, because committed_ is set only on
    // success.
    if (!committed_ && db_.is_open() && sqlite3_get_autocommit(db_.handle()) == 0) {
      (void)db_.exec("ROLLBACK");
    }
  }
  StoreResult<void> begin() {
    // A deferred transaction takes no lock yet, so a busy database shows up at a later statement
    // and not here.
    if (auto r = db_.exec("BEGIN DEFERRED"); !r.ok()) return fail(r.error());
    return {};
  }
  StoreResult<void> commit() {
    if (auto r = db_.exec("COMMIT"); !r.ok()) return fail(r.error());
    committed_ = true;
    return {};
  }

 private:
  base::sqlite::Connection& db_;
  bool committed_ = false;
};

StoreResult<void> exec(base::sqlite::Connection& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt.ok()) return fail(stmt.error());
  if (auto r = stmt->run(); !r.ok()) return fail(r.error());
  return {};
}

// SQLite's schema changes and user_version are transactional, so the tables and the version number
// land together or not at all. The first failing statement returns, and the Transaction's
// destructor undoes those before it.
StoreResult<void> run_in_transaction(base::sqlite::Connection& db, std::initializer_list<std::string_view> statements) {
  Transaction tx(db);
  if (auto r = tx.begin(); !r.ok()) return r;
  for (auto sql : statements) {
    if (auto r = exec(db, sql); !r.ok()) return r;
  }
  return tx.commit();
}

// Reads the single integer of a one-row query.
StoreResult<std::int64_t> query_int(base::sqlite::Connection& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt.ok()) return fail(stmt.error());
  auto row = stmt->step();
  if (!row.ok()) return fail(row.error());
  // No row is an error here and not a zero, since callers take 0 as a real answer, such as the
  // version of a new file.
  if (!row.value()) return fail(StoreErrorKind::Sqlite, "query returned no rows");
  return stmt->column_int64(0);
}

const std::vector<ColumnInfo>& sessions_columns() {
  static const std::vector<ColumnInfo> v = {
      {"id", "INTEGER", false, true},          {"started_at", "INTEGER", true, false},
      {"planned_sec", "INTEGER", true, false}, {"focused_sec", "INTEGER", true, false},
      {"completed", "INTEGER", true, false},   {"end_reason", "TEXT", true, false},
  };
  return v;
}
const std::vector<ColumnInfo>& settings_columns() {
  // The key reads as not null without saying so in its SQL: a strict table adds that to a primary
  // key that is not the integer row id.
  static const std::vector<ColumnInfo> v = {{"key", "TEXT", true, true}, {"value", "TEXT", true, false}};
  return v;
}
const std::vector<ColumnInfo>& events_columns() {
  static const std::vector<ColumnInfo> v = {
      {"id", "INTEGER", false, true},
      {"event_id", "TEXT", true, false},
      {"payload_json", "TEXT", true, false},
      {"retry_count", "INTEGER", true, false},
  };
  return v;
}
const std::vector<ColumnInfo>& event_queue_meta_columns() {
  static const std::vector<ColumnInfo> v = {{"singleton", "INTEGER", false, true},
                                            {"dropped_count", "INTEGER", true, false}};
  return v;
}

// An integrity_check row such as "Page 5: unable to get the page. error
// code=266": a page that could not be loaded because reading failed (an I/O
// result code), as opposed to one that is missing from a damaged file.
bool reports_read_error(const std::string& row) {
  static constexpr std::string_view kMarker = "unable to get the page. error code=";
  const auto at = row.find(kMarker);
  if (at == std::string::npos) return false;
  const char* digits = row.c_str() + at + kMarker.size();
  char* end = nullptr;
  const long code = std::strtol(digits, &end, 10);
  // The low byte of an extended result code is its primary code: 266 & 0xff is 10, SQLITE_IOERR,
  // while a page reported with code 11, SQLITE_CORRUPT, does not match. When no digits follow the
  // marker, strtol leaves end at digits and the row is not taken for a read error.
  return end != digits && (code & 0xff) == SQLITE_IOERR;
}

// A stat that fails for any reason, such as a folder that may not be searched, counts as no file.
// In SqliteStore::open that rules out replacement, which needs a file seen beforehand.
bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

}  // namespace store

// Works on the primary code, so every extended I/O code sets the disk flag. Corrupt is kept to the
// two codes that speak of the file's content, because it is the kind that can lead to deletion; a
// busy or full database becomes Sqlite with the flag off.
auto store::classify(const base::sqlite::Error& e) -> StoreError {
  const int primary = e.primary();
  const bool corrupt = primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
  return StoreError{corrupt ? StoreErrorKind::Corrupt : StoreErrorKind::Sqlite, e.message, primary == SQLITE_IOERR};
}

// ASCII only: the process locale (set by the GUI toolkit) must not change
// what counts as the same schema.
std::string store::normalize_sql(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  bool pending_blank = false;
  for (char c : sql) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      // A run of blanks is only remembered here and written as one space before the next other
      // character, so leading and trailing blanks vanish: "  CREATE\n  TABLE t " becomes "create
      // table t". Quoted text is folded as well. A blank on one side only still counts, so "t("
      // and "t (" differ.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

auto store::initialize_schema(base::sqlite::Connection& db) -> StoreResult<void> {
  // The seed has to follow the table it fills. The 2 must agree with kSchemaVersion, or the next
  // open would refuse the file as an unsupported version.
  return run_in_transaction(
      db, {schema::kSessionsTable, schema::kSessionsIndex, schema::kSettingsTable, schema::kEventsTable,
           schema::kEventQueueMetaTable, schema::kEventQueueMetaSeed, "PRAGMA user_version = 2"});
}

auto store::migrate_v1_to_v2(base::sqlite::Connection& db) -> StoreResult<void> {
  // A version 1 file keeps its sessions and settings tables as they are and gains the event
  // tables. If one of the new tables already exists, CREATE fails and the file stays at version 1.
  return run_in_transaction(
      db, {schema::kEventsTable, schema::kEventQueueMetaTable, schema::kEventQueueMetaSeed, "PRAGMA user_version = 2"});
}

// Compares a table in three ways: its stored SQL text, its strict flag and its column list. A
// mismatch is Corrupt, while a query that fails to run keeps the kind classify gives it, so a busy
// database is not mistaken for a damaged one.
auto store::validate_table(base::sqlite::Connection& db, std::string_view name, std::string_view expected_sql,
                           const std::vector<ColumnInfo>& expected_columns) -> StoreResult<void> {
  const std::string table(name);
  {
    auto stmt = db.prepare("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?1");
    if (!stmt.ok()) return fail(stmt.error());
    if (auto b = stmt->bind(1, table); !b.ok()) return fail(b.error());
    auto row = stmt->step();
    if (!row.ok()) return fail(row.error());
    if (!row.value()) return fail(StoreErrorKind::Corrupt, "missing table " + table);
    auto stored = stmt->column_text(0);
    if (!stored || normalize_sql(*stored) != normalize_sql(expected_sql)) {
      return fail(StoreErrorKind::Corrupt, "unexpected definition of " + table);
    }
  }
  {
    auto stmt = db.prepare("SELECT strict FROM pragma_table_list WHERE name = ?1 AND type = 'table'");
    if (!stmt.ok()) return fail(stmt.error());
    if (auto b = stmt->bind(1, table); !b.ok()) return fail(b.error());
    auto row = stmt->step();
    if (!row.ok()) return fail(row.error());
    // pk is the column's place within the key, counted from 1, and not a flag, hence the later
    // comparison with zero; here a missing row and a zero strict column are one and the same
    // failure.
    if (!row.value() || stmt->column_int64(0) == 0) return fail(StoreErrorKind::Corrupt, table + " is not strict");
  }
  {
    // The table-valued form of `PRAGMA table_info`, so the name is bound.
    auto stmt = db.prepare("SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1)");
    if (!stmt.ok()) return fail(stmt.error());
    if (auto b = stmt->bind(1, table); !b.ok()) return fail(b.error());
    std::vector<ColumnInfo> columns;
    for (;;) {
      auto row = stmt->step();
      if (!row.ok()) return fail(row.error());
      if (!row.value()) break;
      columns.push_back(ColumnInfo{stmt->column_text(0).value_or(""), stmt->column_text(1).value_or(""),
                                   stmt->column_int64(2) != 0, stmt->column_int64(3) != 0});
    }
    // The comparison covers order and count too, so an added, missing or moved column is a
    // mismatch.
    if (columns != expected_columns) return fail(StoreErrorKind::Corrupt, "unexpected columns of " + table);
  }
  return {};
}

// An index that does not exist gives an empty list and no error; validate_schema then sees that it
// differs from the expected column. An index part without a column name, such as an expression, is
// listed as an empty string.
auto store::schema_index_columns(base::sqlite::Connection& db, std::string_view index)
    -> StoreResult<std::vector<std::string>> {
  auto stmt = db.prepare("SELECT name FROM pragma_index_info(?1)");
  if (!stmt.ok()) return fail(stmt.error());
  if (auto b = stmt->bind(1, index); !b.ok()) return fail(b.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return fail(row.error());
    if (!row.value()) break;
    names.push_back(stmt->column_text(0).value_or(""));
  }
  return names;
}

// Checks the four tables and the one index it expects, stopping at the first mismatch. Further
// tables or indexes in the file are not looked for and do not fail it.
auto store::validate_schema(base::sqlite::Connection& db) -> StoreResult<void> {
  if (auto r = validate_table(db, "sessions", schema::kSessionsTable, sessions_columns()); !r.ok()) return r;
  if (auto r = validate_table(db, "settings", schema::kSettingsTable, settings_columns()); !r.ok()) return r;
  if (auto r = validate_table(db, "events", schema::kEventsTable, events_columns()); !r.ok()) return r;
  if (auto r = validate_table(db, "event_queue_meta", schema::kEventQueueMetaTable, event_queue_meta_columns());
      !r.ok()) {
    return r;
  }
  auto columns = schema_index_columns(db, "sessions_started_at_idx");
  if (!columns.ok()) return base::err(columns.error());
  if (columns.value() != std::vector<std::string>{"started_at"}) {
    return fail(StoreErrorKind::Corrupt, "unexpected sessions_started_at_idx");
  }
  return {};
}

// Needs the parent folder to exist already. The order matters: integrity comes before any change
// to the schema, the version decides what to create, and validation runs last, so new, migrated
// and current files all pass the same check. It deletes nothing itself; that is left to
// SqliteStore::open, which reads the error.
auto store::open_connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout)
    -> StoreResult<base::sqlite::Connection> {
  // SQLite would make the file 0644 under the usual umask, and gives its
  // journals the file's mode: made first, the file is the owner's alone.
  if (auto ec = base::paths::create_private_file(path)) {
    return fail(StoreErrorKind::Io, "create " + path.string() + ": " + ec.message());
  }
  auto opened = base::sqlite::Connection::open(path.string(), kOpenFlags);
  if (!opened.ok()) return fail(opened.error());
  base::sqlite::Connection db = std::move(opened).value();
  // Set before the first statement, so that the checks and the migration also wait for another
  // connection's lock instead of failing at once.
  sqlite3_busy_timeout(db.handle(), static_cast<int>(busy_timeout.count()));

  // SQLite keeps this setting per connection and not in the file, so each open has to make it
  // again.
  if (auto r = db.exec("PRAGMA foreign_keys = ON;"); !r.ok()) return fail(r.error());
  {
    auto stmt = db.prepare("PRAGMA integrity_check");
    if (!stmt.ok()) return fail(stmt.error());
    auto row = stmt->step();
    if (!row.ok()) return fail(row.error());
    if (!row.value()) return fail(StoreErrorKind::Corrupt, "integrity check failed");
    auto first = stmt->column_text(0);
    if (first != std::optional<std::string>("ok")) {
      // A page the check could not read is the disk's failure, not the
      // file's: it must not get the file replaced.
      for (;;) {
        // The current row is examined before stepping on, so the first message is not lost. All
        // rows count: a read error may come after rows that look like plain damage.
        const auto text = stmt->column_text(0).value_or("");
        if (reports_read_error(text)) {
          // Kind Sqlite rules out replacement, and the disk flag earns the second attempt in
          // SqliteStore::open.
          return base::err(
              StoreError{StoreErrorKind::Sqlite, "integrity check could not read the file: " + text, true});
        }
        auto next = stmt->step();
        if (!next.ok()) return fail(next.error());
        if (!next.value()) break;
      }
      return fail(StoreErrorKind::Corrupt, "integrity check failed");
    }
  }
  auto version = query_int(db, "PRAGMA user_version");
  if (!version.ok()) return base::err(version.error());
  // The version is a signed number in the file's header. An unknown one, negative or too high, is
  // reported as unsupported and not as corrupt, which leaves the file in place.
  if (version.value() < 0) return fail(StoreErrorKind::UnsupportedVersion, "negative user_version");
  switch (version.value()) {
    case 0: {
      // A new, empty file reads as version 0, as does a database that never set one; the table
      // count tells them apart. With 0 tables the schema is created, with 1 or more the file is
      // refused. SQLite's internal tables are left out of the count.
      auto tables =
          query_int(db, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
      if (!tables.ok()) return base::err(tables.error());
      if (tables.value() > 0) return fail(StoreErrorKind::Corrupt, "unversioned file holds tables");
      if (auto r = initialize_schema(db); !r.ok()) return base::err(r.error());
      break;
    }
    case 1:
      if (auto r = migrate_v1_to_v2(db); !r.ok()) return base::err(r.error());
      break;
    case kSchemaVersion:
      break;
    default:
      return fail(StoreErrorKind::UnsupportedVersion, "user_version " + std::to_string(version.value()));
  }
  if (auto r = validate_schema(db); !r.ok()) return base::err(r.error());
  return db;
}

namespace store {

namespace {

// Reads the whole file with plain reads, through the same file layer as the
// store's connections (no pager, no cache): false when the disk fails a read.
bool reads_whole(const std::filesystem::path& path) {
  if (!path_exists(path)) return true;
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr) return false;
  // Each file layer states how many bytes its file object needs, and sqlite3_file is only the head
  // of it. The vector starts zeroed, so pMethods is null unless xOpen sets it.
  std::vector<unsigned char> storage(static_cast<std::size_t>(vfs->szOsFile));
  auto* file = reinterpret_cast<sqlite3_file*>(storage.data());
  int out_flags = 0;
  // A file name object as SQLite hands its file layer (it outlives the handle).
  sqlite3_filename name = sqlite3_create_filename(path.c_str(), "", "", 0, nullptr);
  if (name == nullptr) return false;
  const int rc = vfs->xOpen(vfs, name, file, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &out_flags);
  if (rc != SQLITE_OK) {
    // By the file layer's contract, a failed open that has set pMethods must still be closed.
    if (file->pMethods != nullptr) file->pMethods->xClose(file);
    sqlite3_free_filename(name);
    return false;
  }
  bool ok = true;
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) ok = false;
  std::vector<unsigned char> buf(65536);
  // Reads in blocks of 65536 bytes, the last one cut to what is left: a file of 150000 bytes is
  // read at 0, at 65536 and, for 18928 bytes, at 131072. A short read is an error code too, so a
  // file that shrinks meanwhile gives false.
  for (sqlite3_int64 at = 0; ok && at < size; at += static_cast<sqlite3_int64>(buf.size())) {
    const auto n = static_cast<int>(std::min<sqlite3_int64>(size - at, static_cast<sqlite3_int64>(buf.size())));
    ok = file->pMethods->xRead(file, buf.data(), n, at) == SQLITE_OK;
  }
  file->pMethods->xClose(file);
  sqlite3_free_filename(name);
  return ok;
}

}  // namespace

// Makes at most four attempts: the first, one more after a disk error, one to confirm damage, and
// one on the new file. Only a file that existed before, reads back whole and is found corrupt both
// times is deleted.
StoreResult<SqliteStore> SqliteStore::open(const std::filesystem::path& path,
                                           std::chrono::milliseconds open_busy_timeout) {
  if (path.has_parent_path()) {
    if (auto ec = base::paths::create_private_dirs(path.parent_path())) {
      return fail(StoreErrorKind::Io, "create folder: " + ec.message());
    }
  }
  // Taken before the first attempt, because open_connection creates the file and the answer would
  // then say nothing about earlier data.
  const bool existed = path_exists(path);
  auto ready = [&](base::sqlite::Connection db) {
    // The caller's timeout holds for the opening work only; from here on statements wait as long
    // as kStatementBusyTimeout.
    sqlite3_busy_timeout(db.handle(), static_cast<int>(kStatementBusyTimeout.count()));
    return SqliteStore(path, std::move(db));
  };
  auto db = open_connection(path, open_busy_timeout);
  // One failed read or write is often the disk's passing trouble; a second
  // attempt spares the start. A failed attempt has left the file as it was.
  if (!db.ok() && db.error().disk) db = open_connection(path, open_busy_timeout);
  if (db.ok()) return ready(std::move(db).value());
  // Unsupported versions, busy databases and disk errors that persisted end here with the file
  // kept.
  if (db.error().kind != StoreErrorKind::Corrupt || !existed) return base::err(db.error());

  // A failing disk can make a sound file look damaged. Before anything is
  // deleted the file must read back whole, and a second open must find it
  // damaged again; a read error, or a second open that fails any other way,
  // leaves the file alone, and one that succeeds is used.
  if (!reads_whole(path)) return fail(StoreErrorKind::Sqlite, "the store's file could not be read");
  auto again = open_connection(path, open_busy_timeout);
  if (again.ok()) return ready(std::move(again).value());
  if (again.error().kind != StoreErrorKind::Corrupt) return base::err(again.error());

  if (auto r = delete_sqlite_files(path); !r.ok()) return base::err(r.error());
  auto fresh = open_connection(path, open_busy_timeout);
  if (!fresh.ok()) return base::err(fresh.error());
  // Logged only once the new file is open, so a replacement that failed is not reported as a
  // recovery.
  logging::write(logging::LogEvent::local_store_recovered());
  return ready(std::move(fresh).value());
}

}  // namespace store

auto store::delete_sqlite_files(const std::filesystem::path& path) -> StoreResult<void> {
  const std::string base = path.string();
  // These are the names SQLite gives its side files. They must go with the database, since an old
  // journal could otherwise be applied to the new file. One that is missing counts as deleted, so
  // the call can be repeated after a failure.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = base + suffix;
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return fail(StoreErrorKind::Io, "delete " + file + ": " + std::strerror(errno));
    }
  }
  return {};
}

// Sixteen random bytes become 32 hex digits after the prefix and an underscore, so "install" gives
// an id of 40 characters. Without a random source the program stops, as no id could then be relied
// on to be unique.
std::string store::random_id(std::string_view prefix) {
  // sodium_init is idempotent and thread-safe; it makes randombytes use the
  // kernel's random source.
  if (sodium_init() < 0) std::abort();
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  std::string out(prefix);
  out.push_back('_');
  base::append_hex(out, bytes);
  return out;
}

namespace store {

// ---- queries on the open store

StoreResult<std::optional<std::string>> SqliteStore::get_setting(std::string_view key) {
  auto stmt = connection_.cached("SELECT value FROM settings WHERE key = ?1");
  if (!stmt.ok()) return fail(stmt.error());
  if (auto b = stmt->bind(1, key); !b.ok()) return fail(b.error());
  auto row = stmt->step();
  if (!row.ok()) return fail(row.error());
  // A key that was never stored is a success holding nothing, distinct from an error and from a
  // stored empty string.
  if (!row.value()) return std::optional<std::string>{};
  return stmt->column_text(0);
}

StoreResult<void> SqliteStore::put_setting(std::string_view key, std::string_view value) {
  // Inserts or overwrites in a single statement, which works because key is the primary key; there
  // is no gap between a look-up and a write for another connection to use.
  auto stmt = connection_.cached(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt.ok()) return fail(stmt.error());
  if (auto b = stmt->bind(1, key); !b.ok()) return fail(b.error());
  if (auto b = stmt->bind(2, value); !b.ok()) return fail(b.error());
  if (auto r = stmt->run(); !r.ok()) return fail(r.error());
  return {};
}

StoreResult<DayAggregate> SqliteStore::aggregate(const DailyBounds& day) {
  // The range includes its start and excludes its end, so a session that begins exactly at
  // midnight counts for the later day alone. SUM over no rows is null, which COALESCE turns into
  // 0.
  auto stmt = connection_.cached(
      "SELECT COUNT(*), COALESCE(SUM(focused_sec), 0) FROM sessions WHERE completed = 1 AND started_at >= ?1 AND "
      "started_at < ?2");
  if (!stmt.ok()) return fail(stmt.error());
  if (auto b = stmt->bind(1, day.start); !b.ok()) return fail(b.error());
  if (auto b = stmt->bind(2, day.end); !b.ok()) return fail(b.error());
  auto row = stmt->step();
  if (!row.ok()) return fail(row.error());
  if (!row.value()) return fail(StoreErrorKind::Sqlite, "aggregate returned no rows");
  const std::int64_t count = stmt->column_int64(0);
  const std::int64_t secs = stmt->column_int64(1);
  // Negative values are cut to 0 before the cast, which would otherwise wrap them to huge numbers.
  // Seconds are summed first and then cut to whole minutes: two sessions of 90 seconds give 180 /
  // 60 = 3 minutes, not 1 + 1.
  return DayAggregate{static_cast<std::uint64_t>(count < 0 ? 0 : count),
                      static_cast<std::uint64_t>(secs < 0 ? 0 : secs) / 60};
}

StoreResult<std::vector<SessionPoint>> SqliteStore::completed_sessions(std::int64_t start, std::int64_t end) {
  // Uses the same half-open range as aggregate, but keeps seconds. Sessions with the same start
  // come in no fixed order among themselves.
  auto stmt = connection_.cached(
      "SELECT started_at, focused_sec FROM sessions WHERE completed = 1 AND started_at >= ?1 AND started_at < ?2 "
      "ORDER BY started_at");
  if (!stmt.ok()) return fail(stmt.error());
  if (auto b = stmt->bind(1, start); !b.ok()) return fail(b.error());
  if (auto b = stmt->bind(2, end); !b.ok()) return fail(b.error());
  std::vector<SessionPoint> out;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return fail(row.error());
    if (!row.value()) break;
    out.push_back(SessionPoint{stmt->column_int64(0), stmt->column_int64(1)});
  }
  return out;
}

StoreResult<void> SqliteStore::insert_session(const SessionRow& row) {
  auto stmt = connection_.cached(
      "INSERT INTO sessions (started_at, planned_sec, focused_sec, completed, end_reason) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!stmt.ok()) return fail(stmt.error());
  // The braces evaluate all five binds, in order, before the loop looks at the first result; one
  // failure is enough to keep the insert from running. Values the table's CHECKs refuse, such as a
  // negative duration or an unknown end_reason, fail later, at run.
  for (const auto& b : {stmt->bind(1, row.started_at), stmt->bind(2, row.planned_sec), stmt->bind(3, row.focused_sec),
                        stmt->bind(4, std::int64_t{row.completed ? 1 : 0}), stmt->bind(5, row.end_reason)}) {
    if (!b.ok()) return fail(b.error());
  }
  if (auto r = stmt->run(); !r.ok()) return fail(r.error());
  return {};
}

StoreResult<std::string> SqliteStore::install_id() {
  auto read = [this]() -> StoreResult<std::optional<std::string>> {
    auto stmt = connection_.cached("SELECT value FROM settings WHERE key = 'install_id'");
    if (!stmt.ok()) return fail(stmt.error());
    auto row = stmt->step();
    if (!row.ok()) return fail(row.error());
    if (!row.value()) return std::optional<std::string>{};
    return stmt->column_text(0);
  };
  auto existing = read();
  if (!existing.ok()) return base::err(existing.error());
  if (existing.value()) return *existing.value();

  // If another connection stores an id between the read and this insert, the insert is ignored and
  // the second read returns that id, so both callers end up with the same one. The id made here is
  // therefore not returned directly.
  auto stmt = connection_.cached("INSERT OR IGNORE INTO settings (key, value) VALUES ('install_id', ?1)");
  if (!stmt.ok()) return fail(stmt.error());
  if (auto b = stmt->bind(1, random_id("install")); !b.ok()) return fail(b.error());
  if (auto r = stmt->run(); !r.ok()) return fail(r.error());
  auto stored = read();
  if (!stored.ok()) return base::err(stored.error());
  if (!stored.value()) return fail(StoreErrorKind::Sqlite, "install_id missing after insert");
  return *stored.value();
}

// Adds the event and trims the queue in one transaction, so the drop count always matches the rows
// removed. Returns false for an event_id already queued, which changes nothing; any early error
// return rolls everything back through tx.
StoreResult<bool> SqliteStore::enqueue_event(std::string_view event_id, std::string_view payload_json) {
  Transaction tx(connection_);
  if (auto r = tx.begin(); !r.ok()) return base::err(r.error());
  auto insert = connection_.cached("INSERT OR IGNORE INTO events (event_id, payload_json) VALUES (?1, ?2)");
  if (!insert.ok()) return fail(insert.error());
  if (auto b = insert->bind(1, event_id); !b.ok()) return fail(b.error());
  if (auto b = insert->bind(2, payload_json); !b.ok()) return fail(b.error());
  if (auto r = insert->run(); !r.ok()) return fail(r.error());
  // Has to be read before another statement changes rows; an ignored duplicate leaves it at 0.
  const bool inserted = connection_.changes() > 0;
  if (inserted) {
    std::int64_t rows = 0;
    {
      auto count = connection_.cached("SELECT COUNT(*) FROM events");
      if (!count.ok()) return fail(count.error());
      auto row = count->step();
      if (!row.ok()) return fail(row.error());
      if (!row.value()) return fail(StoreErrorKind::Sqlite, "count returned no rows");
      rows = count->column_int64(0);
    }
    if (rows > kEventQueueCap) {
      // Both statements below take this number: with a cap of 100 and 101 rows, the row with the
      // lowest id goes and dropped_count rises by 1. The event just added has the highest id, so
      // older ones make room for it.
      const std::int64_t excess = rows - kEventQueueCap;
      for (std::string_view sql : {std::string_view("DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY "
                                                    "id ASC LIMIT ?1)"),
                                   std::string_view("UPDATE event_queue_meta SET dropped_count = dropped_count + ?1 "
                                                    "WHERE singleton = 1")}) {
        auto stmt = connection_.cached(sql);
        if (!stmt.ok()) return fail(stmt.error());
        if (auto b = stmt->bind(1, excess); !b.ok()) return fail(b.error());
        if (auto r = stmt->run(); !r.ok()) return fail(r.error());
      }
    }
  }
  if (auto r = tx.commit(); !r.ok()) return base::err(r.error());
  return inserted;
}

}  // namespace store
