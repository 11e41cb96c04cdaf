// Reading outside JSON (a command line, the update feed) with objects of many
// members: the largest object the readers accept, as a ratio to an object of
// an eighth of its members (8 when the cost grows linearly), and an object
// far past the bound, which is refused at its first member too many, as a
// ratio to the largest accepted one. Each pair is read in turn in the same
// iterations and timed in the thread's CPU time, so load elsewhere on the
// machine weighs on both alike.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>
#include <string>

#include "base/json.hpp"

namespace {

// An object of `n` members with distinct names, as a command line's ignored
// member or a feed's unknown members would carry them.
std::string object_of(std::size_t n) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    text += "\"member" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

double thread_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Reads of one text in a batch, so the clock's own cost stays out.
constexpr int kBatch = 16;

// Thread CPU seconds of a batch of reads with unique names, as the command
// lines and the feed are read; aborts when the outcome is not `accepted`.
double batch_seconds(const std::string& text, bool accepted) {
  const double start = thread_seconds();
  for (int i = 0; i < kBatch; ++i) {
    auto r = base::read_json(text, true);
    if (r.ok() != accepted) std::abort();
    benchmark::DoNotOptimize(r);
  }
  return thread_seconds() - start;
}

// Reads `measured` and `baseline` in turn; counters: the microseconds of one
// read of each and their ratio.
void measure_pair(benchmark::State& state, const std::string& measured, bool accepted, const std::string& baseline,
                  const char* ratio_name) {
  double measured_s = 0, baseline_s = 0;
  for (auto _ : state) {
    measured_s += batch_seconds(measured, accepted);
    baseline_s += batch_seconds(baseline, true);
  }
  const double reads = static_cast<double>(state.iterations()) * kBatch;
  state.counters["us_read"] = measured_s / reads * 1e6;
  state.counters["us_baseline"] = baseline_s / reads * 1e6;
  state.counters[ratio_name] = measured_s / baseline_s;
}

void BM_ReadLargestAcceptedObject(benchmark::State& state) {
  measure_pair(state, object_of(base::kMaxJsonMembers), true, object_of(base::kMaxJsonMembers / 8), "x_eighth");
}
BENCHMARK(BM_ReadLargestAcceptedObject)->Unit(benchmark::kMicrosecond);

void BM_RefuseObjectOf200000Members(benchmark::State& state) {
  measure_pair(state, object_of(200'000), false, object_of(base::kMaxJsonMembers), "x_largest_accepted");
}
BENCHMARK(BM_RefuseObjectOf200000Members)->Unit(benchmark::kMicrosecond);

}  // namespace
