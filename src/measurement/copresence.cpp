/*
 * Gives one focus a single verdict on whether others were drawn in its opening window. Accepted
 * receipts go through observe, which decides the early case itself and hands late ones to poll;
 * poll decides the rest from coverage. Both move last_observation forward, and decided lets only
 * one verdict out.
 */
#include "measurement/copresence.hpp"

namespace measurement::copresence {
namespace {

// At least 30 whole seconds since start (t not earlier than start).
bool window_passed(timer::Duration start, timer::Duration t) {
  auto since = t.checked_sub(start);
  return since && since->whole_secs() >= kWindow.whole_secs();
}

}  // namespace

std::optional<Diagnosis> Copresence::poll(timer::Duration t, Coverage c) {
  // Time running backwards gives no verdict now but leaves uncertain set, so a later poll that
  // decides says Unknown.
  if (t < last_observation) {
    uncertain = true;
    return std::nullopt;
  }
  last_observation = t;
  const bool passed = window_passed(start, t);
  if (c.state == 2 && passed) uncertain = true;
  if (t < start || disabled || decided || !passed) return std::nullopt;
  decided = true;
  if (c.state == 2 || uncertain) {
    uncertain = true;
    return Diagnosis::Unknown;
  }
  if (c.state == 1) return Diagnosis::Hidden;
  return c.attempt_failed == 0 ? Diagnosis::NotReached : Diagnosis::ConnectionFailed;
}

std::optional<Diagnosis> Copresence::observe(timer::Duration t, const ApplicationView& a, const PageView& b) {
  if (a.focus != focus || b.focus != focus) return std::nullopt;
  if (t < last_observation) {
    uncertain = true;
    return std::nullopt;
  }
  last_observation = t;
  const bool others_drawn = a.display_epoch == b.display_epoch && a.pair_shown && a.others_present &&
                            a.always_set == 1 && !a.timer_paused && a.display_mode != 2 && b.drawn && b.not_hidden &&
                            !b.paused;
  if (!others_drawn) return std::nullopt;
  // Set before the decided check, so a late sighting still counts.
  seen = true;
  if (decided || disabled) return std::nullopt;
  auto since = t.checked_sub(start);
  // Exactly 30 s is still within; 30.4 s goes to poll, whose whole-second test (30 >= 30) passes.
  if (!since || *since <= kWindow) {
    decided = true;
    return Diagnosis::Within30s;
  }
  return poll(t, Coverage{2, 0});
}

}  // namespace measurement::copresence
