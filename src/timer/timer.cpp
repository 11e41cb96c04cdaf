/*
 * Keeps one part's focused time and moves the part between idle, running, paused and ended. Time
 * is credited only in observe_at; pause, resume and end first check the state, then read the
 * clock, observe at that instant, and make their own change only if the observation did not
 * already end the part. snapshot reads the fields without the clock, so it shows the last
 * observation.
 */
#include "timer/timer.hpp"

namespace timer {

namespace {

unsigned __int128 total_nanos(Duration d) {
  return static_cast<unsigned __int128>(d.secs) * Duration::kNanosPerSec + d.nanos;
}

}  // namespace

}  // namespace timer

// Multiplying both sides keeps the 80 % test free of rounding: for 1500 seconds planned, 1200
// passes and one nanosecond less fails. The open case must come first, since its planned length is
// zero and would pass at once.
bool timer::is_completed(Duration focused, Duration planned, bool open) {
  if (open) return focused.whole_secs() >= kOpenCompletionSecs;
  // Both sides stay far below 2^128: 2^64 * 10^9 * 100 < 2^104.
  return total_nanos(focused) * 100 >= total_nanos(planned) * 80;
}

namespace timer {

bool Timer::is_running_or_paused() const {
  auto k = state_kind();
  return k == TimerStateKind::Running || k == TimerStateKind::Paused;
}

SessionOutcome Timer::finish(EndReason reason) const {
  return SessionOutcome{focused_, is_completed(focused_, planned_, open_), reason};
}

TimerResult<void> Timer::start(std::optional<Duration> length, Duration now) {
  // Both refusals come before the first write, so a rejected start leaves the present part intact.
  if (length && length->is_zero()) return base::err(TimerError::invalid_planned_duration());
  if (is_running_or_paused()) return base::err(TimerError::invalid_transition(TimerAction::Start, state_kind()));
  open_ = !length.has_value();
  planned_ = length.value_or(Duration::zero());
  span_ = length.value_or(kOpenEndedSpan);
  focused_ = Duration::zero();
  natural_end_.reset();
  state_ = state::Running{now};
  return {};
}

TimerResult<std::optional<SessionOutcome>> Timer::observe_at(Duration now) {
  using Out = std::optional<SessionOutcome>;
  if (auto* running = std::get_if<state::Running>(&state_)) {
    auto stretch = now.checked_sub(running->since);
    if (!stretch) return base::err(TimerError::clock_moved_backwards());
    Duration total = focused_ + *stretch;
    if (total < span_) {
      focused_ = total;
      // Must move together with focused_, or the next observation would credit this stretch again.
      running->since = now;
      return Out{};
    }
    // The span was reached during this stretch: credit exactly the span, never
    // the time slept past it.
    natural_end_ = running->since + span_.saturating_sub(focused_);
    // Must follow the natural_end_ assignment, which needs the old value: with span 1500, focused
    // 1490 and since 2000, an observation at 2030 sets the natural end to 2010 and focused to
    // 1500.
    focused_ = span_;
    SessionOutcome outcome = finish(EndReason::Elapsed);
    state_ = state::Ended{outcome};
    return Out{outcome};
  }
  if (auto* paused = std::get_if<state::Paused>(&state_)) {
    auto paused_for = now.checked_sub(paused->since);
    if (!paused_for) return base::err(TimerError::clock_moved_backwards());
    // since stays put while paused, so repeated observations measure the whole pause.
    if (*paused_for >= kPauseTimeout) {
      SessionOutcome outcome = finish(EndReason::PauseTimeout);
      state_ = state::Ended{outcome};
      return Out{outcome};
    }
    return Out{};
  }
  return Out{};  // Idle or Ended: nothing changes
}

TimerResult<TimerSnapshot> Timer::pause() {
  if (state_kind() != TimerStateKind::Running) {
    return base::err(TimerError::invalid_transition(TimerAction::Pause, state_kind()));
  }
  Duration now = clock_->monotonic_now();
  auto observed = observe_at(now);
  if (!observed) return base::err(observed.error());
  if (!observed->has_value()) state_ = state::Paused{now};
  return snapshot();
}

TimerResult<TimerSnapshot> Timer::resume() {
  if (state_kind() != TimerStateKind::Paused) {
    return base::err(TimerError::invalid_transition(TimerAction::Resume, state_kind()));
  }
  Duration now = clock_->monotonic_now();
  auto observed = observe_at(now);
  if (!observed) return base::err(observed.error());
  // A pause that has lasted 900 seconds ends the part instead of resuming it, and the caller gets
  // the ended snapshot as a success.
  if (!observed->has_value()) state_ = state::Running{now};
  return snapshot();
}

TimerResult<SessionOutcome> Timer::end() {
  if (!is_running_or_paused()) return base::err(TimerError::invalid_transition(TimerAction::End, state_kind()));
  Duration now = clock_->monotonic_now();
  auto observed = observe_at(now);
  if (!observed) return base::err(observed.error());
  // The part ended by itself at this observation, so its reason is elapsed or pause_timeout, not
  // manual.
  if (observed->has_value()) return **observed;
  SessionOutcome outcome = finish(EndReason::Manual);
  state_ = state::Ended{outcome};
  return outcome;
}

TimerSnapshot Timer::snapshot() const {
  TimerSnapshot s;
  s.planned = planned_;
  s.remaining = span_.saturating_sub(focused_);
  s.focused = focused_;
  if (auto* ended = std::get_if<state::Ended>(&state_)) s.outcome = ended->outcome;
  s.open = open_;
  s.state = state_kind();
  return s;
}

}  // namespace timer
