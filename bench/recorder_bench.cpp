// Measurement's share of one timer tick and of the recorder. The tick
// figures are ratios to one TimerIpc::poll of a running focus measured in the
// same run (counter "timer_polls"); the recorder's throughput of focus start
// and end pairs into SQLite is a ratio to a bare one-row insert transaction on
// the same kind of file (counter "bare_inserts").
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/bridge.hpp"
#include "measurement/lazy.hpp"
#include "measurement/runtime.hpp"
#include "timer/ipc.hpp"

namespace {

namespace mr = measurement::runtime;
using timer::Duration;

// Base time for the permit window in Tick, the hand-built inputs and the clock handed to the
// recorder. The window runs from kNow - 10 to kNow + 1'000'000, so kNow itself lies inside it.
constexpr std::int64_t kNow = 1'704'067'200;

// Keeps the saved bytes in this object alone, so they last as long as the shared pointer given to
// the measurement store and leave nothing on disk.
class MemoryProtectedStore final : public measurement::ProtectedStore {
 public:
  measurement::Result<std::optional<presence::credential::SecretBytes>> load() override {
    // Before the first save the result is a success holding an empty optional, not an error.
    if (!bytes_) return std::optional<presence::credential::SecretBytes>{};
    return std::optional(presence::credential::SecretBytes(*bytes_));
  }
  measurement::Result<void> save(std::span<const std::uint8_t> bytes) override {
    // emplace replaces the whole vector, so a second save leaves nothing of the first.
    bytes_.emplace(bytes.begin(), bytes.end());
    return {};
  }

 private:
  std::optional<std::vector<std::uint8_t>> bytes_;
};

// Creates a new, uniquely named directory on each call; the caller has to remove it.
std::filesystem::path scratch_dir() {
  // /dev/shm is memory-backed on Linux, which keeps disk speed out of the SQLite figures where it
  // is writable.
  std::filesystem::path base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string tmpl = (base / "pelorine-bench-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so it needs the string's own buffer, and
  // tmpl then holds the real path.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Mean time of one call, with the loop's own overhead included: 2000 calls taking 10 ms give 5000.
// n must be above zero because it is the divisor.
template <class Body>
double nanos_per(int n, Body&& body) {
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) body();
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - begin).count() / n;
}

// Nanoseconds of one poll of a running open-ended focus, once per process.
double timer_poll_nanos() {
  // The function-local static runs the lambda on the first call only, so later benchmarks divide
  // by the same baseline.
  static const double nanos = [] {
    timer::ipc::TimerIpc ipc(std::make_shared<timer::MacClock>());
    if (!ipc.start_rhythm_visit(presence::visit::RhythmSpec{std::nullopt, Duration::from_secs(300)}, true, std::nullopt,
                                std::nullopt)
             .ok()) {
      std::abort();
    }
    // Averages 65,536 polls. DoNotOptimize keeps the compiler from dropping a poll whose result is
    // unused.
    return nanos_per(1 << 16, [&] { benchmark::DoNotOptimize(ipc.poll().value().revision); });
  }();
  return nanos;
}

// Times the whole benchmark loop with its own clock, because the ratio has to be computed here
// from raw nanoseconds. A body of 50 ns against a poll of 200 ns reports 0.25 timer_polls.
template <class Body>
void run_against_poll(benchmark::State& state, Body&& body) {
  // Fetched before the clock starts; otherwise the first caller would count the 65,536 baseline
  // polls as its own time.
  const double baseline = timer_poll_nanos();
  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  auto end = std::chrono::steady_clock::now();
  const double per =
      std::chrono::duration<double, std::nano>(end - begin).count() / static_cast<double>(state.iterations());
  state.counters["timer_poll_ns"] = baseline;
  state.counters["timer_polls"] = per / baseline;
}

// Fixed values, stored once in Tick and passed unchanged to each observe_native call, so
// successive ticks differ in the snapshot's revision and the time, not here.
measurement::NativeSources sources() {
  measurement::NativeSources n;
  n.pair_generation = 5;
  n.pair_visibility = 1;
  n.presence_revision = 40;
  n.presence_visit_generation = 1;
  return n;
}

// A recording gate with a permit, and a bridge whose focus has started.
struct Tick {
  std::shared_ptr<mr::Gate> gate = std::make_shared<mr::Gate>();
  std::pair<mr::InputSender, mr::InputReceiver> ch = measurement::channel::bounded<mr::Input>(mr::kChannelCapacity);
  // Built from gate and ch, so both must stay declared above it: members are initialised in
  // declaration order.
  mr::Producer producer{gate, ch.first};
  mr::TimerBridge bridge;
  timer::ipc::TimerSnapshotDto snapshot;
  std::optional<measurement::NativeSources> native = sources();

  Tick() {
    gate->recording = true;
    gate->publish(0, measurement::Permit{"id", kNow - 10, kNow + 1'000'000});
    snapshot.generation = 1;
    snapshot.focus_sequence = 1;
    snapshot.visit = presence::visit::VisitPhase::Focusing;
    snapshot.revision = 1;
    presence::visit::VisitEffect begun = presence::visit::effect::SessionBegun{};
    // Hands the start over once, in the constructor, so its cost stays outside the timed loops.
    // The snapshot already carries generation 1 and sequence 1, which the later ticks keep.
    bridge.observe_native(producer, {begun}, snapshot, {kNow, Duration::from_secs(1)}, native);
  }
  void tick() {
    // Each tick presents a newer revision of the same focus with an empty effect list, the
    // ordinary case between start and end. Reading the clock in the next call is part of the
    // measured cost.
    ++snapshot.revision;
    bridge.observe_native(producer, {}, snapshot, timer::native_clock::measurement_time(), native);
  }
};

void BM_MeasurementTick(benchmark::State& state) {
  Tick t;
  // Empties whatever the constructor's observe_native call queued, so the timed ticks begin with
  // an empty channel.
  while (t.ch.second.try_recv()) {
  }
  run_against_poll(state, [&] { t.tick(); });
}
BENCHMARK(BM_MeasurementTick);

void BM_MeasurementTickChannelFull(benchmark::State& state) {
  Tick t;
  auto permit = t.gate->capture_with_loss(false);
  // Tops up by the queue's reported length instead of sending a fixed number, since the
  // constructor may already have queued something. Nothing receives during the run, so the channel
  // stays full.
  while (t.producer.sender().queued() < mr::kChannelCapacity) {
    t.producer.send(mr::Input{mr::input::AttemptFinished{}, {}, kNow, permit, {}});
  }
  run_against_poll(state, [&] { t.tick(); });
}
BENCHMARK(BM_MeasurementTickChannelFull);

// One send and the recorder's receive of it.
void BM_ProducerSend(benchmark::State& state) {
  Tick t;
  auto permit = t.gate->capture_with_loss(false);
  // One receive follows each send, so the queue does not grow with the iteration count.
  run_against_poll(state, [&] {
    t.producer.send(mr::Input{mr::input::AttemptFinished{}, {}, kNow, permit, {}});
    benchmark::DoNotOptimize(t.ch.second.try_recv());
  });
}
BENCHMARK(BM_ProducerSend);

// Nanoseconds of a one-row insert transaction on a scratch file.
double bare_insert_nanos() {
  static const double nanos = [] {
    auto dir = scratch_dir();
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "bare.sqlite3").c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES('operation')", -1, &insert, nullptr);
    // BEGIN and COMMIT are parsed again on each pass while the insert is prepared once, and all of
    // that counts towards the baseline.
    const double n = nanos_per(2000, [&] {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_step(insert);
      // A statement that has finished must be reset before it can be stepped again.
      sqlite3_reset(insert);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    });
    // Finalised first, because sqlite3_close refuses to close a connection that still has open
    // statements.
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    return n;
  }();
  return nanos;
}

// Focus start and end pairs through the recorder into the database, 64 pairs
// per batch (half the channel); the recorder ends when the batch's producer is gone.
void BM_RecorderFocusPairs(benchmark::State& state) {
  const double baseline = bare_insert_nanos();
  auto dir = scratch_dir();
  auto store = std::make_shared<measurement::LazyMeasurement>(dir / "measurement.sqlite3",
                                                              std::make_shared<MemoryProtectedStore>());
  std::int64_t now = kNow;
  // Measurement is enabled before a permit is requested. The check below aborts both on an error
  // and on a successful reply that holds no permit.
  if (!store->with(now, [&](measurement::Measurement& m) { return m.set_enabled(true, now); }).ok()) std::abort();
  auto data = store->with(now, [&](measurement::Measurement& m) { return m.current_permit(now); });
  if (!data.ok() || !data.value()) std::abort();
  auto gate = std::make_shared<mr::Gate>();
  gate->recording = true;
  gate->publish(0, data.value());
  constexpr int kPairs = 64;
  // Runs on across batches, so each pair has its own {1, sequence} key and the second batch starts
  // at 65. The start and end of one pair share the number.
  std::uint64_t sequence = 0;
  double total_ns = 0;
  std::int64_t pairs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The recorder is given this gate as well, so the flag is set again before each capture
    // instead of relying on its state after the previous batch.
    gate->recording = true;
    auto permit = gate->capture_with_loss(false);
    auto [tx, rx] = measurement::channel::bounded<mr::Input>(mr::kChannelCapacity);
    {
      // tx is moved in and the inner block destroys the producer, so the queue is complete and has
      // no sender left before start_recording runs on this same thread. A producer still alive
      // would keep the recorder from ending.
      mr::Producer producer(gate, std::move(tx));
      for (int i = 0; i < kPairs; ++i) {
        ++sequence;
        producer.send(mr::Input{mr::input::FocusStarted{measurement::daily::StartTrigger::Automatic},
                                {1, sequence},
                                now,
                                permit,
                                Duration::from_secs(sequence)});
        producer.send(mr::Input{
            mr::input::FocusEnded{false, {2, 0}, 2}, {1, sequence}, now, permit, Duration::from_secs(sequence)});
      }
    }
    state.ResumeTiming();
    auto begin = std::chrono::steady_clock::now();
    mr::start_recording(std::move(rx), gate, store, false, [&] { return now; });
    // Only start_recording is summed; filling the channel happens before begin, as well as under
    // PauseTiming.
    total_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
    pairs += kPairs;
  }
  state.counters["bare_insert_ns"] = baseline;
  // Time per pair over time per bare insert: 2560 pairs in 51.2 ms are 20,000 ns each, which
  // against a 5,000 ns insert reports 4.
  state.counters["bare_inserts"] = total_ns / static_cast<double>(pairs) / baseline;
  state.SetItemsProcessed(pairs);
  std::filesystem::remove_all(dir);
}
// The fixed count stops the library from choosing its own number of iterations; 40 batches make
// 2560 pairs.
BENCHMARK(BM_RecorderFocusPairs)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
