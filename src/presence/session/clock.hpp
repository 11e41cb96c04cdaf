#pragma once
// Presence's clock: retry times, back-offs and deadlines are durations since
// the driver was created, on a monotonic clock; the service's expiry times are
// compared with wall-clock milliseconds.
#include <chrono>
#include <cstdint>

#include "base/timer/clock.hpp"

namespace presence::session {

using timer::Duration;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time elapsed since the clock's start instant.
  virtual Duration now() const = 0;
  // Wall-clock milliseconds since 1970-01-01 UTC.
  virtual std::uint64_t unix_millis() const = 0;
};

}  // namespace presence::session

namespace presence::runtime {

// Milliseconds since 1970 of a wall-clock reading: 0 before 1970, the largest
// u64 when the count does not fit.
std::uint64_t unix_millis_of(std::chrono::system_clock::time_point t);

// The production clock: CLOCK_MONOTONIC from the instant it was made.
class RuntimeClock final : public session::Clock {
 public:
  RuntimeClock() : start_(std::chrono::steady_clock::now()) {}
  session::Duration now() const override;
  std::uint64_t unix_millis() const override { return unix_millis_of(std::chrono::system_clock::now()); }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace presence::runtime
