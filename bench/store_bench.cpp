// The store's statistics and event queue on ten years of sessions, each next
// to the bare SQLite work on the same rows, measured in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "events/envelope.hpp"
#include "store/calendar.hpp"
#include "store/ipc.hpp"

namespace {

// Years are counted as 365 days, so the fixture inserts 3650 * 11 = 40,150 rows.
constexpr int kYears = 10;
constexpr int kSessionsPerDay = 11;  // ~40,000 rows over ten years

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One store per process, filled once, in a scratch folder removed at exit.
struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path path;
  // ipc and bare are two separate connections to the same database file, so both sides of each
  // comparison read the same rows, and events added through one are seen by the other.
  std::unique_ptr<store::ipc::StoreIpc> ipc;
  sqlite3* bare = nullptr;

  Fixture() {
    std::filesystem::path base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "pelorine-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    path = dir / "PELORINE" / "pelorine.sqlite3";
    // The store must open first: it brings the file and its tables into being, while the bare
    // connection below is opened without SQLITE_OPEN_CREATE and inserts straight into sessions.
    auto opened = store::SqliteStore::open(path);
    if (!opened.ok()) std::abort();
    ipc = std::make_unique<store::ipc::StoreIpc>(std::move(opened).value());

    if (sqlite3_open_v2(path.c_str(), &bare, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
    // One transaction around all the rows; without it each insert would commit on its own and the
    // filling would take far longer.
    sqlite3_exec(bare, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(bare,
                       "INSERT INTO sessions (started_at, planned_sec, focused_sec, completed, end_reason) "
                       "VALUES (?1, 1500, ?2, ?3, 'elapsed')",
                       -1, &insert, nullptr);
    const std::int64_t end = now_secs();
    const std::int64_t days = kYears * 365;
    for (std::int64_t d = 0; d < days; ++d) {
      for (int s = 0; s < kSessionsPerDay; ++s) {
        // Counts back from now in 24-hour steps, with sessions 3,000 s apart. The oldest starts
        // 3650 days ago; the newest (d = 3649, s = 10) starts 86,400 - 30,000 = 56,400 s ago, so
        // no row starts in the future.
        sqlite3_bind_int64(insert, 1, end - (days - d) * 86'400 + s * 3'000);
        // Spreads the focused time over 900 to 1799 s without randomness, so each run gets the
        // same values: d = 1, s = 2 gives 900 + 33 = 933.
        sqlite3_bind_int64(insert, 2, 900 + (d * 7 + s * 13) % 900);
        // Sessions 0, 5 and 10 of a day are marked incomplete, which leaves 8 of 11 for the
        // queries that filter on completed = 1.
        sqlite3_bind_int64(insert, 3, s % 5 == 0 ? 0 : 1);
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
    }
    sqlite3_finalize(insert);
    sqlite3_exec(bare, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~Fixture() {
    // Released by hand because members are destroyed only after this body, which would leave the
    // store open while its folder is being removed.
    ipc.reset();
    sqlite3_close_v2(bare);
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing out of a destructor.
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call and shared from then on. The benchmarks call it before their timed
// loops, so the filling is not measured, but events recorded by one benchmark remain for the next.
Fixture& fixture() {
  static Fixture f;
  return f;
}

std::pair<std::int32_t, std::uint32_t> current_month() {
  // Takes the year from characters 0 to 3 and the month from 5 to 6 of the date text: "2024-03-09"
  // gives 2024 and 3.
  auto today = store::SystemLocalDayClock().current_local_date();
  return {std::stoi(today.substr(0, 4)), static_cast<std::uint32_t>(std::stoi(today.substr(5, 2)))};
}

void BM_MonthStats(benchmark::State& state) {
  auto& f = fixture();
  auto [year, month] = current_month();
  // The argument is a number of years back in the same calendar month: 0 reads the current month,
  // which may be only partly filled, and 5 a month well inside the ten years.
  const std::int32_t y = year - static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) {
    auto r = f.ipc->month_stats(y, month);
    if (!r.ok()) state.SkipWithError("month_stats failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MonthStats)->Arg(0)->Arg(5);

// The same rows through one prepared query, summed per day by division.
void BM_MonthStatsBareSqlite(benchmark::State& state) {
  auto& f = fixture();
  auto [year, month] = current_month();
  // Worked out once before the loop, so the bare figure holds no calendar work. The query spans
  // from the first day's start up to, but not including, the last day's end.
  const auto days =
      store::SystemLocalDayClock().month_day_bounds(year - static_cast<std::int32_t>(state.range(0)), month);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(f.bare,
                     "SELECT started_at, focused_sec FROM sessions WHERE completed = 1 AND started_at >= ?1 AND "
                     "started_at < ?2 ORDER BY started_at",
                     -1, &q, nullptr);
  for (auto _ : state) {
    sqlite3_bind_int64(q, 1, days.front().start);
    sqlite3_bind_int64(q, 2, days.back().end);
    std::int64_t sum[32] = {};
    while (sqlite3_step(q) == SQLITE_ROW) {
      // Whole 86,400 s steps from the start of the month: a session 200,000 s in falls on index 2.
      // The mask below keeps the index within the 32 sums.
      auto day = (sqlite3_column_int64(q, 0) - days.front().start) / 86'400;
      sum[day & 31] += sqlite3_column_int64(q, 1);
    }
    // Needed before the next pass, since SQLite rejects new bindings on a statement that has been
    // stepped and not reset.
    sqlite3_reset(q);
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(q);
}
BENCHMARK(BM_MonthStatsBareSqlite)->Arg(0)->Arg(5);

void BM_TodayStats(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = f.ipc->today_stats();
    if (!r.ok()) state.SkipWithError("today_stats failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TodayStats);

// Six prepared day aggregates over the same bounds.
void BM_TodayStatsBareSqlite(benchmark::State& state) {
  auto& f = fixture();
  // The day bounds are fetched once, outside the timed loop, so this figure covers only the SQLite
  // work.
  const auto days = store::shell_commands::recent_day_bounds_for(store::SystemLocalDayClock().current_local_date());
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(f.bare,
                     "SELECT COUNT(*), COALESCE(SUM(focused_sec), 0) FROM sessions WHERE completed = 1 AND "
                     "started_at >= ?1 AND started_at < ?2",
                     -1, &q, nullptr);
  for (auto _ : state) {
    // Adds counts and seconds together merely so that both columns are read and used; the total is
    // not a statistic.
    std::int64_t total = 0;
    for (const auto& d : days) {
      sqlite3_bind_int64(q, 1, d.start);
      sqlite3_bind_int64(q, 2, d.end);
      // An aggregate without GROUP BY yields one row even for a day with no sessions, and COALESCE
      // turns that day's NULL sum into 0.
      if (sqlite3_step(q) == SQLITE_ROW) total += sqlite3_column_int64(q, 0) + sqlite3_column_int64(q, 1);
      sqlite3_reset(q);
    }
    benchmark::DoNotOptimize(total);
  }
  sqlite3_finalize(q);
}
BENCHMARK(BM_TodayStatsBareSqlite);

void BM_RecordEvent(benchmark::State& state) {
  auto& f = fixture();
  // Built once before the loop, so constructing the event is not timed; each iteration records the
  // same one.
  const auto event = events::AnalyticsEvent::session_started(
      {25, events::PresenceBand::OneToThree, events::EntrySurface::WaitingCard, events::StartTrigger::Manual});
  for (auto _ : state) {
    auto r = f.ipc->record_event(event);
    if (!r.ok()) state.SkipWithError("record_event failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordEvent);

// One prepared insert of a same-sized envelope per transaction, trimmed the
// same way, without identifiers, install lookup or JSON writing.
void BM_RecordEventBareSqlite(benchmark::State& state) {
  auto& f = fixture();
  const std::string payload(330, 'x');
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* trim = nullptr;
  sqlite3_prepare_v2(f.bare, "INSERT OR IGNORE INTO events (event_id, payload_json) VALUES (?1, ?2)", -1, &insert,
                     nullptr);
  sqlite3_prepare_v2(f.bare, "SELECT COUNT(*) FROM events", -1, &count, nullptr);
  sqlite3_prepare_v2(f.bare, "DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY id ASC LIMIT ?1)", -1,
                     &trim, nullptr);
  // Makes the event ids differ within one call of this function: bare_0, bare_1 and so on.
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A deferred transaction takes no lock until its first statement; the insert then takes the
    // write lock, and the count and trim run under it.
    sqlite3_exec(f.bare, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    const std::string id = "bare_" + std::to_string(n++);
    // SQLITE_TRANSIENT makes SQLite copy the id, which is destroyed at the end of each iteration.
    // The payload outlives the loop, so it is bound as SQLITE_STATIC without a copy.
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, payload.c_str(), static_cast<int>(payload.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_step(count);
    // Read before the reset, after which the row's columns are no longer available.
    const auto rows = sqlite3_column_int64(count, 0);
    sqlite3_reset(count);
    // Removes only the excess, lowest ids first. Once the queue is at the cap, each insert makes
    // it one too long and one old row goes; below the cap the delete is skipped.
    if (rows > store::kEventQueueCap) {
      sqlite3_bind_int64(trim, 1, rows - store::kEventQueueCap);
      sqlite3_step(trim);
      sqlite3_reset(trim);
    }
    sqlite3_exec(f.bare, "COMMIT", nullptr, nullptr, nullptr);
  }
  // These statements belong to the shared connection, which stays open for other benchmarks, so
  // they are released here.
  sqlite3_finalize(insert);
  sqlite3_finalize(count);
  sqlite3_finalize(trim);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordEventBareSqlite);

}  // namespace
