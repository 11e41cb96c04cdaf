#pragma once
// Usage measurement's part of the exit: the intake closes, the sender and the
// recorder share one deadline, and whatever has not stopped by then is
// abandoned. An abandoned thread is never destroyed joinable (its owner
// detaches it) and keeps alive, through its own shared references, what it
// still uses; the process ends without waiting for it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "measurement/runtime.hpp"
#include "measurement/sender.hpp"

namespace measurement::shutdown {

// OR-ed into the readiness word: ready (2) becomes 6, which no command accepts.
inline constexpr std::uint8_t kShuttingDown = 4;
inline constexpr std::chrono::milliseconds kMaxFlush{2000};

struct FlushTargets {
  std::atomic<std::uint8_t>* readiness = nullptr;
  std::shared_ptr<runtime::Gate> gate;
  std::shared_ptr<runtime::sender::Control> sender;  // none until activation started it
  std::shared_ptr<runtime::ThreadOwner> recorder;
};

// Marks shutting down, closes the gate, stops the sender and waits for the
// recorder, all within min(timeout, 2 s). Answers whether both ended in time
// (the exit does not depend on it).
bool flush_measurement(const FlushTargets& targets, std::chrono::milliseconds timeout);

// When the runtime is dropped: marks shutting down, closes the gate and stops
// the sender at once, waiting for nothing.
void stop_measurement_now(const FlushTargets& targets);

}  // namespace measurement::shutdown
