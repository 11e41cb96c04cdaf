#pragma once
// The timer's monotonic clock: boot-relative, counting through system sleep,
// in whole seconds plus nanoseconds with checked arithmetic (no floating point).
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace timer {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // always below 1'000'000'000

  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  static constexpr Duration from_secs(std::uint64_t s) { return Duration{s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return Duration{ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
  }
  static constexpr Duration zero() { return Duration{}; }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  // Whole seconds, the fraction dropped (what leaves the timer).
  constexpr std::uint64_t whole_secs() const { return secs; }

  // later - earlier, or nullopt when this is earlier than `earlier`.
  constexpr std::optional<Duration> checked_sub(Duration earlier) const {
    if (*this < earlier) return std::nullopt;
    std::uint64_t s = secs - earlier.secs;
    std::uint32_t n;
    if (nanos >= earlier.nanos) {
      n = nanos - earlier.nanos;
    } else {
      s -= 1;
      n = nanos + kNanosPerSec - earlier.nanos;
    }
    return Duration{s, n};
  }
  // Negative differences become zero.
  constexpr Duration saturating_sub(Duration earlier) const {
    auto d = checked_sub(earlier);
    return d ? *d : Duration{};
  }
  constexpr std::optional<Duration> checked_add(Duration other) const {
    std::uint64_t s = 0;
    if (__builtin_add_overflow(secs, other.secs, &s)) return std::nullopt;
    std::uint32_t n = nanos + other.nanos;
    if (n >= kNanosPerSec) {
      n -= kNanosPerSec;
      if (__builtin_add_overflow(s, std::uint64_t{1}, &s)) return std::nullopt;
    }
    return Duration{s, n};
  }
  // Sum; an overflow is fatal ("overflow when adding durations").
  Duration operator+(Duration other) const;

  // The largest representable duration.
  static constexpr Duration max() { return Duration{std::numeric_limits<std::uint64_t>::max(), kNanosPerSec - 1}; }
  // Sum that stops at max() instead of overflowing.
  constexpr Duration saturating_add(Duration other) const {
    auto d = checked_add(other);
    return d ? *d : max();
  }

  constexpr auto operator<=>(const Duration&) const = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Duration monotonic_now() const = 0;
};

namespace mac_clock {

// Tick conversion ratio: nanoseconds = ticks * numer / denom.
struct MachTimebaseInfo {
  std::uint32_t numer = 0;
  std::uint32_t denom = 0;
};

// 128-bit product, saturating at the largest 64-bit nanosecond count.
Duration ticks_to_duration(std::uint64_t ticks, MachTimebaseInfo timebase);

// The process-wide ratio, initialised once on the first reading of any thread.
MachTimebaseInfo timebase();

}  // namespace mac_clock

// CLOCK_BOOTTIME: monotonic and counting through suspend.
class MacClock final : public Clock {
 public:
  Duration monotonic_now() const override;
};

namespace native_clock {

// Wall-clock UTC seconds (fraction dropped), then the monotonic instant read
// immediately afterwards.
std::pair<std::int64_t, Duration> measurement_time();
// The same pair with the monotonic instant read from `monotonic`.
std::pair<std::int64_t, Duration> measurement_time(const Clock& monotonic);

}  // namespace native_clock

}  // namespace timer
