#pragma once
// Bounds on waits for something a program or thread does. A bound only stops
// a test that would otherwise hang, so it is generous, and it grows with
// PELORINE_TEST_TIME_SCALE (a positive number, 1 when unset) on a slow or busy
// machine; scripts/test.sh sets the factor from the number of cores. The
// program's own timing rules are tested on injected clocks, never through this.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace testing_support {

// Unset, unreadable or below 1 counts as 1: a bound never shrinks.
inline double parse_time_scale(const char* text) {
  if (text == nullptr || *text == '\0') return 1.0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value) || value < 1.0) return 1.0;
  return value;
}

// The factor, read once per process.
inline double time_scale() {
  static const double factor = parse_time_scale(std::getenv("PELORINE_TEST_TIME_SCALE"));
  return factor;
}

// `bound` stretched by the factor.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds bound) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::ceil(static_cast<double>(bound.count()) * time_scale())));
}

// Polls `done` (every `step`) until it holds or the scaled bound passes; the
// last look decides.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds bound = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(bound);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace testing_support
