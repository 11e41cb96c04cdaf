#pragma once
// One part of a visit (a focus part or a break) on the monotonic clock:
// running time accumulates, paused time does not, the part ends by itself when
// its span has run or a pause has lasted 15 minutes, and every end is reported
// as an outcome. All arithmetic is exact on whole seconds plus nanoseconds.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/enum_text.hpp"
#include "base/result.hpp"
#include "base/timer/clock.hpp"

namespace timer {

// Running time after which an open-ended part ends by itself (3 hours).
inline constexpr Duration kOpenEndedSpan = Duration::from_secs(10'800);
// A pause this long ends the part.
inline constexpr Duration kPauseTimeout = Duration::from_secs(900);
// An open-ended part counts as completed from this much focused time on.
inline constexpr std::uint64_t kOpenCompletionSecs = 600;

// Declared order gives the numbers used in errors and snapshots.
enum class TimerStateKind : std::uint8_t { Idle = 0, Running = 1, Paused = 2, Ended = 3 };
PELORINE_ENUM_TEXTS(TimerStateKind, {Idle, "idle"}, {Running, "running"}, {Paused, "paused"}, {Ended, "ended"})
enum class EndReason : std::uint8_t { Manual = 0, Elapsed = 1, PauseTimeout = 2 };
PELORINE_ENUM_TEXTS(EndReason, {Manual, "manual"}, {Elapsed, "elapsed"}, {PauseTimeout, "pause_timeout"})
enum class TimerAction : std::uint8_t { Start = 0, Pause = 1, Resume = 2, End = 3 };
PELORINE_ENUM_TEXTS(TimerAction, {Start, "start"}, {Pause, "pause"}, {Resume, "resume"}, {End, "end"})

// The wire text of any of the timer's enumerations.
template <base::TextEnum E>
constexpr std::string_view to_text(E value) {
  return base::to_string(value);
}

struct SessionOutcome {
  Duration focused;  // running time credited to the part
  bool completed = false;
  EndReason reason = EndReason::Manual;

  bool operator==(const SessionOutcome&) const = default;
};

namespace state {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Running {
  Duration since;  // start of the current running stretch
  bool operator==(const Running&) const = default;
};
struct Paused {
  Duration since;
  bool operator==(const Paused&) const = default;
};
struct Ended {
  SessionOutcome outcome;
  bool operator==(const Ended&) const = default;
};
}  // namespace state

// Alternatives in the order of TimerStateKind.
using TimerState = std::variant<state::Idle, state::Running, state::Paused, state::Ended>;

inline TimerStateKind kind_of(const TimerState& s) { return static_cast<TimerStateKind>(s.index()); }

// The timer's view of itself, handed to the visit rhythm and carried by the
// focus-finished effect.
struct TimerSnapshot {
  Duration planned;    // zero for an open-ended part
  Duration remaining;  // span minus focused, never negative
  Duration focused;
  std::optional<SessionOutcome> outcome;  // set exactly when state is Ended
  bool open = false;
  TimerStateKind state = TimerStateKind::Idle;

  bool operator==(const TimerSnapshot&) const = default;
};

struct TimerError {
  enum class Kind : std::uint8_t {
    InvalidTransition,
    InvalidPlannedDuration,
    ClockMovedBackwards,
    StaleVisit,     // raised by the visit rhythm
    InvalidChoice,  // raised by the visit rhythm
  };
  Kind kind = Kind::InvalidTransition;
  // Meaningful for InvalidTransition only.
  TimerAction action = TimerAction::Start;
  TimerStateKind state = TimerStateKind::Idle;

  static TimerError invalid_transition(TimerAction a, TimerStateKind s) { return {Kind::InvalidTransition, a, s}; }
  static TimerError invalid_planned_duration() { return {Kind::InvalidPlannedDuration}; }
  static TimerError clock_moved_backwards() { return {Kind::ClockMovedBackwards}; }
  static TimerError stale_visit() { return {Kind::StaleVisit}; }
  static TimerError invalid_choice() { return {Kind::InvalidChoice}; }

  bool operator==(const TimerError& o) const {
    if (kind != o.kind) return false;
    return kind != Kind::InvalidTransition || (action == o.action && state == o.state);
  }
};

template <class T>
using TimerResult = base::Result<T, TimerError>;

// Whether a part that ran for `focused` counts as completed: open-ended parts
// from 600 whole seconds on, timed parts from 80 % of the planned length
// (compared exactly, in nanoseconds).
bool is_completed(Duration focused, Duration planned, bool open);

class Timer {
 public:
  // The clock must outlive the timer.
  explicit Timer(const Clock& clock) : clock_(&clock) {}

  // Starts a part at `now`: timed with the given length, or open-ended when
  // there is none. A zero length is InvalidPlannedDuration; a running or
  // paused part is InvalidTransition{start, ...}. Only the visit rhythm calls it.
  TimerResult<void> start(std::optional<Duration> length, Duration now);

  // Brings the timer up to `now`. Gives the outcome when this observation
  // ended the part; ClockMovedBackwards leaves everything unchanged.
  TimerResult<std::optional<SessionOutcome>> observe_at(Duration now);

  // Each reads the clock once and observes at that instant before acting.
  TimerResult<TimerSnapshot> pause();
  TimerResult<TimerSnapshot> resume();
  TimerResult<SessionOutcome> end();

  TimerSnapshot snapshot() const;

  const TimerState& state() const { return state_; }
  TimerStateKind state_kind() const { return kind_of(state_); }
  bool is_running_or_paused() const;
  Duration planned() const { return planned_; }
  Duration span() const { return span_; }
  Duration focused() const { return focused_; }
  bool open() const { return open_; }
  // The instant the span was reached; set only after an elapsed end.
  std::optional<Duration> natural_end() const { return natural_end_; }

 private:
  SessionOutcome finish(EndReason reason) const;

  const Clock* clock_;
  TimerState state_ = state::Idle{};
  Duration planned_;
  Duration span_;
  Duration focused_;
  std::optional<Duration> natural_end_;
  bool open_ = false;
};

}  // namespace timer
