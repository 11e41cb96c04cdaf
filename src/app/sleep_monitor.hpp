#pragma once
// The system's will-sleep and did-wake notifications from logind
// (PrepareForSleep on org.freedesktop.login1.Manager). While awake we hold a
// "delay" sleep inhibitor so that the will-sleep work finishes before the
// machine suspends; it is released once that work has returned.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace lifecycle {

struct SleepHooks {
  // Both run on the monitor's own thread; will_sleep should return once the
  // work that must happen before suspend is done.
  std::function<void()> will_sleep;
  std::function<void()> did_wake;
  // A one-line description of a connection problem (no bus, bus gone).
  std::function<void(const std::string&)> on_status;
};

class SleepMonitor {
 public:
  // Watches the system bus, or the bus at `bus_address` when one is given.
  // Never fails: without a bus there are simply no notifications.
  static std::unique_ptr<SleepMonitor> start(SleepHooks hooks, std::string bus_address = {});
  ~SleepMonitor();
  SleepMonitor(const SleepMonitor&) = delete;
  SleepMonitor& operator=(const SleepMonitor&) = delete;

  // True once subscribed to the signal (for tests and diagnostics).
  bool wait_subscribed(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  explicit SleepMonitor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lifecycle
