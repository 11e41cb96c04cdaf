/*
 * Both ways out set the shutdown bit and close the gate before touching the sender; the flush then
 * waits for sender and recorder in turn against one fixed deadline.
 */
#include "measurement/flush.hpp"

#include <algorithm>

bool measurement::shutdown::flush_measurement(const FlushTargets& targets, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::min(timeout, kMaxFlush);
  if (targets.readiness != nullptr) targets.readiness->fetch_or(kShuttingDown, std::memory_order_acq_rel);
  // From here on producers drop every input and the recorder drains and stops.
  if (targets.gate) targets.gate->closed.store(true, std::memory_order_release);
  bool ended = true;
  if (targets.sender) {
    // Floored at zero, since the deadline may already have passed.
    const auto remaining = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
    ended = targets.sender->shutdown(remaining).has_value();
  }
  // The wait stands left of && so the recorder is waited for even when the sender has not ended.
  if (targets.recorder) ended = targets.recorder->wait(deadline).has_value() && ended;
  return ended;
}

void measurement::shutdown::stop_measurement_now(const FlushTargets& targets) {
  if (targets.readiness != nullptr) targets.readiness->fetch_or(kShuttingDown, std::memory_order_acq_rel);
  if (targets.gate) targets.gate->closed.store(true, std::memory_order_release);
  if (targets.sender) targets.sender->stop_now();
}
