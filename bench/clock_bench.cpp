/*
 * Measures what a single monotonic_now() call on timer::MacClock costs.
 */
#include <benchmark/benchmark.h>

#include "base/timer/clock.hpp"

static void BM_MonotonicNow(benchmark::State& state) {
  timer::MacClock clock;
  for (auto _ : state) benchmark::DoNotOptimize(clock.monotonic_now());
}
BENCHMARK(BM_MonotonicNow);
