/*
 * Reads the boot-relative clock and turns its ticks into a Duration through a ratio that is
 * fetched once per process. monotonic_now() gets the ratio first, then reads the time and hands
 * both to ticks_to_duration. A ratio that cannot be read or has a zero denominator ends the
 * process, so the division always has a usable divisor when timebase() supplied it.
 */
#include "base/timer/clock.hpp"

#include <time.h>

#include <chrono>
#include <limits>
#include <mutex>

#include "base/fatal.hpp"

namespace timer {

Duration Duration::operator+(Duration other) const {
  auto sum = checked_add(other);
  if (!sum) base::fatal("overflow when adding durations");
  return *sum;
}

namespace mac_clock {
namespace {

std::once_flag g_timebase_once;
MachTimebaseInfo g_timebase;

// CLOCK_BOOTTIME already counts nanoseconds: one tick is one nanosecond.
int query_timebase(MachTimebaseInfo* info) {
  timespec res{};
  if (clock_getres(CLOCK_BOOTTIME, &res) != 0) return -1;
  info->numer = 1;
  info->denom = 1;
  return 0;
}

}  // namespace

Duration ticks_to_duration(std::uint64_t ticks, MachTimebaseInfo tb) {
  // Multiplying first keeps precision: 3 ticks at 125/3 give 375 / 3 = 125 ns, while dividing
  // first would lose the remainder. The wide type keeps the product from wrapping.
  unsigned __int128 product = static_cast<unsigned __int128>(ticks) * tb.numer;
  unsigned __int128 q = product / tb.denom;
  std::uint64_t ns = q > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                   : static_cast<std::uint64_t>(q);
  return Duration::from_nanos(ns);
}

MachTimebaseInfo timebase() {
  std::call_once(g_timebase_once, [] {
    MachTimebaseInfo info{};
    if (query_timebase(&info) != 0) base::fatal("mach_timebase_info failed");
    if (info.denom == 0) base::fatal("mach_timebase_info returned zero denominator");
    g_timebase = info;
  });
  return g_timebase;
}

}  // namespace mac_clock

Duration MacClock::monotonic_now() const {
  auto tb = mac_clock::timebase();
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  std::uint64_t ticks =
      static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
  return mac_clock::ticks_to_duration(ticks, tb);
}

namespace native_clock {

std::pair<std::int64_t, Duration> measurement_time() { return measurement_time(MacClock{}); }

std::pair<std::int64_t, Duration> measurement_time(const Clock& monotonic) {
  auto now = std::chrono::system_clock::now();
  // floor rounds towards the past even before 1970, where a plain cast would round towards zero:
  // -0.5 s becomes -1.
  auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return {static_cast<std::int64_t>(secs), monotonic.monotonic_now()};
}

}  // namespace native_clock

}  // namespace timer
