// The measurement database against real SQLite in a temporary folder, the
// in-memory keychain, a scripted random source and times set by hand.
#include "measurement/measurement.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>

#include "measurement/lazy.hpp"
#include "support/memory_keychain.hpp"
#include "support/scripted_random.hpp"
#include "support/temp_dir.hpp"

namespace measurement {
namespace {

using daily::OperationData;
using daily::OperationKind;
using daily::StartTrigger;
using testing_support::MemoryKeychain;
using Ev = OperationEvent;

// Drives Measurement through its public calls and checks the outcome by reading the tables with
// SQL, decoding the stored payloads and loading the keychain state. The fixture owns the file, the
// keychain, the random source and the clock. Its open() replaces just the Measurement, so file and
// keychain carry over as they do across a restart, while reset() replaces those two as well. An
// interval has to be turned on before operations can be captured, and a captured operation counts
// once its start is applied. Failures come from a hook on SQL statements, keychain faults, a
// failing random source or rows edited by hand.
constexpr std::int64_t kStart = 1'704'067'200;  // 2024-01-01T00:00:00Z, 09:00 in Japan

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MeasurementStore : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    // The old connection is closed before the file is opened again. The new object has not yet run
    // its recovery, so the next upkeep does it; tests use this to play a restart.
    m_.reset();
    auto opened = Measurement::open(path_, true, protected_store_, random_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    m_.emplace(std::move(opened).value());
  }

  // A fresh file and keychain.
  void reset() {
    // The file must be closed before it is removed. The random source is kept, so a case continues
    // its sequence instead of repeating the ids of the case before.
    m_.reset();
    std::filesystem::remove(path_);
    keychain_ = std::make_shared<MemoryKeychain>();
    protected_store_ = std::make_shared<MacProtectedStore>(keychain_);
    now_ = kStart;
    open();
  }

  std::string turn_on() {
    auto s = m_->set_enabled(true, now_);
    EXPECT_TRUE(s.ok());
    return active_id();
  }
  std::string active_id() {
    // Goes straight to the keychain without a Measurement, so no upkeep runs. An empty string
    // means that measurement is off or the state could not be loaded.
    auto st = load_protected(*protected_store_);
    return st.ok() && st->active ? st->active->measurement_id : std::string();
  }
  ActiveInterval active() { return std::move(load_protected(*protected_store_).value().active).value(); }

  // For operations that must be accepted. When the capture fails, the test is marked failed and a
  // default operation is returned, so later checks still run without reading an empty value.
  OperationData capture(OperationKind kind, std::int64_t started_at) {
    auto op = m_->prepare_captured_operation(active_id(), kind, started_at, now_);
    EXPECT_TRUE(op.ok() && op.value().has_value());
    return op.ok() && op.value() ? *op.value() : OperationData{};
  }
  // An operation record made by hand (ids that were never captured).
  OperationData made(OperationKind kind, std::int64_t started_at, std::string id = "") {
    // Skips prepare_captured_operation, so a start time outside the window gets as far as apply()
    // and is judged there.
    if (id.empty()) id = random_id(random_).value();
    return {id, active_id(), started_at, daily::this_build(), kind};
  }
  bool apply(const OperationData& op, Ev e) {
    // An error fails the test, whereas false is an ordinary answer: the event was not counted.
    // Tests that expect an error call m_->apply directly.
    auto r = m_->apply(op, e, now_);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().code);
    return r.ok() && r.value();
  }

  std::int64_t scalar(const std::string& sql) {
    auto s = m_->connection().prepare(sql);
    EXPECT_TRUE(s.ok()) << sql;
    auto row = s->step();
    EXPECT_TRUE(row.ok() && row.value()) << sql;
    return s->column_int64(0);
  }
  std::int64_t rows(const std::string& table) { return scalar("SELECT count(*) FROM " + table); }
  // A failed ASSERT leaves this helper but not the calling test, which goes on and is still
  // reported as failed.
  void exec(const std::string& sql) { ASSERT_TRUE(m_->connection().exec(sql.c_str()).ok()) << sql; }

  std::optional<daily::UsageDaySnapshot> day(const std::string& key) {
    auto s = m_->connection().prepare("SELECT payload FROM measurement_daily WHERE day_key=?1");
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(s->bind(1, std::string_view(key)).ok());
    auto row = s->step();
    // No row is a normal result and gives nullopt; a payload that is there is expected to decode.
    if (!row.ok() || !row.value()) return std::nullopt;
    return daily::decode_snapshot(*s->column_text(0)).value();
  }
  struct QualityRow {
    std::int64_t dropped = 0;
    bool incomplete = false;
  };
  QualityRow quality(const std::string& id) {
    auto s = m_->connection().prepare("SELECT dropped,incomplete FROM measurement_quality WHERE measurement_id=?1");
    EXPECT_TRUE(s.ok() && s->bind(1, std::string_view(id)).ok());
    auto row = s->step();
    // A missing row reads as no loss and not incomplete, so a check for 0 does not prove that the
    // row exists.
    if (!row.ok() || !row.value()) return {};
    return {s->column_int64(0), s->column_int64(1) != 0};
  }
  // Every row of the counting tables, quality without last_seen.
  std::string dump() {
    std::string out;
    // The number beside each query is its column count and has to be changed together with the
    // SELECT. last_seen is left out because the time check may move it even when the event itself
    // is rolled back.
    const std::pair<const char*, int> queries[] = {
        {"SELECT day_key,measurement_id,deadline,payload FROM measurement_daily ORDER BY 1", 4},
        {"SELECT day_key,measurement_id,revision,event_id,deadline,payload FROM measurement_payload_outbox ORDER BY 1",
         6},
        {"SELECT operation_id,measurement_id,day_key,deadline,state FROM measurement_operations ORDER BY 1", 5},
        {"SELECT day_key,measurement_id,revision,event_id,deadline FROM measurement_quarantine ORDER BY 1", 5},
        {"SELECT measurement_id,dropped,incomplete FROM measurement_quality ORDER BY 1", 3},
        {"SELECT singleton,requested_at FROM measurement_withdrawal", 2},
    };
    for (const auto& [sql, columns] : queries) {
      auto s = m_->connection().prepare(sql);
      EXPECT_TRUE(s.ok());
      for (;;) {
        auto row = s->step();
        if (!row.ok() || !row.value()) break;
        // A NULL becomes "~", so it differs from an empty text when two dumps are compared.
        for (int c = 0; c < columns; ++c) out += s->column_text(c).value_or("~") + "|";
        out += "\n";
      }
      out += "--\n";
    }
    return out;
  }

  // The order of the members matters: path_ is built from dir_ and protected_store_ from
  // keychain_. m_ keeps a pointer to random_ and comes after it, so it is destroyed first, and the
  // database is closed before the folder goes.
  testing_support::TempDir dir_;
  std::filesystem::path path_ = dir_ / "measurement.sqlite3";
  std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
  std::shared_ptr<ProtectedStore> protected_store_ = std::make_shared<MacProtectedStore>(keychain_);
  testing_support::ScriptedRandom random_;
  std::optional<Measurement> m_;
  std::int64_t now_ = kStart;
};

// ------------------------------------------------------------------ schema

TEST_F(MeasurementStore, OpenCreatesTheTablesAndEmptiesTheOldOutboxOnly) {
  // The seven are daily, payload_outbox, operations, quarantine, quality, withdrawal and the old
  // outbox.
  EXPECT_EQ(scalar("SELECT count(*) FROM pragma_table_list WHERE schema='main' AND name LIKE 'measurement_%'"), 7);
  // Indexes that SQLite makes by itself for keys have a NULL `sql` and are not counted.
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE type IN ('index','trigger') AND sql IS NOT NULL"), 0);
  exec("INSERT INTO measurement_outbox VALUES('x',1,2)");
  // The deadline of 5 is long past, yet the row survives the second open: closed rows are removed
  // by the upkeep, not by opening.
  exec("INSERT INTO measurement_quarantine VALUES('k','m',1,'e',5)");
  open();
  EXPECT_EQ(rows("measurement_outbox"), 0);
  EXPECT_EQ(rows("measurement_quarantine"), 1);
  // secure_delete belongs to the connection and not to the file, so it has to hold after each
  // open; 1 means on.
  EXPECT_EQ(scalar("PRAGMA secure_delete"), 1);
}

TEST_F(MeasurementStore, AFileThatIsNotADatabaseIsLeftAlone) {
  m_.reset();
  const std::string garbage = "this is not a database, and it must stay exactly like this\n" + std::string(5000, 'x');
  std::ofstream(path_, std::ios::binary) << garbage;
  // The second attempt shows that the first failure left nothing behind that would let the file
  // open.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = Measurement::open(path_, true, protected_store_, random_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), codes::kStoreUnavailable);
  }
  EXPECT_EQ(file_bytes(path_), garbage);
  // A journal beside the file would mean that a write had begun.
  EXPECT_FALSE(std::filesystem::exists(path_.string() + "-journal"));

  // Someone else's tables under our names: the first statement fails.
  std::filesystem::remove(path_);
  {
    auto other = base::sqlite::Connection::open(path_.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(other->exec("CREATE TABLE measurement_quality(x TEXT)").ok());
  }
  auto r = Measurement::open(path_, true, protected_store_, random_);
  // Opening does not compare the columns of a table that already exists, so it succeeds. The
  // mismatch shows when status() runs its first statements.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status(now_).error(), codes::kStoreUnavailable);

  // The path must be absolute; a relative one would depend on the current folder of the process.
  auto relative = Measurement::open("measurement.sqlite3", true, protected_store_, random_);
  EXPECT_EQ(relative.error(), codes::kStoreUnavailable);
}

// Made by earlier builds, the folder may be readable to everyone: the file
// SQLite opens is the owner's alone whatever the umask, and a file that
// exists keeps its mode.
TEST_F(MeasurementStore, ANewFileIsTheOwnersAloneAndAnExistingOneKeepsItsMode) {
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  m_.reset();
  std::filesystem::remove(path_);
  std::filesystem::permissions(path_.parent_path(), std::filesystem::perms(0755));
  // With this umask a file created in the usual way would be 0644, so 0600 has to come from the
  // store itself. The umask belongs to the whole process and is put back right after; a failed
  // ASSERT inside open() does not prevent that.
  const mode_t previous = ::umask(022);
  open();
  ::umask(previous);
  EXPECT_EQ(mode(path_), 0600u);
  turn_on();

  m_.reset();
  // 0640 is neither the mode of a new file nor what the umask would give, so both a tightened and
  // a newly created file would be noticed.
  std::filesystem::permissions(path_, std::filesystem::perms(0640));
  open();
  EXPECT_EQ(mode(path_), 0640u);
}

// ------------------------------------------------------------------- apply

struct Expect {
  // The cases fill these by position. In the counters {1, 0, 0, 1, 0, 1} is one manual start, one
  // completed session and one completed with others; {0, 1, 0, 0, 0, 0} is one automatic start.
  daily::Counters counters;
  daily::CopresenceCounts copresence;
  daily::AttemptCounts connection;
  // Expected in the day and the interval's quality row taken together, since a loss may lie in
  // either.
  std::uint64_t dropped = 0;
  bool incomplete = false;
};

TEST_F(MeasurementStore, EventSequences) {
  using SO = Ev::SessionOutcome;
  using DO = Ev::DiagnosisOutcome;
  using AO = Ev::AttemptOutcome;
  struct Step {
    int op;  // index into the case's operations
    Ev event;
    // The answer expected from apply(), which is false for a refused event whether or not it costs
    // a loss.
    bool applied;
    // Counted from kStart and not from the step before, so a smaller value than the previous one
    // turns the clock back.
    std::int64_t now_offset = 0;
  };
  struct Case {
    const char* name;
    std::vector<OperationKind> ops;
    std::vector<Step> steps;
    Expect expect;
  };
  const OperationKind manual = OperationKind::session(StartTrigger::Manual);
  const OperationKind automatic = OperationKind::session(StartTrigger::Automatic);
  const OperationKind connection = OperationKind::connection();
  // Three outcomes are told apart. An event that was already counted, or that does not fit the
  // kind, is refused without a loss. An end whose start was never stored is refused and counts one
  // loss. An Unknown outcome is applied and makes the data incomplete, with dropped left at 0. In
  // the last case the step at offset 50 follows one at 100 and is lost, while the next one at 100
  // is accepted, because an equal time is not a step back.
  const Case cases[] = {
      {"duplicate start", {manual}, {{0, Ev::start(), true}, {0, Ev::start(), false}}, {{1, 0, 0, 0, 0, 0}, {}, {}}},
      {"end without a start",
       {manual, manual},
       {{0, Ev::start(), true}, {1, Ev::session_end(SO::Abandoned), false}},
       {{1, 0, 0, 0, 0, 0}, {}, {}, 1, true}},
      {"end twice",
       {manual},
       {{0, Ev::start(), true},
        {0, Ev::session_end(SO::CompletedWithOthers), true},
        {0, Ev::session_end(SO::Abandoned), false}},
       {{1, 0, 0, 1, 0, 1}, {}, {}}},
      {"diagnosis after the end",
       {manual},
       {{0, Ev::start(), true},
        {0, Ev::session_end(SO::CompletedAlone), true},
        {0, Ev::diagnosis(DO::Within30s), true},
        {0, Ev::diagnosis(DO::Hidden), false}},
       {{1, 0, 0, 1, 0, 0}, {1, 0, 0, 0, 0}, {}}},
      {"unknown diagnosis and unknown end",
       {manual},
       {{0, Ev::start(), true}, {0, Ev::diagnosis(DO::Unknown), true}, {0, Ev::session_end(SO::Unknown), true}},
       {{1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1}, {}, 0, true}},
      {"diagnosis of an automatic session or a connection",
       {automatic, connection},
       {{0, Ev::start(), true},
        {0, Ev::diagnosis(DO::NotReached), false},
        {1, Ev::start(), true},
        {1, Ev::diagnosis(DO::NotReached), false},
        {1, Ev::session_end(SO::Abandoned), false},
        {0, Ev::attempt_end(AO::Failed), false},
        {1, Ev::attempt_end(AO::Failed), true},
        {1, Ev::attempt_end(AO::Succeeded), false}},
       {{0, 1, 0, 0, 0, 0}, {}, {1, 0, 1}}},
      {"unknown attempt end",
       {connection},
       {{0, Ev::start(), true}, {0, Ev::attempt_end(AO::Unknown), true}},
       {{}, {}, {1, 0, 0}, 0, true}},
      {"clock going back",
       {manual, manual},
       {{0, Ev::start(), true, 100}, {1, Ev::start(), false, 50}, {1, Ev::start(), true, 100}},
       {{2, 0, 0, 0, 0, 0}, {}, {}, 1, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file and keychain, so neither counts nor the last seen time leak into
    // the next one.
    reset();
    const std::string id = turn_on();
    std::vector<OperationData> ops;
    // Capturing stores no start, which is why the second operation in "end without a start" is
    // unknown to apply() although it was captured.
    for (const auto& k : c.ops) ops.push_back(capture(k, kStart));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      now_ = kStart + c.steps[i].now_offset;
      EXPECT_EQ(apply(ops[static_cast<std::size_t>(c.steps[i].op)], c.steps[i].event), c.steps[i].applied);
    }
    // All operations of a case start at kStart with the same build, so they share one day row.
    auto d = day(daily::key(ops[0]));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->counters, c.expect.counters);
    EXPECT_EQ(d->copresence, c.expect.copresence);
    EXPECT_EQ(d->connection, c.expect.connection);
    // A loss waits in the quality row until the next stored event carries it into the day. In "end
    // without a start" it comes last and is still in the row; in "clock going back" the third step
    // has moved it. The sum is 1 both times.
    const QualityRow q = quality(id);
    EXPECT_EQ(d->quality.dropped_count + static_cast<std::uint64_t>(q.dropped), c.expect.dropped);
    EXPECT_EQ(d->quality.incomplete || q.incomplete, c.expect.incomplete);
  }
}

TEST_F(MeasurementStore, TimeGatesAndForeignOperationsCountALoss) {
  const std::string id = turn_on();
  OperationData op = capture(OperationKind::session(StartTrigger::Manual), kStart);
  ASSERT_TRUE(apply(op, Ev::start()));

  // The same id with another start time, kind or build.
  for (auto change : {+[](OperationData& o) { o.started_at += 1; },
                      +[](OperationData& o) { o.kind = OperationKind::session(StartTrigger::Automatic); },
                      +[](OperationData& o) { o.build.architecture = daily::Architecture::Arm64; }}) {
    // The id is that of a stored operation and one property differs, so the event must not be
    // counted for the stored one. Each mismatch costs one loss.
    OperationData other = op;
    change(other);
    EXPECT_FALSE(apply(other, Ev::session_end(Ev::SessionOutcome::Abandoned)));
  }
  EXPECT_EQ(quality(id).dropped, 3);

  // Started before the interval or in the future.
  EXPECT_FALSE(apply(made(OperationKind::update(), kStart - 1), Ev::start()));
  EXPECT_FALSE(apply(made(OperationKind::update(), kStart + 10), Ev::start()));
  EXPECT_EQ(quality(id).dropped, 5);
  const std::int64_t day_end = daily::day_start(kStart) + daily::kAcceptWindow;
  // The last second in which the day still takes events. This start is the first event stored
  // since the losses, so it takes all five into the day.
  now_ = day_end - 1;
  EXPECT_TRUE(apply(made(OperationKind::update(), kStart), Ev::start()));
  EXPECT_EQ(quality(id).dropped, 0) << "carried into the stored day";
  EXPECT_EQ(day(daily::key(op))->quality.dropped_count, 5u);

  // Another interval's operation is ignored, not lost.
  OperationData foreign = made(OperationKind::update(), kStart);
  // An operation of a replaced interval says nothing about the current one, so it must not spoil
  // its quality.
  foreign.interval = "1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d";
  EXPECT_FALSE(apply(foreign, Ev::start()));
  EXPECT_EQ(quality(id).dropped, 0);

  // A day counted for another OS family: same key, other build.
  OperationData windows = made(OperationKind::update(), kStart);
  windows.build.os_family = daily::OsFamily::Windows;
  EXPECT_FALSE(apply(windows, Ev::start()));
  EXPECT_EQ(quality(id).dropped, 1);

  // The day is closed at its deadline.
  now_ = day_end;
  // The window ends before its last bound: day_end - 1 was accepted above, day_end is not.
  EXPECT_FALSE(apply(made(OperationKind::update(), kStart), Ev::start()));
  EXPECT_EQ(quality(id).dropped, 2);
  // A clock that went back is one loss, counted by the time check.
  now_ = day_end - 10;
  EXPECT_FALSE(apply(made(OperationKind::update(), kStart), Ev::start()));
  EXPECT_EQ(quality(id).dropped, 3);
}

TEST_F(MeasurementStore, CapturingAnOperationChecksItsWindow) {
  EXPECT_FALSE(
      m_->prepare_captured_operation("0f8e4c2a-1b3d-4e5f-8a6b-7c8d9e0f1a2b", OperationKind::update(), kStart, kStart)
          .value())
      << "off: nothing, and no loss anywhere";
  const std::string id = turn_on();
  const std::int64_t window_end = daily::day_start(kStart) + daily::kAcceptWindow;
  struct Case {
    const char* name;
    std::int64_t started_at;
    std::int64_t now;
    bool captured;
  };
  // The values of now do not decrease down the list, so no refusal here comes from a clock going
  // back. The window is closed at its start and open at its end: kStart is taken, window_end is
  // not.
  const Case cases[] = {
      {"at the interval's start", kStart, kStart, true},
      {"one second before the interval", kStart - 1, kStart, false},
      {"in the future", kStart + 5, kStart + 1, false},
      {"one second before the day closes", kStart, window_end - 1, true},
      {"when the day closes", kStart, window_end, false},
  };
  std::int64_t losses = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = m_->prepare_captured_operation(id, OperationKind::connection(), c.started_at, c.now);
    ASSERT_TRUE(op.ok());
    EXPECT_EQ(op.value().has_value(), c.captured);
    if (!c.captured) ++losses;
    // Each refusal within the current interval adds exactly one loss, and a successful capture
    // leaves the number alone.
    EXPECT_EQ(quality(id).dropped, losses);
    if (op.value()) {
      EXPECT_TRUE(is_uuid(op.value()->id));
      EXPECT_EQ(op.value()->interval, id);
      EXPECT_EQ(op.value()->build, daily::this_build());
    }
  }
  // Another interval's id: nothing, no loss.
  EXPECT_FALSE(m_->prepare_captured_operation("1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d", OperationKind::update(), kStart,
                                              window_end)
                   .value());
  EXPECT_EQ(quality(id).dropped, losses);
  // A start one second ago is well inside the window of its own day, so the capture gets as far as
  // drawing the id. Missing randomness is reported as an error and not as an empty value.
  random_.fail_all();
  EXPECT_EQ(m_->prepare_captured_operation(id, OperationKind::update(), window_end - 1, window_end).error(),
            codes::kRandomUnavailable);
}

TEST_F(MeasurementStore, BoundsOfCountersRevisionsAndCapacities) {
  const std::string id = turn_on();
  OperationData op = capture(OperationKind::session(StartTrigger::Manual), kStart);
  ASSERT_TRUE(apply(op, Ev::start()));
  const std::string key = daily::key(op);

  // Edits just the day row and leaves the outbox with its older copy. That is enough, since
  // apply() continues from the day row.
  auto set_day = [&](auto&& edit) {
    auto d = day(key).value();
    edit(d);
    auto s = m_->connection().prepare("UPDATE measurement_daily SET payload=?1 WHERE day_key=?2");
    ASSERT_TRUE(s->bind(1, std::string_view(daily::encode(d).value())).ok());
    ASSERT_TRUE(s->bind(2, std::string_view(key)).ok());
    ASSERT_TRUE(s->run().ok());
  };

  // A counter at the bound: the event is lost, the day not stored.
  set_day([](daily::UsageDaySnapshot& d) { d.counters.manual_starts = kCountMax; });
  const std::uint64_t revision = day(key)->revision;
  // The next manual start would pass the bound. An unchanged revision shows that the day was not
  // written at all.
  EXPECT_FALSE(apply(capture(OperationKind::session(StartTrigger::Manual), kStart), Ev::start()));
  EXPECT_EQ(day(key)->revision, revision);
  EXPECT_EQ(quality(id).dropped, 1);
  // With others present: completed is free but the copresent counter is full.
  set_day([](daily::UsageDaySnapshot& d) { d.counters.copresent_completed_sessions = kCountMax; });
  // This end raises two counters. The second is full, so the first must not stay raised either;
  // otherwise the two would contradict each other.
  EXPECT_FALSE(apply(op, Ev::session_end(Ev::SessionOutcome::CompletedWithOthers)));
  EXPECT_EQ(day(key)->counters.completed_sessions, 0u);

  // A revision at 2^53 - 2 is stored once more, then the day is full.
  set_day([](daily::UsageDaySnapshot& d) { d.revision = kCountMax - 1; });
  // The revision goes from kCountMax - 1 to kCountMax and is stored. The diagnosis after it would
  // need one more and is refused, though its own counter has room.
  EXPECT_TRUE(apply(op, Ev::session_end(Ev::SessionOutcome::CompletedAlone)));
  EXPECT_EQ(day(key)->revision, kCountMax);
  EXPECT_FALSE(apply(op, Ev::diagnosis(Ev::DiagnosisOutcome::Hidden)));
  EXPECT_EQ(day(key)->copresence.hidden, 0u);
  daily::UsageDaySnapshot full = *day(key);
  // Called directly, put_snapshot reports the full revision as an error, where apply() answers
  // false.
  EXPECT_EQ(daily::put_snapshot(m_->connection(), random_, key, full, 1).error(), codes::kCounterCapacity);

  // Losses saturate too.
  exec("UPDATE measurement_quality SET dropped=9007199254740990");
  // The stored 2^53 - 2 plus 5 would pass the bound of 2^53 - 1, so the sum is held there.
  // UINT64_MAX further down would expose an addition that wraps around to a small number.
  EXPECT_TRUE(daily::record_loss(m_->connection(), id, 5).ok());
  EXPECT_EQ(quality(id).dropped, static_cast<std::int64_t>(kCountMax));
  EXPECT_TRUE(m_->record_runtime_loss(id, UINT64_MAX, now_).ok());
  EXPECT_EQ(quality(id).dropped, static_cast<std::int64_t>(kCountMax));
}

TEST_F(MeasurementStore, HundredDaysAndTenThousandOperations) {
  const std::string id = turn_on();
  // Nearly 58 days ahead, so the upkeep does not remove the filler rows as closed days.
  const std::int64_t far = kStart + 5'000'000;
  OperationData stored_op = capture(OperationKind::connection(), kStart);
  ASSERT_TRUE(apply(stored_op, Ev::start()));
  {
    // A single transaction for the filler rows, since a commit for each of them would be slow.
    auto tx = base::sqlite::Transaction::begin(m_->connection());
    // 99 filler rows and the day of stored_op make 100. The payload '{}' is no real snapshot; it
    // also serves to find these rows when they are deleted below.
    for (int i = 1; i < 100; ++i) {
      exec("INSERT INTO measurement_daily VALUES('" + id + ":" + std::to_string(i) + ":1.4.0:1','" + id + "'," +
           std::to_string(far) + ",'{}')");
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(rows("measurement_daily"), 100);
  // A new day cannot be added; the stored day still counts.
  now_ = kStart + 86'400;
  // Started a day later, so it needs a row of its own, and there is no room for a 101st.
  EXPECT_FALSE(apply(capture(OperationKind::update(), now_), Ev::start()));
  EXPECT_EQ(quality(id).dropped, 1);
  // Its day row exists already, so the limit on rows does not touch it.
  EXPECT_TRUE(apply(stored_op, Ev::attempt_end(Ev::AttemptOutcome::Succeeded)));
  exec("DELETE FROM measurement_daily WHERE payload='{}'");

  {
    auto tx = base::sqlite::Transaction::begin(m_->connection());
    // 9,999 filler rows and the row of stored_op reach the limit. The days have room again by now,
    // so the refusal below comes from the operations.
    for (int i = 1; i < 10'000; ++i) {
      exec("INSERT INTO measurement_operations VALUES('op" + std::to_string(i) + "','" + id + "','k'," +
           std::to_string(far) + ",'{}')");
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(rows("measurement_operations"), 10'000);
  EXPECT_FALSE(apply(capture(OperationKind::update(), now_), Ev::start()));
  EXPECT_EQ(rows("measurement_operations"), 10'000);
}

// Every statement of the event's transaction failing in turn leaves the
// counting tables as they were; only last_seen may have moved.
TEST_F(MeasurementStore, AFailingStatementRollsTheWholeEventBack) {
  const std::string id = turn_on();
  // The losses and the quarantine row give the transaction something to carry over and something
  // to lift, so those statements are reached as well.
  ASSERT_TRUE(daily::record_loss(m_->connection(), id, 2).ok());
  // The key is put together by hand and has to equal daily::key(op). If it did not, the start at
  // the end would leave this row in place.
  exec("INSERT INTO measurement_quarantine VALUES('" + id + ":" + std::to_string(daily::day_start(kStart)) +
       ":1.4.0:1','" + id + "',1,'e'," + std::to_string(kStart + 100'000) + ")");
  OperationData op = capture(OperationKind::session(StartTrigger::Manual), kStart);
  const std::string before = dump();
  // Beginnings of statements, compared with the SQL text as it is run. Whoever changes a statement
  // of the event has to change it here too; the check of `hit` catches an entry that no longer
  // matches anything.
  const char* statements[] = {
      "BEGIN DEFERRED",
      "SELECT state FROM measurement_operations WHERE operation_id=?1",
      "SELECT payload FROM measurement_daily WHERE day_key=?1",
      "SELECT count(*) FROM measurement_daily",
      "SELECT EXISTS(SELECT 1 FROM measurement_payload_outbox WHERE day_key=?1)",
      "SELECT count(*) FROM measurement_payload_outbox",
      "SELECT count(*) FROM measurement_operations",
      "SELECT dropped,incomplete FROM measurement_quality WHERE measurement_id=?1",
      "UPDATE measurement_quality SET dropped=0 WHERE measurement_id=?1",
      "INSERT INTO measurement_daily(day_key,measurement_id,deadline,payload)",
      "INSERT INTO measurement_payload_outbox(",
      "DELETE FROM measurement_quarantine WHERE day_key=?1",
      "INSERT INTO measurement_operations(",
      "COMMIT",
  };
  for (const char* failing : statements) {
    SCOPED_TRACE(failing);
    bool hit = false;
    m_->connection().set_fault_hook([&](std::string_view sql) {
      // Only the first match fails. Later statements pass, so what the store does after the
      // failure is not disturbed.
      if (sql.starts_with(failing) && !hit) {
        hit = true;
        return true;
      }
      return false;
    });
    auto r = m_->apply(op, Ev::start(), now_);
    m_->connection().set_fault_hook(nullptr);
    EXPECT_TRUE(hit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), codes::kStoreUnavailable);
    EXPECT_EQ(dump(), before);
  }
  // The same operation is accepted now. Had one of the failed attempts left its row behind, this
  // would be a duplicate start and give false.
  EXPECT_TRUE(apply(op, Ev::start()));
  EXPECT_EQ(rows("measurement_quarantine"), 0);
  EXPECT_EQ(day(daily::key(op))->quality.dropped_count, 2u);
}

// ----------------------------------------------------------------- refresh

TEST_F(MeasurementStore, RefreshRemovesClosedDaysAndOtherIntervals) {
  const std::string id = turn_on();
  OperationData op = capture(OperationKind::update(), kStart);
  ASSERT_TRUE(apply(op, Ev::start()));
  ASSERT_TRUE(apply(op, Ev::attempt_end(Ev::AttemptOutcome::Succeeded)));
  const std::int64_t deadline = scalar("SELECT deadline FROM measurement_daily");
  // The deadline is the start of the day plus the accept window, and does not depend on when the
  // event was stored.
  EXPECT_EQ(deadline, daily::day_start(kStart) + daily::kAcceptWindow);

  now_ = deadline - 1;
  // status() is used here for its upkeep. One second before the deadline nothing may be removed.
  ASSERT_TRUE(m_->status(now_).ok());
  EXPECT_EQ(rows("measurement_daily"), 1);
  EXPECT_FALSE(quality(id).incomplete);

  // At the deadline everything of the day goes; its unsent revision makes
  // the interval incomplete, without a drop.
  now_ = deadline;
  ASSERT_TRUE(m_->status(now_).ok());
  EXPECT_EQ(rows("measurement_daily"), 0);
  EXPECT_EQ(rows("measurement_payload_outbox"), 0);
  EXPECT_EQ(rows("measurement_operations"), 0);
  EXPECT_TRUE(quality(id).incomplete);
  EXPECT_EQ(quality(id).dropped, 0);

  // A replaced interval's rows and quality go at the next refresh.
  OperationData later = capture(OperationKind::update(), now_);
  ASSERT_TRUE(apply(later, Ev::start()));
  // Just the day row is moved to another interval. Its outbox row keeps the current id and stays,
  // so each table is judged by its own measurement_id.
  exec("UPDATE measurement_daily SET measurement_id='00000000-0000-4000-8000-000000000000'");
  exec("INSERT INTO measurement_quality(measurement_id,dropped) VALUES('00000000-0000-4000-8000-000000000000',4)");
  ASSERT_TRUE(m_->status(now_).ok());
  EXPECT_EQ(rows("measurement_daily"), 0);
  EXPECT_EQ(rows("measurement_payload_outbox"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM measurement_quality WHERE measurement_id!='" + id + "'"), 0);

  // Off: every table but the marker's is empty.
  ASSERT_TRUE(m_->set_enabled(false, now_).ok());
  for (const char* t :
       {"measurement_daily", "measurement_payload_outbox", "measurement_operations", "measurement_quarantine",
        "measurement_quality", "measurement_outbox", "measurement_withdrawal"}) {
    EXPECT_EQ(rows(t), 0) << t;
  }
}

TEST_F(MeasurementStore, InterruptedOperationsAreRecoveredOnceAfterOpening) {
  turn_on();
  // Three states for the recovery: a manual session without end or diagnosis, an open connection
  // attempt, and an automatic session that has ended.
  OperationData manual = capture(OperationKind::session(StartTrigger::Manual), kStart);
  OperationData connection = capture(OperationKind::connection(), kStart);
  OperationData finished = capture(OperationKind::session(StartTrigger::Automatic), kStart);
  ASSERT_TRUE(apply(manual, Ev::start()));
  ASSERT_TRUE(apply(connection, Ev::start()));
  ASSERT_TRUE(apply(finished, Ev::start()));
  ASSERT_TRUE(apply(finished, Ev::session_end(Ev::SessionOutcome::Abandoned)));
  const std::string key = daily::key(manual);
  const std::uint64_t revision = day(key)->revision;
  EXPECT_FALSE(day(key)->quality.incomplete);

  open();  // as after a crash
  ASSERT_TRUE(m_->status(now_).ok());
  auto d = day(key);
  EXPECT_TRUE(d->quality.incomplete);
  EXPECT_EQ(d->copresence.unknown, 1u) << "only the undiagnosed manual session";
  // Each interrupted operation stores the day once: one revision for the manual session and one
  // for the connection, none for the finished session.
  EXPECT_EQ(d->revision, revision + 2);
  const std::string after = dump();
  ASSERT_TRUE(m_->status(now_).ok());
  EXPECT_EQ(dump(), after);
  // Interrupted operations take no further events.
  EXPECT_FALSE(apply(manual, Ev::session_end(Ev::SessionOutcome::CompletedAlone)));
  EXPECT_EQ(dump(), after);

  // A day row gone missing fails every refresh after the next open, while a
  // withdrawal still works.
  exec("DELETE FROM measurement_daily");
  // Makes the recovered operations look open again, so the recovery takes them up and does not
  // find their day.
  exec("UPDATE measurement_operations SET state=replace(state,'\"interrupted\":true','\"interrupted\":false')");
  open();
  EXPECT_EQ(m_->status(now_).error(), codes::kStoreUnavailable);
  // The recovery counts as done only when it succeeds, so the second call fails as the first did
  // instead of passing over the damage.
  EXPECT_EQ(m_->status(now_).error(), codes::kStoreUnavailable);
  // Turning off does not wait for the recovery, because it deletes the rows the recovery would
  // repair. A damaged database must not keep anyone from withdrawing.
  auto off = m_->set_enabled(false, now_);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->enabled);
}

// ---------------------------------------------------------------- material

TEST_F(MeasurementStore, MaterialWhileOffAndForAnOlderInterval) {
  // Being off is not an error: the calls succeed with nothing to send, and even empty credentials
  // are answered with a plain false.
  EXPECT_FALSE(m_->registration_material(now_).value());
  EXPECT_FALSE(m_->upload_material(now_).value());
  EXPECT_FALSE(m_->sending_credentials_current(credentials::SendingCredentials{}, now_).value());

  // An interval written by an older version has no sending secret.
  const std::string id = turn_on();
  ProtectedState s = load_protected(*protected_store_).value();
  // Saved straight to the keychain, past the Measurement, so m_ meets the state as if it had been
  // written before.
  s.active->sending_secret.reset();
  ASSERT_TRUE(measurement::save(*protected_store_, s, nullptr).ok());
  auto reg = m_->registration_material(now_);
  ASSERT_TRUE(reg.ok() && reg.value());
  ProtectedState after = load_protected(*protected_store_).value();
  ASSERT_TRUE(after.active->sending_secret);
  // The secret made on demand must be in the keychain before it is handed out; otherwise a restart
  // would lose it and later uploads could not use it.
  EXPECT_TRUE(*after.active->sending_secret == reg.value()->credentials.sending_secret);
  const auto& body = reg.value()->body;
  EXPECT_EQ(body.registration.measurement_id, id);
  EXPECT_EQ(body.registration.subject.started_at, "2024-01-01T00:00:00Z");
  // 90 days after the start: 31 in January, 29 in the leap February and 30 more lead to 31 March.
  EXPECT_EQ(body.registration.subject.expires_at, "2024-03-31T00:00:00Z");
  EXPECT_EQ(body.consent_version, "v1");
  // The deletion verifier is made from the interval's own secret and not from the sending secret.
  EXPECT_EQ(body.deletion_verifier, transport::verifier("delete", id, after.active->secret.view()));
  EXPECT_TRUE(m_->sending_credentials_current(reg.value()->credentials, now_).value());

  // A keychain that does not hold what was saved refuses the material.
  s = load_protected(*protected_store_).value();
  s.active->sending_secret.reset();
  ASSERT_TRUE(measurement::save(*protected_store_, s, nullptr).ok());
  random_.fail_all();
  // Without randomness no sending secret can be made. The call fails and leaves the keychain as it
  // was, so no half-made state is taken for a finished one.
  EXPECT_EQ(m_->registration_material(now_).error(), codes::kRandomUnavailable);
  random_.clear();
  EXPECT_FALSE(load_protected(*protected_store_).value().active->sending_secret) << "the next attempt tries again";
}

TEST_F(MeasurementStore, UploadBatchOrderSizeQuarantineAndAcknowledgement) {
  const std::string id = turn_on();
  // 25 days, newest first by insertion; deadlines decide the order.
  for (int i = 0; i < 25; ++i) {
    // i / 5 advances the clock by one day after every five rows: 0 to 4 fall on the first day, 20
    // to 24 on the fifth.
    now_ = kStart + 86'400 * (i / 5);
    OperationData op = capture(OperationKind::update(), now_);
    // The version is part of the day key, so five versions on one day give five rows.
    op.build.app_version = "1.4." + std::to_string(i);
    ASSERT_TRUE(apply(op, Ev::start())) << i;
  }
  now_ = kStart + 86'400 * 5;
  auto material = m_->upload_material(now_);
  ASSERT_TRUE(material.ok() && material.value());
  auto& rows_taken = material.value()->rows;
  // kMaxUploadRows is the limit here; the rest wait for a later batch.
  ASSERT_EQ(rows_taken.size(), 20u);
  std::vector<std::pair<std::int64_t, std::string>> order;
  {
    // States the expected order on its own: the earliest deadline first, and the day key where
    // deadlines are equal.
    auto s = m_->connection().prepare("SELECT deadline,day_key FROM measurement_payload_outbox ORDER BY 1,2 LIMIT 21");
    while (s->step().value()) order.emplace_back(s->column_int64(0), *s->column_text(1));
  }
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(rows_taken[i].day_key, order[i].second) << i;

  // Quarantined with its current revision: skipped; the interval is incomplete.
  ASSERT_TRUE(m_->quarantine(rows_taken[0], now_).value());
  EXPECT_TRUE(quality(id).incomplete);
  auto next = m_->upload_material(now_);
  ASSERT_TRUE(next.ok() && next.value());
  EXPECT_NE(next.value()->rows[0].day_key, rows_taken[0].day_key) << "skipped while quarantined";

  // Acknowledging the revision that was sent removes it; a replaced one stays.
  const daily::PendingSnapshot first = next.value()->rows[0];
  EXPECT_TRUE(m_->acknowledge(first, now_).value());
  EXPECT_FALSE(m_->acknowledge(first, now_).value());
  const daily::PendingSnapshot second = next.value()->rows[1];
  // Stands for a newer snapshot stored while the upload was under way. Removing it on the old
  // acknowledgement would lose counts that were never sent.
  exec("UPDATE measurement_payload_outbox SET revision=revision+1 WHERE day_key='" + second.day_key + "'");
  EXPECT_FALSE(m_->acknowledge(second, now_).value());
  EXPECT_EQ(scalar("SELECT count(*) FROM measurement_payload_outbox WHERE day_key='" + second.day_key + "'"), 1);
}

TEST_F(MeasurementStore, QuarantineIsLiftedByTheNextRevisionAndQualityIsFolded) {
  const std::string id = turn_on();
  OperationData op = capture(OperationKind::session(StartTrigger::Manual), kStart);
  ASSERT_TRUE(apply(op, Ev::start()));
  auto material = m_->upload_material(now_).value();
  ASSERT_TRUE(material);
  ASSERT_TRUE(m_->quarantine(material->rows[0], now_).value());
  // The single waiting row is quarantined at its current revision, so there is no batch at all,
  // not an empty one.
  EXPECT_FALSE(m_->upload_material(now_).value()) << "nothing else waits";
  // The end stores a new revision, which lifts the quarantine, so the day is offered again.
  ASSERT_TRUE(apply(op, Ev::session_end(Ev::SessionOutcome::CompletedAlone)));
  auto again = m_->upload_material(now_).value();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rows[0].snapshot.counters.completed_sessions, 1u);
  EXPECT_TRUE(again->rows[0].snapshot.quality.incomplete) << "the quarantine marked the interval";

  // Pending losses go into the earliest waiting snapshot with a new revision.
  ASSERT_TRUE(daily::record_loss(m_->connection(), id, 3).ok());
  const std::uint64_t revision = again->rows[0].snapshot.revision;
  auto folded = m_->upload_material(now_).value();
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->rows[0].snapshot.quality.dropped_count, 3u);
  // Changed content needs a higher revision and a new event id, so it cannot be mistaken for the
  // snapshot already handed out.
  EXPECT_EQ(folded->rows[0].snapshot.revision, revision + 1);
  EXPECT_NE(folded->rows[0].snapshot.event_id, again->rows[0].snapshot.event_id);
  // The count moves into the snapshot and is cleared, or the next one would report the same losses
  // again. The incomplete mark stays with the interval.
  EXPECT_EQ(quality(id).dropped, 0);
  EXPECT_TRUE(quality(id).incomplete);
  // Nothing new: the snapshot is left as it is.
  EXPECT_EQ(m_->upload_material(now_).value()->rows[0].snapshot.revision, revision + 1);
}

TEST_F(MeasurementStore, TheBatchStopsAtTheBodyLimit) {
  const std::string id = turn_on();
  const std::int64_t deadline = kStart + 100'000;
  // Stores a row whose payload has exactly `size` bytes. The snapshot is first encoded with an
  // empty event name to get its base length, then the name is filled up; each 'e' needs no escape
  // and adds one byte. `size` must not be below the base, since the subtraction is unsigned.
  auto put = [&](const std::string& key, std::size_t size, std::int64_t dl) {
    daily::UsageDaySnapshot s;
    s.event_id = random_id(random_).value();
    s.measurement_id = id;
    s.consent_version = "v1";
    s.revision = 1;
    s.event_name = "";
    const std::size_t base = daily::encode(s).value().size();
    s.event_name = std::string(size - base, 'e');
    const std::string text = daily::encode(s).value();
    ASSERT_EQ(text.size(), size);
    exec("INSERT INTO measurement_payload_outbox VALUES('" + key + "','" + id + "',1,'" + s.event_id + "'," +
         std::to_string(dl) + ",'" + text + "')");
  };
  put("a", 40'000, deadline);
  put("b", 30'000, deadline + 1);
  put("c", 1000, deadline + 2);
  auto m = m_->upload_material(now_).value();
  ASSERT_TRUE(m);
  // 40,000 + 30,000 exceeds 65,536, so the batch ends after "a". "c" would still fit, but it may
  // not overtake "b".
  ASSERT_EQ(m->rows.size(), 1u) << "later rows are not tried";
  EXPECT_EQ(m->rows[0].day_key, "a");
  exec("DELETE FROM measurement_payload_outbox");
  // One byte too many: a single payload may take 65,534 of the 65,536 bytes of the body. It is
  // first by deadline, so the small row behind it is held up as well.
  put("big", 65'535, deadline);
  put("small", 1000, deadline + 1);
  EXPECT_FALSE(m_->upload_material(now_).value()) << "a first payload over 65,534 bytes blocks the batch";
  exec("DELETE FROM measurement_payload_outbox WHERE day_key='big'");
  put("fits", 65'534, deadline);
  // The payload of 65,534 bytes is accepted and fills the body, so "small" is not added.
  EXPECT_EQ(m_->upload_material(now_).value()->rows.size(), 1u);
}

TEST_F(MeasurementStore, DeletionsAreAcknowledgedOnlyExactly) {
  turn_on();
  now_ += 60;
  ASSERT_TRUE(m_->set_enabled(false, now_).ok());
  auto pending = m_->pending_deletions(now_).value();
  ASSERT_EQ(pending.size(), 1u);
  // Equal to the pending request but for one second in requested_at, so it must not clear it.
  DeletionRequest off_by_one{pending[0].measurement_id, pending[0].secret.clone(), pending[0].requested_at + 1,
                             pending[0].expires_at};
  EXPECT_FALSE(m_->acknowledge_deletion(off_by_one, now_).value());
  EXPECT_EQ(m_->status(now_).value().deletion_status, DeletionStatus::Pending);
  EXPECT_TRUE(m_->acknowledge_deletion(pending[0], now_).value());
  // Compared as text, which fixes the names and the order of the fields too.
  EXPECT_EQ(base::to_line(to_json(m_->status(now_).value())),
            R"({"available":true,"enabled":false,"deletionStatus":"complete","pendingDeletionCount":0})");
}

// -------------------------------------------------------------- withdrawal

TEST_F(MeasurementStore, AnInterruptedWithdrawalIsCompletedByTheNextRefresh) {
  const std::string id = turn_on();
  OperationData op = capture(OperationKind::session(StartTrigger::Manual), kStart);
  ASSERT_TRUE(apply(op, Ev::start()));
  const std::string event_id = day(daily::key(op))->event_id;

  // Stage 2 fails: the keychain cannot be written.
  keychain_->fail(MemoryKeychain::Op::Put, std::string(kProtectedAccount));
  EXPECT_EQ(m_->set_enabled(false, now_).error(), codes::kProtectedStoreUnavailable);
  // The marker is stored before the keychain is touched, so the wish to withdraw outlives the
  // failure.
  EXPECT_EQ(rows("measurement_withdrawal"), 1);
  // The upkeep finds the marker, tries the withdrawal again and meets the same fault; status()
  // does not answer as if nothing were pending.
  EXPECT_EQ(m_->status(now_).error(), codes::kProtectedStoreUnavailable);
  keychain_->clear_faults();

  // Stage 3 fails: the keychain is withdrawn, the database step is not.
  m_->connection().set_fault_hook([](std::string_view sql) { return sql == "DELETE FROM measurement_daily"; });
  // The keychain works again, so this attempt gets past it and stops at the first deletion. The
  // interval has moved from active to pending while its rows are still in the file.
  EXPECT_EQ(m_->status(now_).error(), codes::kStoreUnavailable);
  ProtectedState ks = load_protected(*protected_store_).value();
  EXPECT_FALSE(ks.active);
  ASSERT_EQ(ks.pending.size(), 1u);
  EXPECT_EQ(ks.pending[0].measurement_id, id);
  m_->connection().set_fault_hook(nullptr);

  // The next status completes it, without queuing the interval twice.
  auto st = m_->status(now_);
  ASSERT_TRUE(st.ok());
  // The repeated run finds the interval already queued, hence 1 and not 2.
  EXPECT_EQ(st->pending_deletion_count, 1u);
  EXPECT_FALSE(st->enabled);
  EXPECT_FALSE(m_->protected_dirty());
  for (const char* t : {"measurement_daily", "measurement_payload_outbox", "measurement_operations",
                        "measurement_quality", "measurement_withdrawal"}) {
    EXPECT_EQ(rows(t), 0) << t;
  }
  m_.reset();
  // Side files could hold copies of the deleted rows, so searching the main file alone would prove
  // little if one were left.
  EXPECT_FALSE(std::filesystem::exists(path_.string() + "-journal"));
  EXPECT_FALSE(std::filesystem::exists(path_.string() + "-wal"));
  // Read as raw bytes, because a deleted row can remain in free pages where no query shows it.
  const std::string bytes = file_bytes(path_);
  EXPECT_EQ(bytes.find(id), std::string::npos) << "secure_delete overwrites deleted rows";
  EXPECT_EQ(bytes.find(event_id), std::string::npos);
  EXPECT_EQ(bytes.find(op.id), std::string::npos);
}

TEST_F(MeasurementStore, TurningOffClearsAFailedSave) {
  turn_on();
  ASSERT_TRUE(m_->status(now_).ok());
  ProtectedState s = load_protected(*protected_store_).value();
  keychain_->fail(MemoryKeychain::Op::Put, std::string(kProtectedAccount));
  EXPECT_FALSE(m_->save(s).ok());
  EXPECT_TRUE(m_->protected_dirty());
  // After a failed save it is uncertain what the keychain holds, so the store refuses to work from
  // it, even once the keychain answers again.
  EXPECT_EQ(m_->status(now_).error(), codes::kProtectedStoreUnavailable);
  keychain_->clear_faults();
  EXPECT_EQ(m_->status(now_).error(), codes::kProtectedStoreUnavailable) << "until a withdrawal completes";
  auto off = m_->set_enabled(false, now_);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(m_->protected_dirty());
  // The interval saved earlier is still in the keychain, so turning off finds it and queues its
  // deletion.
  EXPECT_EQ(off->pending_deletion_count, 1u);
  // A pending deletion does not stand in the way of a new interval.
  auto on = m_->set_enabled(true, now_ + 10);
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(on->enabled);
}

// ------------------------------------------------------------------ lazily

TEST(LazyMeasurementTest, AFailedOpenIsRetriedAndStillWithdrawsInTheKeychain) {
  testing_support::TempDir dir;
  auto keychain = std::make_shared<MemoryKeychain>();
  auto store = std::make_shared<MacProtectedStore>(keychain);
  testing_support::ScriptedRandom random;
  const auto path = dir / "measurement.sqlite3";
  LazyMeasurement lazy(path, store, random);
  auto status = [](Measurement& m) { return m.status(kStart); };
  ASSERT_TRUE(lazy.with(kStart, [](Measurement& m) { return m.set_enabled(true, kStart); }).ok());

  // The file becomes unreadable as a database in a fresh holder.
  std::filesystem::remove(path);
  std::ofstream(path) << "garbage";
  // A second holder is needed, since the first has already opened the file that was removed.
  LazyMeasurement broken(path, store, random);
  {
    // The block ends the guard, so the lock is free again when with() runs.
    auto g = broken.lock();
    g->pending_withdrawal = kStart + 5;
  }
  EXPECT_EQ(broken.with(kStart + 10, status).error(), codes::kStoreUnavailable);
  ProtectedState s = load_protected(*store).value();
  EXPECT_FALSE(s.active) << "withdrawn in the keychain without the database";
  ASSERT_EQ(s.pending.size(), 1u);
  // The time of the request is kept, kStart + 5, and not the kStart + 10 at which it was carried
  // out.
  EXPECT_EQ(s.pending[0].requested_at, kStart + 5);
  {
    auto g = broken.lock();
    // Only the keychain part is done. The request has to stay until a database could be opened and
    // cleared too.
    EXPECT_TRUE(g->pending_withdrawal) << "still pending";
  }
  // Repaired: the next use opens, applies the withdrawal and clears it.
  std::filesystem::remove(path);
  auto r = broken.with(kStart + 20, status);
  ASSERT_TRUE(r.ok());
  // Carrying the withdrawal out again with the database does not queue the interval a second time.
  EXPECT_EQ(r->pending_deletion_count, 1u);
  auto g = broken.lock();
  EXPECT_FALSE(g->pending_withdrawal);
}

TEST(Verifier, DigestOfLabelPurposeIdAndSecret) {
  std::vector<std::uint8_t> secret(32);
  for (std::size_t i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i);
  const std::string id = "0f8e4c2a-1b3d-4e5f-8a6b-7c8d9e0f1a2b";
  // Compared with a fixed digest, so a change in the order or separators of the input fails here,
  // even if the code stays consistent with itself.
  const std::string v = transport::verifier("delete", id, secret);
  // sha256("pelorine-measure-v1" "delete" ":v1:" id ":" bytes 0..31)
  EXPECT_EQ(v, "e1927a6ea83cb1c2c6af90eaae74ee5fd45aab361d128866c6833980e2a4aa70");
  std::string other_id = id;
  // Index 35 is the last of the 36 characters, so an id cut short by one would give the same
  // digest and fail.
  other_id[35] = 'c';
  EXPECT_NE(transport::verifier("delete", other_id, secret), v);
  for (std::size_t i = 0; i < 32; ++i) {
    auto changed = secret;
    // Flips the lowest bit of one byte at a time, which shows that all 32 bytes enter the digest.
    changed[i] ^= 1;
    EXPECT_NE(transport::verifier("delete", id, changed), v) << i;
  }
}

}  // namespace
}  // namespace measurement
