/*
 * Runs the store against files in many states (absent, empty, older, damaged, foreign, locked, on
 * a failing disk, left by a killed writer) and checks what survives an open. A typical test
 * prepares a file in its own scratch folder, calls SqliteStore::open, then looks at the outcome
 * through the store, a raw second connection or the file's bytes. Rows written beforehand act as
 * the mark: if they are still there the file was kept, if they are gone it was replaced. Some
 * tests also change process-wide state such as the umask, or hold locks from a second connection,
 * so the order of their steps matters.
 */
#include "store/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <thread>

#include "support/fault_vfs.hpp"
#include "support/store_fixture.hpp"

namespace store {
namespace {

using testing_support::RawDb;
using testing_support::ScratchDir;

// A file that can't be opened reads as an empty string, so two equal results alone don't prove
// that the file exists.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces earlier content. The temporary stream is destroyed at the end of its statement, so the
// bytes have left its buffer before the function returns. Write errors are not reported.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The older layout: no events or event_queue_meta table, and user_version 1, which sends the open
// through the migration. Its columns are indented by two blanks where the current sessions
// statement uses four, so the two texts differ in white space.
const char* kV1Script =
    "CREATE TABLE sessions (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  started_at INTEGER NOT NULL,\n"
    "  planned_sec INTEGER NOT NULL CHECK (planned_sec >= 0),\n"
    "  focused_sec INTEGER NOT NULL CHECK (focused_sec >= 0),\n"
    "  completed INTEGER NOT NULL CHECK (completed IN (0, 1)),\n"
    "  end_reason TEXT NOT NULL CHECK (end_reason IN ('manual', 'elapsed', 'pause_timeout'))\n"
    ") STRICT;\n"
    "CREATE INDEX sessions_started_at_idx ON sessions(started_at);\n"
    "CREATE TABLE settings (\n  key TEXT PRIMARY KEY,\n  value TEXT NOT NULL\n) STRICT;\n"
    "PRAGMA user_version = 1;\n";

// Builds a complete version-2 file from its own statements, with one table's
// statement replaced, so that validation sees exactly that difference.
void write_v2_with(const std::filesystem::path& path, const std::string& sessions_sql,
                   const std::string& index_sql = std::string(schema::kSessionsIndex)) {
  // SQLite creates a missing database file but not the folders above it.
  std::filesystem::create_directories(path.parent_path());
  RawDb db(path);
  // The strength row is the mark that tells a kept file from a replaced one. A failed ASSERT here
  // leaves this helper only; the calling test runs on with whatever file exists.
  ASSERT_EQ(db.exec(sessions_sql + ";" + index_sql + ";" + std::string(schema::kSettingsTable) + ";" +
                    std::string(schema::kEventsTable) + ";" + std::string(schema::kEventQueueMetaTable) + ";" +
                    std::string(schema::kEventQueueMetaSeed) + ";" +
                    "INSERT INTO settings VALUES ('strength', 'weak'); PRAGMA user_version = 2;"),
            SQLITE_OK)
      << sqlite3_errmsg(db.handle());
}

// Compares the stored SQL text with the schema constants byte for byte, which is stricter than the
// check made on opening, where white space and letter case may differ.
TEST(SqliteStoreTest, CreatesFolderChainAndExactSchema) {
  ScratchDir dir;
  const auto path = dir.path() / "a" / "b" / "PELORINE" / "pelorine.sqlite3";
  auto store = SqliteStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error().detail;
  store->close();

  RawDb db(path);
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "2");
  // The rowid order is the order of creation in a fresh file, so this also fixes the sequence in
  // which the tables are created.
  auto tables = db.rows("SELECT name, sql FROM sqlite_schema WHERE type = 'table' ORDER BY rowid");
  ASSERT_EQ(tables.size(), 4u);
  EXPECT_EQ(tables[0], (std::vector<std::string>{"sessions", std::string(schema::kSessionsTable)}));
  EXPECT_EQ(tables[1], (std::vector<std::string>{"settings", std::string(schema::kSettingsTable)}));
  EXPECT_EQ(tables[2], (std::vector<std::string>{"events", std::string(schema::kEventsTable)}));
  EXPECT_EQ(tables[3], (std::vector<std::string>{"event_queue_meta", std::string(schema::kEventQueueMetaTable)}));
  EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_schema WHERE name = 'sessions_started_at_idx'"),
            "CREATE INDEX sessions_started_at_idx ON sessions(started_at)");
  // The schema filter leaves out the temp schema, and SQLite's own schema table is not strict, so
  // the four rows are the store's tables.
  EXPECT_EQ(db.rows("SELECT name FROM pragma_table_list WHERE strict = 1 AND schema = 'main' ORDER BY name").size(),
            4u);
  // The seed leaves exactly one counter row, with nothing dropped yet.
  EXPECT_EQ(db.rows("SELECT singleton, dropped_count FROM event_queue_meta"),
            (std::vector<std::vector<std::string>>{{"1", "0"}}));
  // The declarations keep their exact layout: head line and STRICT tail.
  EXPECT_EQ(std::string(schema::kSessionsTable).find("CREATE TABLE sessions (\n"), 0u);
  EXPECT_TRUE(std::string(schema::kEventsTable).ends_with("\n) STRICT"));
  // The CHECK on end_reason refuses a word outside its list.
  EXPECT_EQ(db.exec("INSERT INTO sessions (started_at, planned_sec, focused_sec, completed, end_reason) "
                    "VALUES (1, 1, 1, 1, 'other')"),
            SQLITE_CONSTRAINT);
  // started_at has no CHECK, so it is STRICT that refuses the text 'x'; an ordinary INTEGER column
  // would store it as text.
  EXPECT_EQ(db.exec("INSERT INTO sessions (started_at, planned_sec, focused_sec, completed, end_reason) "
                    "VALUES ('x', 1, 1, 1, 'manual')"),
            SQLITE_CONSTRAINT);

  // Reopening a good file changes nothing.
  const std::string before = read_file(path);
  ASSERT_TRUE(SqliteStore::open(path).ok());
  EXPECT_EQ(read_file(path), before);
}

// A replaced file would also end up at version 2 with all four tables, so the old session and
// setting are what prove that the file was migrated.
TEST(SqliteStoreTest, MigratesVersionOneKeepingRows) {
  ScratchDir dir;
  const auto path = dir.store_path();
  std::filesystem::create_directories(path.parent_path());
  {
    // The block closes the raw connection before the store opens the file.
    RawDb db(path);
    ASSERT_EQ(db.exec(kV1Script), SQLITE_OK);
    ASSERT_EQ(db.exec("INSERT INTO sessions (started_at, planned_sec, focused_sec, completed, end_reason) "
                      "VALUES (1700000000, 1500, 1500, 1, 'elapsed');"
                      "INSERT INTO settings VALUES ('strength', 'hidden');"),
              SQLITE_OK);
  }
  auto store = SqliteStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error().detail;
  EXPECT_EQ(store->get_setting("strength").value(), std::optional<std::string>("hidden"));
  store->close();

  RawDb db(path);
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "2");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sessions"), "1");
  EXPECT_EQ(db.scalar("SELECT dropped_count FROM event_queue_meta WHERE singleton = 1"), "0");
  EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_schema WHERE name = 'events'"), std::string(schema::kEventsTable));
}

// Each case builds a version 2 file that departs from the schema in at most one statement.
// Differences in white space or letter case must keep the file, others must get it replaced.
TEST(SqliteStoreTest, ValidationFoldsWhiteSpaceAndCaseOnly) {
  struct Case {
    const char* what;
    std::string sessions_sql;
    std::string index_sql;
    bool kept;
  };
  const std::string exact(schema::kSessionsTable);
  const std::string index(schema::kSessionsIndex);
  // Changes the first occurrence only. If the text is not found, find gives npos and replace
  // throws std::out_of_range, so a case that no longer matches the schema statement stops the test
  // instead of checking an unchanged one.
  auto replaced = [&](std::string from, std::string to) {
    std::string s = exact;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Folding shortens a run of white space to one blank but neither adds nor removes a gap:
  // "sessions (\n    id" and "sessions (  id" both become "sessions ( id", while "sessions(" stays
  // different and gets the file replaced. The last three cases keep the exact table, so only the
  // index can cause the replacement.
  const Case cases[] = {
      {"exact", exact, index, true},
      {"line breaks and indentation",
       "CREATE TABLE sessions (  id INTEGER PRIMARY KEY,\n\n started_at INTEGER NOT NULL,\r\n planned_sec INTEGER "
       "NOT NULL CHECK (planned_sec >= 0), focused_sec INTEGER NOT NULL CHECK (focused_sec >= 0), completed INTEGER "
       "NOT NULL CHECK (completed IN (0, 1)), end_reason TEXT NOT NULL CHECK (end_reason IN ('manual', 'elapsed', "
       "'pause_timeout')) ) strict",
       index, true},
      {"letter case",
       replaced("CREATE TABLE sessions (\n    id INTEGER PRIMARY KEY",
                "create table sessions (\n    id integer primary key"),
       index, true},
      {"no STRICT", replaced(") STRICT", ")"), index, false},
      {"other CHECK", replaced("planned_sec >= 0", "planned_sec > 0"), index, false},
      {"other column order",
       replaced("    started_at INTEGER NOT NULL,\n    planned_sec INTEGER NOT NULL CHECK (planned_sec >= 0),",
                "    planned_sec INTEGER NOT NULL CHECK (planned_sec >= 0),\n    started_at INTEGER NOT NULL,"),
       index, false},
      {"no blank before the parenthesis", replaced("sessions (", "sessions("), index, false},
      {"index on other columns", exact, "CREATE INDEX sessions_started_at_idx ON sessions(started_at, completed)",
       false},
      {"index on another column", exact, "CREATE INDEX sessions_started_at_idx ON sessions(focused_sec)", false},
      {"no index", exact, "CREATE INDEX other_idx ON sessions(started_at)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case keeps a file or companion from reaching the next one.
    ScratchDir dir;
    write_v2_with(dir.store_path(), c.sessions_sql, c.index_sql);
    auto store = SqliteStore::open(dir.store_path());
    ASSERT_TRUE(store.ok()) << store.error().detail;
    // A kept file still holds its setting; a replaced one starts empty.
    EXPECT_EQ(store->get_setting("strength").value().has_value(), c.kept);
  }
}

// SQLite takes a file of zero length for an empty database with user_version 0, so this must
// follow the path of a new file and not count as damage.
TEST(SqliteStoreTest, EmptyExistingFileIsInitialised) {
  ScratchDir dir;
  write_file(dir.store_path(), "");
  auto store = SqliteStore::open(dir.store_path());
  ASSERT_TRUE(store.ok()) << store.error().detail;
  store->close();
  EXPECT_EQ(RawDb(dir.store_path()).scalar("PRAGMA user_version"), "2");
}

// Validation asks whether the expected objects are there, not whether they are alone. The extra
// index even sits on one of the store's own tables.
TEST(SqliteStoreTest, ExtraTablesAndIndexesAreAccepted) {
  ScratchDir dir;
  ASSERT_TRUE(SqliteStore::open(dir.store_path()).ok());
  {
    RawDb db(dir.store_path());
    ASSERT_EQ(db.exec("CREATE TABLE extra (x); CREATE INDEX extra_idx ON sessions(focused_sec);"
                      "INSERT INTO settings VALUES ('show_time', 'true');"),
              SQLITE_OK);
  }
  auto store = SqliteStore::open(dir.store_path());
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->get_setting("show_time").value(), std::optional<std::string>("true"));
}

// Replaced means that the open succeeds with an empty current store. FailsKeepingFile means that
// it fails with the case's error kind and leaves the file's bytes as they were.
enum class Expect { Replaced, FailsKeepingFile };

// Separates files that may be deleted from those that must not be: a damaged or unknown file is
// replaced, while one from a newer schema holds data this version can't read but must not destroy.
TEST(SqliteStoreTest, RecoveryReplacesOnlyDamagedOrForeignFiles) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> prepare;
    Expect expect;
    StoreErrorKind failure = StoreErrorKind::Sqlite;
  };
  // The 2000 rows spread the table and its index over many pages, so that cutting the file in half
  // removes pages in use.
  auto valid_store_with_rows = [](const std::filesystem::path& p) {
    ASSERT_TRUE(SqliteStore::open(p).ok());
    RawDb(p).exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO sessions (started_at, planned_sec, focused_sec, completed, end_reason) "
        "SELECT 1700000000 + i, 1500, 1500, 1, 'elapsed' FROM n");
  };
  const Case cases[] = {
      {"garbage file", [](const auto& p) { write_file(p, std::string(8192, 'x') + "this is not a database"); },
       Expect::Replaced},
      {"truncated file",
       [&](const auto& p) {
         // The front half keeps the header, so the file still looks like SQLite, but pages that
         // the header and the trees refer to are gone.
         valid_store_with_rows(p);
         std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
       },
       Expect::Replaced},
      {"foreign table in an unversioned file",
       [](const auto& p) {
         std::filesystem::create_directories(p.parent_path());
         // user_version stays 0 here, as in an empty file; the table is what makes the file
         // foreign instead of new.
         RawDb(p).exec("CREATE TABLE notes (body TEXT)");
       },
       Expect::Replaced},
      {"version 2 without its tables",
       [](const auto& p) {
         std::filesystem::create_directories(p.parent_path());
         // The version number alone is not enough: a sessions table with the wrong column must
         // still fail validation.
         RawDb(p).exec("CREATE TABLE sessions (x); PRAGMA user_version = 2");
       },
       Expect::Replaced},
      {"newer schema version",
       [](const auto& p) {
         std::filesystem::create_directories(p.parent_path());
         // Version 3 is one above kSchemaVersion, the nearest value that has to be refused.
         RawDb(p).exec("CREATE TABLE future (x); PRAGMA user_version = 3");
       },
       Expect::FailsKeepingFile, StoreErrorKind::UnsupportedVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const auto path = dir.store_path();
    c.prepare(path);
    // Written after prepare has run, because a commit made there could remove a journal of that
    // name.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) write_file(path.string() + suffix, "");  // stale companions
    const std::string before = read_file(path);

    auto store = SqliteStore::open(path);
    if (c.expect == Expect::Replaced) {
      ASSERT_TRUE(store.ok()) << store.error().detail;
      for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        EXPECT_FALSE(std::filesystem::exists(path.string() + suffix)) << suffix;
      }
      // The range is half open, from 0 up to but not including INT64_MAX, which takes in the rows
      // that the truncated case wrote around 1700000000.
      auto count = store->completed_sessions(0, INT64_MAX);
      ASSERT_TRUE(count.ok());
      EXPECT_TRUE(count->empty());
      store->close();
      EXPECT_EQ(RawDb(path).scalar("PRAGMA user_version"), "2");
    } else {
      ASSERT_FALSE(store.ok());
      EXPECT_EQ(store.error().kind, c.failure);
      EXPECT_EQ(read_file(path), before);
      // A companion still in place shows that the failed open did not go through the deletion
      // step.
      EXPECT_TRUE(std::filesystem::exists(path.string() + "-journal"));
    }
  }
}

// A failing disk under a sound file: whichever read, write or sync fails,
// the open either succeeds with the data or fails as `Sqlite`; the file is
// never judged damaged, and a failed open leaves it byte for byte as it was.
// One passing I/O error anywhere in the open never fails it.
TEST(SqliteStoreTest, IoFaultsNeverPassForDamage) {
  using testing_support::FaultVfs;
  using Op = FaultVfs::Op;
  // A current file with enough rows that checking it reads many pages, and
  // an older one whose open must write (the migration).
  auto current = [](const std::filesystem::path& p) {
    ASSERT_TRUE(SqliteStore::open(p).ok());
    RawDb(p).exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO sessions (started_at, planned_sec, focused_sec, completed, end_reason) "
        "SELECT 1700000000 + i, 1500, 1500, 1, 'elapsed' FROM n; "
        "INSERT INTO settings VALUES ('strength', 'weak')");
  };
  auto older = [](const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    RawDb db(p);
    db.exec(kV1Script);
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO sessions (started_at, planned_sec, focused_sec, completed, end_reason) "
        "SELECT 1700000000 + i, 1500, 1500, 1, 'elapsed' FROM n; "
        "INSERT INTO settings VALUES ('strength', 'weak')");
  };
  // Each file is made once; every case starts from a copy of it.
  auto image_of = [](const std::function<void(const std::filesystem::path&)>& make) {
    // Both makers have closed their connections when they return, so the bytes read here are a
    // complete database without a pending journal.
    ScratchDir dir;
    make(dir.store_path());
    return read_file(dir.store_path());
  };
  const std::string current_image = image_of(current);
  const std::string older_image = image_of(older);
  ASSERT_FALSE(current_image.empty());
  ASSERT_FALSE(older_image.empty());
  // The fault hits the nth operation of kind op, and those after it too when persistent is set.
  // The image is held by reference, so the two image strings must outlive the table.
  struct Fault {
    const char* what;
    Op op;
    bool persistent;
    int code;
    const std::string& image;
    bool opens = false;  // the open must succeed
  };
  // Only the one-time I/O errors demand a successful open, since a second attempt can get past
  // them. A full disk, even once, and errors that persist may fail the open, but as Sqlite and
  // without loss of data.
  const Fault faults[] = {
      {"EIO once on read", Op::Read, false, SQLITE_IOERR_READ, current_image, true},
      {"EIO on every read from", Op::Read, true, SQLITE_IOERR_READ, current_image},
      {"EIO once on read, migrating", Op::Read, false, SQLITE_IOERR_READ, older_image, true},
      {"EIO once on write", Op::Write, false, SQLITE_IOERR_WRITE, older_image, true},
      {"ENOSPC once on write", Op::Write, false, SQLITE_FULL, older_image},
      {"EIO on every write from", Op::Write, true, SQLITE_IOERR_WRITE, older_image},
      {"EIO once on fsync", Op::Sync, false, SQLITE_IOERR_FSYNC, older_image, true},
  };
  for (const auto& f : faults) {
    // Moves the fault along the open, one operation at a time. A later position may lie beyond the
    // last such operation, which is why only the first must be seen to fail.
    for (int nth = 1; nth <= 8; ++nth) {
      SCOPED_TRACE(std::string(f.what) + " " + std::to_string(nth));
      ScratchDir dir;
      const auto path = dir.store_path();
      write_file(path, f.image);
      const std::string before = f.image;
      int failed = 0;
      bool opened = false;
      {
        // Declared before the store, so the store is destroyed first and closes its connection
        // while the faulty disk is still there. The block ends before the second open below, which
        // needs a working disk.
        FaultVfs disk({f.op, nth, f.persistent, f.code});
        auto store = SqliteStore::open(path);
        // Taken before the queries below, so that it counts faults met during the open and not
        // later ones.
        failed = disk.failed();
        opened = store.ok();
        if (store.ok()) {
          EXPECT_EQ(store->get_setting("strength").value(), std::optional<std::string>("weak"));
          auto sessions = store->completed_sessions(0, INT64_MAX);
          ASSERT_TRUE(sessions.ok());
          EXPECT_EQ(sessions->size(), 2000u);
        } else {
          EXPECT_EQ(store.error().kind, StoreErrorKind::Sqlite) << store.error().detail;
          EXPECT_FALSE(f.opens) << store.error().detail;
        }
      }
      if (nth == 1) {
        EXPECT_GT(failed, 0) << "the fault was never reached";
      }
      // A disk that keeps failing writes can keep the rollback from writing
      // the file back; the journal left beside it restores it at the next open.
      if (!opened && !(f.op == Op::Write && f.persistent)) {
        EXPECT_EQ(read_file(path), before);
      }
      // With the fault gone, the file must open with all its rows, whether the first attempt
      // succeeded, failed early or left a journal to roll back.
      auto healed = SqliteStore::open(path);
      ASSERT_TRUE(healed.ok()) << healed.error().detail;
      EXPECT_EQ(healed->get_setting("strength").value(), std::optional<std::string>("weak"));
      EXPECT_EQ(healed->completed_sessions(0, INT64_MAX)->size(), 2000u);
    }
  }
}

// A lock held elsewhere says nothing about the file's condition, so the open must fail as Sqlite.
// If it deleted the file instead, both the earlier setting and the holder's uncommitted one would
// be lost.
TEST(SqliteStoreTest, LockedDatabaseFailsWithoutBeingDeleted) {
  ScratchDir dir;
  const auto path = dir.store_path();
  {
    auto s = SqliteStore::open(path);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->put_setting("strength", "weak").ok());
  }
  RawDb holder(path);
  ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE; INSERT INTO settings VALUES ('show_time', 'true');"), SQLITE_OK);

  // Uses the default wait of 100 ms; the holder does not let go until the COMMIT below, so waiting
  // can't help.
  auto store = SqliteStore::open(path);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind, StoreErrorKind::Sqlite);

  ASSERT_EQ(holder.exec("COMMIT"), SQLITE_OK);
  auto reopened = SqliteStore::open(path);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->get_setting("strength").value(), std::optional<std::string>("weak"));
  EXPECT_EQ(reopened->get_setting("show_time").value(), std::optional<std::string>("true"));
}

// Another process holding the file for a moment is waited for: up to the
// start-up bound when opening, up to the short statement bound afterwards.
TEST(SqliteStoreTest, ShortLocksAreWaitedForLongOnesFailAsSqlite) {
  ScratchDir dir;
  const auto path = dir.store_path();
  ASSERT_TRUE(SqliteStore::open(path).ok());
  const auto bytes = [&] { return read_file(path); };
  // Holds an exclusive lock for `ms`, from another connection on another thread.
  auto hold_for = [&](int ms) {
    // The lock is taken on the calling thread, before the new thread starts, so it is already held
    // when hold_for returns. The thread shares ownership of the connection and keeps it alive
    // until its COMMIT.
    auto holder = std::make_shared<RawDb>(path);
    EXPECT_EQ(holder->exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    return std::thread([holder, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      holder->exec("COMMIT");
    });
  };

  {
    // 300 ms lies above the 100 ms statement bound and below the 5000 ms start-up bound, so this
    // open succeeds only if the bound passed in is the one applied.
    auto release = hold_for(300);
    auto store = SqliteStore::open(path, kStartupBusyTimeout);
    // Joined before the ASSERT, which may return from the test: destroying a thread that is still
    // joinable ends the whole process.
    release.join();
    ASSERT_TRUE(store.ok()) << store.error().detail;
  }
  auto store = SqliteStore::open(path);
  ASSERT_TRUE(store.ok());
  {
    // 50 ms is within the statement bound, so the write waits and then succeeds.
    auto release = hold_for(50);
    EXPECT_TRUE(store->put_setting("strength", "weak").ok());
    release.join();
  }
  {
    // Read before the lock is taken, and again only after the join. Closing a descriptor of a file
    // drops the process's POSIX locks on it, so reading the file in between could release the
    // holder's lock early.
    const auto before = bytes();
    auto release = hold_for(2000);
    const auto started = std::chrono::steady_clock::now();
    auto r = store->put_setting("strength", "hidden");
    // Measured before the join, which would add the rest of the 2000 ms. A result from 100 ms to
    // under 1000 ms shows that the short statement bound applies, not the start-up one.
    const auto took = std::chrono::steady_clock::now() - started;
    release.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, StoreErrorKind::Sqlite);
    EXPECT_GE(took, kStatementBusyTimeout);
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_EQ(bytes(), before);
  }
  EXPECT_EQ(store->get_setting("strength").value(), std::optional<std::string>("weak"));
}

// Fresh folders are the owner's alone whatever the umask; existing folders
// keep their mode.
TEST(SqliteStoreTest, CreatesPrivateFoldersAndLeavesExistingOnes) {
  // Left to the umask, a folder made with full permissions would get 0755 under 022 and 0777 under
  // 0; both runs must give 0700.
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    ScratchDir dir;
    std::filesystem::create_directories(dir.path() / "existing");
    // Set explicitly, since the mode that create_directories gives depends on the umask the test
    // was started with.
    std::filesystem::permissions(dir.path() / "existing", std::filesystem::perms(0755));
    // The umask belongs to the whole process, so it is put back right after the open, before an
    // ASSERT can leave the test.
    const mode_t previous = ::umask(mask);
    auto store = SqliteStore::open(dir.path() / "existing" / "share" / "PELORINE" / "pelorine.sqlite3");
    ::umask(previous);
    ASSERT_TRUE(store.ok());
    auto mode = [&](const std::filesystem::path& p) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0);
      return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(dir.path() / "existing"), 0755u);
    EXPECT_EQ(mode(dir.path() / "existing" / "share"), 0700u);
    EXPECT_EQ(mode(dir.path() / "existing" / "share" / "PELORINE"), 0700u);
  }
}

// The store's file and the journal SQLite makes beside it are the owner's
// alone whatever the umask, also in a folder that earlier builds left
// readable to everyone; a file that exists keeps its mode.
TEST(SqliteStoreTest, NewFilesAreTheOwnersAloneAndExistingOnesKeepTheirs) {
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  // 0277 also takes the owner's write bit: a file created with 0600 would come out as 0600 & ~0277
  // = 0400. Getting 0600 under it shows that the mode does not merely result from the creation
  // call.
  for (mode_t mask : {mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    ScratchDir dir;
    // The folder is made before the umask changes; under 0277 its owner could not create files in
    // it.
    std::filesystem::create_directories(dir.path() / "PELORINE");
    std::filesystem::permissions(dir.path() / "PELORINE", std::filesystem::perms(0755));
    const mode_t previous = ::umask(mask);
    auto store = SqliteStore::open(dir.store_path());
    ASSERT_TRUE(store.ok());
    {
      // A write left open by a second connection keeps its journal on disk.
      RawDb db(dir.store_path());
      ASSERT_EQ(db.exec("BEGIN IMMEDIATE; INSERT INTO settings VALUES ('strength', 'weak');"), SQLITE_OK);
      // SQLite gives a journal the mode of its database file, so this holds only if the database
      // already had 0600 when the journal was made.
      EXPECT_EQ(mode(dir.store_path().string() + "-journal"), 0600u);
      ASSERT_EQ(db.exec("ROLLBACK;"), SQLITE_OK);
    }
    ::umask(previous);
    EXPECT_EQ(mode(dir.store_path()), 0600u);
    EXPECT_EQ(mode(dir.path() / "PELORINE"), 0755u);
  }

  // The second half: a mode chosen after creation, here 0640, must survive a reopen and not be
  // tightened to 0600.
  ScratchDir dir;
  ASSERT_TRUE(SqliteStore::open(dir.store_path()).ok());
  std::filesystem::permissions(dir.store_path(), std::filesystem::perms(0640));
  ASSERT_TRUE(SqliteStore::open(dir.store_path()).ok());
  EXPECT_EQ(mode(dir.store_path()), 0640u);
}

// A plain file stands where the folder belongs, so the failure comes from the file system and is
// reported as Io, not Sqlite.
TEST(SqliteStoreTest, FolderThatCannotBeCreatedIsAnIoError) {
  ScratchDir dir;
  write_file(dir.path() / "PELORINE", "a file where the folder should be");
  auto store = SqliteStore::open(dir.store_path());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind, StoreErrorKind::Io);
}

// The "-shm" file is left out on purpose, so the first call meets both present and missing files;
// the second finds none and must still succeed.
TEST(DeleteSqliteFilesTest, RemovesAllFourAndSkipsMissingOnes) {
  ScratchDir dir;
  const auto path = dir.path() / "db.sqlite3";
  write_file(path, "x");
  write_file(path.string() + "-wal", "x");
  write_file(path.string() + "-journal", "x");
  ASSERT_TRUE(delete_sqlite_files(path).ok());
  for (const char* s : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(std::filesystem::exists(path.string() + s));
  EXPECT_TRUE(delete_sqlite_files(path).ok());
}

// Fixes the order database, "-wal", "-shm" and shows that deletion is not all or nothing: after an
// error the database is already gone while later companions remain.
TEST(DeleteSqliteFilesTest, StopsAtTheFirstFailure) {
  ScratchDir dir;
  const auto path = dir.path() / "db.sqlite3";
  write_file(path, "x");
  // The inner folder matters, because an empty directory could still be removed by
  // std::filesystem::remove.
  std::filesystem::create_directories(path.string() + "-wal/inside");  // cannot be unlinked
  write_file(path.string() + "-shm", "x");
  auto r = delete_sqlite_files(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, StoreErrorKind::Io);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(path.string() + "-shm"));
}

TEST(RandomIdTest, PrefixAndThirtyTwoLowerHexDigits) {
  const std::regex form("event_[0-9a-f]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = random_id("event");
    // 38 is 5 for "event", 1 for the underscore and 32 for the digits.
    EXPECT_EQ(id.size(), 38u);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(random_id("install").starts_with("install_"));
}

// Tabs, line feeds and carriage returns count as white space like blanks. The blank after the
// opening parenthesis stays, since only the two ends of the text are trimmed.
TEST(NormalizeSqlTest, FoldsRunsOfWhiteSpaceAndCase) {
  EXPECT_EQ(normalize_sql("  CREATE\tTABLE \n\n x (\r\n a  INT )  STRICT \n"), "create table x ( a int ) strict");
  EXPECT_EQ(normalize_sql(""), "");
}

// A writer killed at an arbitrary point must leave a file that opens as it
// is (no recovery, no loss of committed rows).
TEST(SqliteStoreCrashTest, KilledWriterLeavesAnOpenableStore) {
  ScratchDir dir;
  const auto path = dir.store_path();
  // The temporary store is gone before the fork, because an SQLite connection must not be carried
  // into a child process. The child opens its own.
  ASSERT_TRUE(SqliteStore::open(path).ok());

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    auto store = SqliteStore::open(path);
    // _exit ends the child without running the test framework's or the parent's exit handlers. The
    // different codes tell which step failed, and any such exit makes the WIFSIGNALED check below
    // fail.
    if (!store.ok()) _exit(2);
    for (std::int64_t i = 0;; ++i) {
      // The session and its envelope are committed separately, so a kill between the two leaves
      // one session more than there are envelopes.
      if (!store->insert_session({i, 60, 60, true, "elapsed"}).ok()) _exit(3);
      const std::string id = "event_" + std::to_string(i);
      if (!store->enqueue_event(id, "{}").ok()) _exit(4);
      // Reports once, after rounds 0 to 50, that 51 sessions are committed. The loop then keeps
      // writing, so that the signal can land in the middle of a write.
      if (i == 50) {
        char ready = 1;
        if (write(pipe_fds[1], &ready, 1) != 1) _exit(5);
      }
    }
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read below
  // return 0 instead of blocking for good.
  close(pipe_fds[1]);
  char ready = 0;
  ASSERT_EQ(read(pipe_fds[0], &ready, 1), 1);
  close(pipe_fds[0]);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  // If the kill left a journal of an unfinished transaction, SQLite rolls it back here before the
  // rows are read.
  auto store = SqliteStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error().detail;
  store->close();
  RawDb db(path);
  EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
  const auto sessions = std::stoll(db.scalar("SELECT COUNT(*) FROM sessions"));
  EXPECT_GE(sessions, 51);
  // Every committed envelope is either still queued or counted as dropped.
  const auto queued = std::stoll(db.scalar("SELECT COUNT(*) FROM events"));
  const auto dropped = std::stoll(db.scalar("SELECT dropped_count FROM event_queue_meta"));
  EXPECT_LE(queued, kEventQueueCap);
  // For example, a kill in round 1200 after the session but before its envelope gives 1201
  // sessions, 1000 queued and 200 dropped: 1200, one less than the sessions. A larger gap would
  // mean that an envelope was trimmed without being counted.
  EXPECT_TRUE(queued + dropped == sessions || queued + dropped == sessions - 1) << queued << "+" << dropped;
}

}  // namespace
}  // namespace store
