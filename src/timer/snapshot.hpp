#pragma once
// What the timer publishes: the snapshot that every timer command answers and
// every "timer-snapshot" event carries, and the error of the timer commands.
// JSON member order is part of the contract; the output is compact.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/timer/clock.hpp"
#include "events/session_fields.hpp"
#include "timer/timer.hpp"
#include "timer/visit/visit_timer.hpp"

namespace timer::ipc {

using timer::to_text;

enum class RhythmMode : std::uint8_t { Fixed = 0, Open = 1 };
PELORINE_ENUM_TEXTS(RhythmMode, {Fixed, "fixed"}, {Open, "open"})

struct SessionOutcomeDto {
  EndReason reason = EndReason::Manual;
  std::uint64_t focused = 0;  // whole seconds credited
  bool completed = false;
  bool operator==(const SessionOutcomeDto&) const = default;
};

struct AwaitingDto {
  presence::visit::AwaitingReason reason = presence::visit::AwaitingReason::FocusElapsed;
  std::uint64_t since = 0;    // whole seconds since the prompt began
  std::uint64_t focused = 0;  // focused whole seconds of the part that led to it; 0 after a break
  bool operator==(const AwaitingDto&) const = default;
};

struct EndNoticeDto {
  std::uint64_t id = 0;
  presence::visit::NoticeKind kind = presence::visit::NoticeKind::Focus;
  bool audible = false;
  std::uint64_t age = 0;  // whole seconds since the natural end
  bool operator==(const EndNoticeDto&) const = default;
};

struct TimerSnapshotDto {
  TimerStateKind state = TimerStateKind::Idle;
  std::uint64_t planned = 0;
  std::uint64_t remaining = 0;
  std::uint64_t focused = 0;
  std::optional<SessionOutcomeDto> outcome;  // when state is ended (a break's too)
  presence::visit::VisitPhase visit = presence::visit::VisitPhase::Absent;
  std::uint64_t generation = 0;
  std::uint64_t focus_sequence = 0;
  std::uint64_t revision = 0;
  RhythmMode mode = RhythmMode::Fixed;
  std::uint64_t focus_planned = 1500;
  std::uint64_t break_planned = 300;
  std::optional<AwaitingDto> awaiting;
  std::optional<EndNoticeDto> end_notice;
  // Never written to JSON: why the visit ended, for the visit analytics.
  // user_stop for every operation except the lifecycle's visit end.
  events::ReasonCategory end_reason_category = events::ReasonCategory::UserStop;

  bool operator==(const TimerSnapshotDto&) const = default;
};

// Builds the published snapshot of the visit. The prompt's `since` and the end
// notice's `age` each take a fresh reading of `clock`.
TimerSnapshotDto make_snapshot(const presence::visit::VisitTimer& visit, const Clock& clock, std::uint64_t revision,
                               events::ReasonCategory reason);

// The 14 members in their fixed order; absent values are null.
void to_json(base::Json& j, const TimerSnapshotDto& s);
void to_json(base::Json& j, const SessionOutcomeDto& o);
void to_json(base::Json& j, const AwaitingDto& a);
void to_json(base::Json& j, const EndNoticeDto& n);
// The same text as to_line of the value above, written directly: the worker
// publishes a snapshot four times a second.
std::string to_json_text(const TimerSnapshotDto& s);

enum class TimerErrorCode : std::uint8_t {
  InvalidTransition,  // with action and state
  InvalidPlannedDuration,
  ClockMovedBackwards,
  StaleVisit,
  InvalidChoice,
  StateUnavailable,  // poisoned state, or action "start" when admission refused
  RestartPending,    // action "start"
  OperationInProgress,
};
PELORINE_ENUM_TEXTS(TimerErrorCode, {InvalidTransition, "invalid_transition"},
                    {InvalidPlannedDuration, "invalid_planned_duration"},
                    {ClockMovedBackwards, "clock_moved_backwards"}, {StaleVisit, "stale_visit"},
                    {InvalidChoice, "invalid_choice"}, {StateUnavailable, "state_unavailable"},
                    {RestartPending, "restart_pending"}, {OperationInProgress, "operation_in_progress"})

struct TimerCommandError {
  TimerErrorCode code = TimerErrorCode::StateUnavailable;
  std::optional<TimerAction> action;
  std::optional<TimerStateKind> state;

  static TimerCommandError from(const TimerError& e);
  static TimerCommandError state_unavailable() { return {TimerErrorCode::StateUnavailable, {}, {}}; }
  static TimerCommandError start_refused() { return {TimerErrorCode::StateUnavailable, TimerAction::Start, {}}; }
  static TimerCommandError restart_pending() { return {TimerErrorCode::RestartPending, TimerAction::Start, {}}; }
  static TimerCommandError operation_in_progress() { return {TimerErrorCode::OperationInProgress, {}, {}}; }

  std::string_view code_text() const { return to_text(code); }
  bool operator==(const TimerCommandError&) const = default;
};

// {"code": ...} followed by "action" and "state" only when present.
void to_json(base::Json& j, const TimerCommandError& e);

}  // namespace timer::ipc
