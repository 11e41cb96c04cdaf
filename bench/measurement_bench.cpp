// Counting one focus session and answering measurement_status, on a store
// holding 100 day rows and 9,999 operations, each as a ratio to a bare
// primary-key SELECT on the same file measured in the same run. Both go
// through the upkeep that precedes every store operation.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "measurement/measurement.hpp"

namespace {

using measurement::Measurement;
using measurement::OperationEvent;
namespace daily = measurement::daily;

constexpr std::int64_t kNow = 1'704'067'200;

// Keeps the store's protected bytes in memory. load() before the first save() succeeds with an
// empty optional, so a fresh store is told apart from a failed read.
class MemoryProtectedStore final : public measurement::ProtectedStore {
 public:
  measurement::Result<std::optional<presence::credential::SecretBytes>> load() override {
    if (!bytes_) return std::optional<presence::credential::SecretBytes>{};
    return std::optional(presence::credential::SecretBytes(*bytes_));
  }
  measurement::Result<void> save(std::span<const std::uint8_t> bytes) override {
    bytes_.emplace(bytes.begin(), bytes.end());
    return {};
  }

 private:
  std::optional<std::vector<std::uint8_t>> bytes_;
};

struct Fixture {
  std::filesystem::path dir;
  std::optional<Measurement> m;
  std::string id;
  std::string day_key;
  sqlite3* bare = nullptr;
  sqlite3_stmt* select = nullptr;
  double baseline_ns = 0;

  Fixture() {
    // Prefers shared memory, so that disk latency weighs less on the ratios; falls back to the
    // temporary directory when it cannot be written.
    std::filesystem::path base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "pelorine-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto opened = Measurement::open(dir / "measurement.sqlite3", true, std::make_shared<MemoryProtectedStore>());
    if (!opened.ok()) std::abort();
    m.emplace(std::move(opened).value());
    if (!m->set_enabled(true, kNow).ok()) std::abort();
    id = *m->current_interval(kNow).value();
    // 100 days: one per application version.
    for (int i = 0; i < 100; ++i) {
      auto op = m->prepare_captured_operation(id, daily::OperationKind::update(), kNow, kNow).value().value();
      op.build.app_version = "1.4." + std::to_string(i);
      // Taken after the version is set, since the key is derived from the operation: this is the
      // day row of version 1.4.0.
      if (i == 0) day_key = daily::key(op);
      if (!m->apply(op, OperationEvent::start(), kNow).value()) std::abort();
      if (!m->apply(op, OperationEvent::attempt_end(OperationEvent::AttemptOutcome::Succeeded), kNow).value()) {
        std::abort();
      }
    }
    // Finished operations up to 9,999 rows.
    auto& c = m->connection();
    // One transaction for all 9,899 inserts (100 to 9,998), so they do not each pay for a commit.
    if (!c.exec("BEGIN").ok()) std::abort();
    auto insert = c.prepare("INSERT INTO measurement_operations VALUES(?1,?2,?3,?4,?5)");
    for (int i = 100; i < 9'999; ++i) {
      daily::OperationState s{
          {"op-" + std::to_string(i), id, kNow, daily::this_build(), daily::OperationKind::update()},
          true,
          true,
          false};
      (void)insert->bind(1, std::string_view(s.operation.id));
      (void)insert->bind(2, std::string_view(id));
      (void)insert->bind(3, std::string_view(day_key));
      (void)insert->bind(4, kNow + 600'000);
      (void)insert->bind(5, std::string_view(daily::encode(s).value()));
      if (!insert->run().ok()) std::abort();
      insert->reset();
    }
    if (!c.exec("COMMIT").ok()) std::abort();

    // A second connection, opened after the commit so its reads see the filled store. Without the
    // create flag a wrong path fails here instead of yielding an empty database.
    if (sqlite3_open_v2((dir / "measurement.sqlite3").c_str(), &bare, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      std::abort();
    }
    sqlite3_prepare_v2(bare, "SELECT payload FROM measurement_daily WHERE day_key=?1", -1, &select, nullptr);
    baseline_ns = measure_baseline();
  }
  // The statement goes before its connection, and the store before its directory. remove_all takes
  // an error code, so a failed cleanup does not throw out of the destructor.
  ~Fixture() {
    sqlite3_finalize(select);
    sqlite3_close_v2(bare);
    m.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void bare_select() {
    // SQLITE_STATIC makes SQLite keep the pointer without copying; day_key is a member and stays
    // unchanged, so it outlives the step.
    sqlite3_bind_text(select, 1, day_key.c_str(), static_cast<int>(day_key.size()), SQLITE_STATIC);
    if (sqlite3_step(select) != SQLITE_ROW) std::abort();
    benchmark::DoNotOptimize(sqlite3_column_text(select, 0));
    // Besides readying the next call, this ends the read transaction, which would otherwise stay
    // open on a file the store writes.
    sqlite3_reset(select);
  }

  // Runs 1,000 unmeasured selects to warm the caches, then times 20,000 more with one pair of
  // clock reads, so the clock's own cost per select is negligible.
  double measure_baseline() {
    for (int i = 0; i < 1000; ++i) bare_select();
    constexpr int kRounds = 20'000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) bare_select();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
  }
};

// Built on first use and shared by the benchmarks below, so the costly filling happens once and
// they divide by the same baseline.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// For example, 3,000,000 ns over 100 iterations is 30,000 ns each; against a 3,000 ns select the
// ratio is 10.
void report(benchmark::State& state, double total_ns) {
  const double per = total_ns / static_cast<double>(state.iterations());
  state.counters["ratio_to_select"] = per / fixture().baseline_ns;
  state.counters["select_ns"] = fixture().baseline_ns;
}

// Reads the clock around each select, unlike the baseline, so its ratio shows how much that timing
// adds.
void BM_BarePrimaryKeySelect(benchmark::State& state) {
  auto& f = fixture();
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    f.bare_select();
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  report(state, total);
}
BENCHMARK(BM_BarePrimaryKeySelect);

// Start then SessionEnd of a fresh operation on an existing day.
void BM_ApplySession(benchmark::State& state) {
  auto& f = fixture();
  double total = 0;
  for (auto _ : state) {
    // Preparation and deletion stay outside both the library's timing and total, which covers the
    // two apply calls alone.
    state.PauseTiming();
    auto op = f.m->prepare_captured_operation(f.id, daily::OperationKind::session(daily::StartTrigger::Automatic), kNow,
                                              kNow);
    if (!op.ok() || !op.value()) {
      state.SkipWithError("prepare failed");
      break;
    }
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto a = f.m->apply(*op.value(), OperationEvent::start(), kNow);
    auto b = f.m->apply(*op.value(), OperationEvent::session_end(OperationEvent::SessionOutcome::CompletedAlone), kNow);
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (!a.ok() || !a.value() || !b.ok() || !b.value()) {
      state.SkipWithError("apply failed");
      break;
    }
    // Removes the operation just finished, so the table does not grow from one iteration to the
    // next.
    auto del = f.m->connection().prepare("DELETE FROM measurement_operations WHERE operation_id=?1");
    (void)del->bind(1, std::string_view(op.value()->id));
    (void)del->run();
    state.ResumeTiming();
  }
  report(state, total);
}
BENCHMARK(BM_ApplySession);

// Only the call itself is timed; the check of its result falls outside total.
void BM_Status(benchmark::State& state) {
  auto& f = fixture();
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto s = f.m->status(kNow);
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (!s.ok()) state.SkipWithError("status failed");
    benchmark::DoNotOptimize(s);
  }
  report(state, total);
}
BENCHMARK(BM_Status);

}  // namespace
