/*
 * Gives code under test three clocks that stand still until a test sets or advances them. They are
 * independent: moving the monotonic one changes neither the epoch seconds nor the local date. Each
 * can be moved from one thread while another reads it, through a mutex or an atomic.
 */
#pragma once
// Clocks that tests move by hand.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/timer/clock.hpp"
#include "store/clock.hpp"

namespace testing_support {

class ManualClock final : public timer::Clock {
 public:
  explicit ManualClock(timer::Duration start = timer::Duration::from_secs(1000)) : now_(start) {}
  timer::Duration monotonic_now() const override {
    std::lock_guard lock(m_);
    return now_;
  }
  // Takes any value, one earlier than the current reading included.
  void set(timer::Duration d) {
    std::lock_guard lock(m_);
    now_ = d;
  }
  // Reads and writes under one lock, so concurrent advances add up.
  void advance(timer::Duration d) {
    std::lock_guard lock(m_);
    now_ = now_ + d;
  }
  void advance_secs(std::uint64_t s) { advance(timer::Duration::from_secs(s)); }
  void advance_millis(std::uint64_t ms) { advance(timer::Duration::from_millis(ms)); }

 private:
  mutable std::mutex m_;
  timer::Duration now_;
};

class ManualEpochClock final : public store::EpochClock {
 public:
  explicit ManualEpochClock(std::int64_t secs = 1'700'000'000) : secs_(secs) {}
  std::int64_t now_epoch_secs() const override { return secs_.load(); }
  void set(std::int64_t s) { secs_.store(s); }

 private:
  std::atomic<std::int64_t> secs_;
};

class ManualLocalDayClock final : public store::LocalDayClock {
 public:
  // The date is plain text, returned as given without parsing.
  explicit ManualLocalDayClock(std::string date = "2026-01-15") : date_(std::move(date)) {}
  std::string current_local_date() const override {
    std::lock_guard lock(m_);
    return date_;
  }
  void set(std::string d) {
    std::lock_guard lock(m_);
    date_ = std::move(d);
  }

 private:
  mutable std::mutex m_;
  std::string date_;
};

}  // namespace testing_support
