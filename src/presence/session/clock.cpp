/*
 * Turns wall-clock and steady-clock readings into the unsigned values the session code works with.
 * Both conversions clamp negative readings to zero, because a cast would wrap them to huge
 * numbers.
 */
#include "presence/session/clock.hpp"

#include <limits>

std::uint64_t presence::runtime::unix_millis_of(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  if (since < nanoseconds::zero()) return 0;
  // Whole seconds and the remainder are converted apart, dropping what is below a millisecond:
  // 1.234567 s gives 1 and 234, so 1234.
  const auto secs = static_cast<std::uint64_t>(duration_cast<seconds>(since).count());
  const auto sub_ms =
      static_cast<std::uint64_t>(duration_cast<milliseconds>(since - duration_cast<seconds>(since)).count());
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(secs, std::uint64_t{1000}, &ms) || __builtin_add_overflow(ms, sub_ms, &ms)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return ms;
}

namespace presence::runtime {

session::Duration RuntimeClock::now() const {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return ns <= 0 ? session::Duration{} : session::Duration::from_nanos(static_cast<std::uint64_t>(ns));
}

}  // namespace presence::runtime
