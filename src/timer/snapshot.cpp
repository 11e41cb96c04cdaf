#include "timer/snapshot.hpp"

namespace timer::ipc {

TimerCommandError TimerCommandError::from(const TimerError& e) {
  switch (e.kind) {
    case TimerError::Kind::InvalidTransition: return {TimerErrorCode::InvalidTransition, e.action, e.state};
    case TimerError::Kind::InvalidPlannedDuration: return {TimerErrorCode::InvalidPlannedDuration, {}, {}};
    case TimerError::Kind::ClockMovedBackwards: return {TimerErrorCode::ClockMovedBackwards, {}, {}};
    case TimerError::Kind::StaleVisit: return {TimerErrorCode::StaleVisit, {}, {}};
    case TimerError::Kind::InvalidChoice: return {TimerErrorCode::InvalidChoice, {}, {}};
  }
  return state_unavailable();
}

TimerSnapshotDto make_snapshot(const presence::visit::VisitTimer& visit, const Clock& clock, std::uint64_t revision,
                               events::ReasonCategory reason) {
  const TimerSnapshot t = visit.timer().snapshot();
  const auto& rhythm = visit.rhythm();
  TimerSnapshotDto s;
  s.state = t.state;
  s.planned = t.planned.whole_secs();
  s.remaining = t.remaining.whole_secs();
  s.focused = t.focused.whole_secs();
  if (t.outcome) s.outcome = SessionOutcomeDto{t.outcome->reason, t.outcome->focused.whole_secs(), t.outcome->completed};
  s.visit = visit.phase();
  s.generation = visit.generation();
  s.focus_sequence = visit.focus_sequence();
  s.revision = revision;
  s.mode = rhythm.focus ? RhythmMode::Fixed : RhythmMode::Open;
  s.focus_planned = rhythm.focus.value_or(Duration::zero()).whole_secs();
  s.break_planned = rhythm.break_length.whole_secs();
  if (auto since = visit.awaiting_since()) {
    s.awaiting = AwaitingDto{visit.awaiting_reason(), clock.monotonic_now().saturating_sub(*since).whole_secs(),
                             visit.awaiting_focused().whole_secs()};
  }
  if (const auto& notice = visit.end_notice()) {
    s.end_notice = EndNoticeDto{notice->id, notice->kind, notice->audible,
                                clock.monotonic_now().saturating_sub(notice->instant).whole_secs()};
  }
  s.end_reason_category = reason;
  return s;
}

void to_json(shell::Json& j, const SessionOutcomeDto& o) {
  j = shell::Json::object();
  j["reason"] = to_text(o.reason);
  j["focused"] = o.focused;
  j["completed"] = o.completed;
}

void to_json(shell::Json& j, const AwaitingDto& a) {
  j = shell::Json::object();
  j["reason"] = presence::visit::to_text(a.reason);
  j["since"] = a.since;
  j["focused"] = a.focused;
}

void to_json(shell::Json& j, const EndNoticeDto& n) {
  j = shell::Json::object();
  j["id"] = n.id;
  j["kind"] = presence::visit::to_text(n.kind);
  j["audible"] = n.audible;
  j["age"] = n.age;
}

namespace {

template <class T>
shell::Json or_null(const std::optional<T>& v) {
  return v ? shell::Json(*v) : shell::Json(nullptr);
}

}  // namespace

void to_json(shell::Json& j, const TimerSnapshotDto& s) {
  j = shell::Json::object();
  j["state"] = to_text(s.state);
  j["planned"] = s.planned;
  j["remaining"] = s.remaining;
  j["focused"] = s.focused;
  j["outcome"] = or_null(s.outcome);
  j["visit"] = presence::visit::to_text(s.visit);
  j["generation"] = s.generation;
  j["focus_sequence"] = s.focus_sequence;
  j["revision"] = s.revision;
  j["mode"] = to_text(s.mode);
  j["focus_planned"] = s.focus_planned;
  j["break_planned"] = s.break_planned;
  j["awaiting"] = or_null(s.awaiting);
  j["end_notice"] = or_null(s.end_notice);
}

void to_json(shell::Json& j, const TimerCommandError& e) {
  j = shell::Json::object();
  j["code"] = to_text(e.code);
  if (e.action) j["action"] = to_text(*e.action);
  if (e.state) j["state"] = to_text(*e.state);
}

}  // namespace timer::ipc
