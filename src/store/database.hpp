#pragma once
// The local store's SQLite file: schema version 2, opening with creation,
// migration, validation and replacement of a damaged or foreign file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "store/stats.hpp"

namespace store {

enum class StoreErrorKind : std::uint8_t { Sqlite, Corrupt, Io, InvalidMonth, InvalidLocalDate, UnsupportedVersion };

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::Sqlite;
  std::string detail;  // for diagnostics in tests; never sent to the page
  bool disk = false;   // the disk failed a read or write (SQLITE_IOERR): trying again may work
};

template <class T>
using StoreResult = base::Result<T, StoreError>;

// SQLITE_CORRUPT and SQLITE_NOTADB mean a damaged or foreign file; every
// other failure (busy, I/O, full, permissions, ...) is not the file's fault.
StoreError classify(const base::sqlite::Error& e);

inline constexpr std::uint32_t kSchemaVersion = 2;
inline constexpr const char* kDatabaseFileName = "pelorine.sqlite3";
inline constexpr const char* kDataFolderName = "PELORINE";

// One expected column as `table_info` reports it.
struct ColumnInfo {
  std::string name;
  std::string declared_type;
  bool not_null = false;
  bool primary_key = false;
  bool operator==(const ColumnInfo&) const = default;
};

// What a session row holds when it is written.
struct SessionRow {
  std::int64_t started_at = 0;
  std::int64_t planned_sec = 0;
  std::int64_t focused_sec = 0;
  bool completed = false;
  std::string_view end_reason;  // "manual", "elapsed" or "pause_timeout"
};

struct DayAggregate {
  std::uint64_t count = 0;
  std::uint64_t minutes = 0;
};

struct SessionPoint {
  std::int64_t started_at = 0;
  std::int64_t focused_sec = 0;
};

// How long a statement waits for another process's lock on the file before
// it fails with SQLITE_BUSY (a `Sqlite` error, which never deletes
// anything). Statements run inside timer operations on the main thread and
// the worker, so they wait less than one worker tick; the open at start-up,
// when nothing else runs yet, may wait longer.
inline constexpr std::chrono::milliseconds kStatementBusyTimeout{100};
inline constexpr std::chrono::milliseconds kStartupBusyTimeout{5000};

class SqliteStore {
 public:
  // Opening waits up to `open_busy_timeout` for a lock; the open store's
  // statements then wait up to kStatementBusyTimeout.
  static StoreResult<SqliteStore> open(const std::filesystem::path& path,
                                       std::chrono::milliseconds open_busy_timeout = kStatementBusyTimeout);

  const std::filesystem::path& path() const { return path_; }
  base::sqlite::Connection& connection() { return connection_; }
  void close() { connection_.close(); }

  StoreResult<std::optional<std::string>> get_setting(std::string_view key);
  StoreResult<void> put_setting(std::string_view key, std::string_view value);
  // Completed sessions of one day: their count and whole focused minutes.
  StoreResult<DayAggregate> aggregate(const DailyBounds& day);
  // Completed sessions with start <= started_at < end, by start time.
  StoreResult<std::vector<SessionPoint>> completed_sessions(std::int64_t start, std::int64_t end);
  StoreResult<void> insert_session(const SessionRow& row);
  // The installation identifier, created on first use; the stored value wins.
  StoreResult<std::string> install_id();
  // Appends one envelope and trims the queue to its cap in one transaction.
  // False when a row with the same event id already existed.
  StoreResult<bool> enqueue_event(std::string_view event_id, std::string_view payload_json);

 private:
  SqliteStore(std::filesystem::path path, base::sqlite::Connection connection)
      : path_(std::move(path)), connection_(std::move(connection)) {}
  std::filesystem::path path_;
  base::sqlite::Connection connection_;
};

inline constexpr std::int64_t kEventQueueCap = 1000;

// The steps of opening.
StoreResult<base::sqlite::Connection> open_connection(const std::filesystem::path& path,
                                                      std::chrono::milliseconds busy_timeout = kStatementBusyTimeout);
StoreResult<void> initialize_schema(base::sqlite::Connection& db);
StoreResult<void> migrate_v1_to_v2(base::sqlite::Connection& db);
StoreResult<void> validate_schema(base::sqlite::Connection& db);
StoreResult<void> validate_table(base::sqlite::Connection& db, std::string_view name, std::string_view expected_sql,
                                 const std::vector<ColumnInfo>& expected_columns);
StoreResult<std::vector<std::string>> schema_index_columns(base::sqlite::Connection& db, std::string_view index);
// White-space runs folded to one blank, trimmed, lower case.
std::string normalize_sql(std::string_view sql);

// The creation statements, exactly as written into a new file.
namespace schema {
extern const std::string_view kSessionsTable;
extern const std::string_view kSessionsIndex;
extern const std::string_view kSettingsTable;
extern const std::string_view kEventsTable;
extern const std::string_view kEventQueueMetaTable;
extern const std::string_view kEventQueueMetaSeed;
}  // namespace schema

// Removes the database and its "-wal", "-shm" and "-journal" companions;
// missing files are skipped, the first other failure stops with Io.
StoreResult<void> delete_sqlite_files(const std::filesystem::path& path);

// prefix + "_" + 32 lower-case hex digits from 16 bytes of the OS random source.
std::string random_id(std::string_view prefix);

}  // namespace store
