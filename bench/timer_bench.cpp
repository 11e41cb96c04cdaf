// One timer poll as the worker runs it four times a second: lock, observe the
// clock, publish the snapshot, and serialise it as the "timer-snapshot"
// payload. Reported with its cost in bare clock reads measured in the same run
// (counter "clock_reads"); BM_MonotonicNow prints the bare read beside it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/timer/clock.hpp"
#include "timer/ipc.hpp"

namespace {

// Nanoseconds per bare clock read, measured once per process.
double clock_read_nanos() {
  static const double nanos = [] {
    timer::MacClock clock;
    constexpr int kReads = 1 << 20;
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kReads; ++i) benchmark::DoNotOptimize(clock.monotonic_now());
    auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - begin).count() / kReads;
  }();
  return nanos;
}

template <class Body>
void run_with_ratio(benchmark::State& state, Body&& body) {
  const double baseline = clock_read_nanos();
  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  auto end = std::chrono::steady_clock::now();
  double per_iteration =
      std::chrono::duration<double, std::nano>(end - begin).count() / static_cast<double>(state.iterations());
  state.counters["clock_read_ns"] = baseline;
  state.counters["clock_reads"] = per_iteration / baseline;
}

// A running open-ended focus part (it cannot end during the run).
std::unique_ptr<timer::ipc::TimerIpc> running_timer() {
  auto ipc = std::make_unique<timer::ipc::TimerIpc>(std::make_shared<timer::MacClock>());
  auto started = ipc->start_rhythm_visit(presence::visit::RhythmSpec{std::nullopt, timer::Duration::from_secs(300)},
                                         true, std::nullopt, std::nullopt);
  if (!started.ok()) std::abort();
  return ipc;
}

// As the worker publishes it: the snapshot written directly as JSON text.
void BM_TimerPollWithSnapshotJson(benchmark::State& state) {
  auto ipc = running_timer();
  run_with_ratio(state, [&] {
    auto snapshot = ipc->poll();
    std::string payload = timer::ipc::to_json_text(snapshot.value());
    benchmark::DoNotOptimize(payload.data());
  });
}
BENCHMARK(BM_TimerPollWithSnapshotJson);

// The same through a JSON value and its dump, as before the direct writer.
void BM_TimerPollWithSnapshotJsonValue(benchmark::State& state) {
  auto ipc = running_timer();
  run_with_ratio(state, [&] {
    auto snapshot = ipc->poll();
    std::string payload = base::to_line(base::Json(snapshot.value()));
    benchmark::DoNotOptimize(payload.data());
  });
}
BENCHMARK(BM_TimerPollWithSnapshotJsonValue);

// The same poll without serialising, to show where the time goes.
void BM_TimerPollOnly(benchmark::State& state) {
  auto ipc = running_timer();
  run_with_ratio(state, [&] {
    auto snapshot = ipc->poll();
    benchmark::DoNotOptimize(snapshot.value().revision);
  });
}
BENCHMARK(BM_TimerPollOnly);

}  // namespace
