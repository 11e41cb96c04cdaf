/*
 * Holds a monotonic reading and a Unix time in milliseconds that change only when a test moves
 * them. The two are independent: advance() leaves the Unix time alone, so a test can move either
 * without the other.
 */
#pragma once
// Presence's clock moved by hand.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "presence/session/clock.hpp"

namespace testing_support {

class ManualRuntimeClock final : public presence::session::Clock {
 public:
  presence::session::Duration now() const override {
    std::lock_guard lock(m_);
    return now_;
  }
  std::uint64_t unix_millis() const override { return millis_.load(); }

  void set(presence::session::Duration d) {
    std::lock_guard lock(m_);
    now_ = d;
  }
  // The sum is made under the lock, so no concurrent move is lost.
  void advance(presence::session::Duration d) {
    std::lock_guard lock(m_);
    now_ = now_ + d;
  }
  void advance_secs(std::uint64_t s) { advance(presence::session::Duration::from_secs(s)); }
  void advance_nanos(std::uint64_t ns) { advance(presence::session::Duration::from_nanos(ns)); }
  void set_unix_millis(std::uint64_t ms) { millis_.store(ms); }

 private:
  mutable std::mutex m_;
  presence::session::Duration now_;
  // Atomic, so it needs no lock.
  std::atomic<std::uint64_t> millis_{1'700'000'000'000};
};

}  // namespace testing_support
