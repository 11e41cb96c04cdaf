/*
 * Turns the visit and its timer into one flat record of whole seconds and writes that record, or a
 * command error, as JSON. make_snapshot reads the state as it stands and does not advance the
 * timer, so the part's figures are as fresh as its last observation. The record has two writers,
 * to_json building a value and to_json_text appending straight to a string; a member added,
 * renamed or moved in one must change in the other too.
 */
#include "timer/snapshot.hpp"

#include <charconv>

namespace timer::ipc {

// Action and state are copied for an invalid transition alone: in the other kinds TimerError still
// holds its defaults, start and idle, which would read as real details in the JSON.
TimerCommandError TimerCommandError::from(const TimerError& e) {
  switch (e.kind) {
    case TimerError::Kind::InvalidTransition:
      return {TimerErrorCode::InvalidTransition, e.action, e.state};
    case TimerError::Kind::InvalidPlannedDuration:
      return {TimerErrorCode::InvalidPlannedDuration, {}, {}};
    case TimerError::Kind::ClockMovedBackwards:
      return {TimerErrorCode::ClockMovedBackwards, {}, {}};
    case TimerError::Kind::StaleVisit:
      return {TimerErrorCode::StaleVisit, {}, {}};
    case TimerError::Kind::InvalidChoice:
      return {TimerErrorCode::InvalidChoice, {}, {}};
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
  // Each figure loses its fraction separately, so half a second into a 1500 second part focused is
  // 0 and remaining is 1499.
  s.remaining = t.remaining.whole_secs();
  s.focused = t.focused.whole_secs();
  if (t.outcome)
    s.outcome = SessionOutcomeDto{t.outcome->reason, t.outcome->focused.whole_secs(), t.outcome->completed};
  s.visit = visit.phase();
  s.generation = visit.generation();
  s.focus_sequence = visit.focus_sequence();
  s.revision = revision;
  // A rhythm without a focus length is the open mode, and its focus_planned is then 0. These
  // fields describe the rhythm, while planned above belongs to the part the timer holds, which may
  // be a break.
  s.mode = rhythm.focus ? RhythmMode::Fixed : RhythmMode::Open;
  s.focus_planned = rhythm.focus.value_or(Duration::zero()).whole_secs();
  s.break_planned = rhythm.break_length.whole_secs();
  // The saturating subtraction gives 0 instead of wrapping should the clock read earlier than the
  // stored instant.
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

void to_json(base::Json& j, const SessionOutcomeDto& o) {
  j = base::Json::object();
  j["reason"] = to_text(o.reason);
  j["focused"] = o.focused;
  j["completed"] = o.completed;
}

void to_json(base::Json& j, const AwaitingDto& a) {
  j = base::Json::object();
  j["reason"] = presence::visit::to_text(a.reason);
  j["since"] = a.since;
  j["focused"] = a.focused;
}

void to_json(base::Json& j, const EndNoticeDto& n) {
  j = base::Json::object();
  j["id"] = n.id;
  j["kind"] = presence::visit::to_text(n.kind);
  j["audible"] = n.audible;
  j["age"] = n.age;
}

namespace {

// Keeps the key in the object, with null for an absent value. Both arms are spelled as Json to
// give the conditional one type.
template <class T>
base::Json or_null(const std::optional<T>& v) {
  return v ? base::Json(*v) : base::Json(nullptr);
}

}  // namespace

void to_json(base::Json& j, const TimerSnapshotDto& s) {
  j = base::Json::object();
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

namespace {

// The writer's pieces. Texts are the enumerations' fixed wire names (plain
// identifiers), so they need no escaping.
struct Writer {
  std::string out;
  void raw(std::string_view s) { out.append(s); }
  // The largest 64-bit value has 20 digits, so the buffer always suffices and the conversion's
  // error code needs no check. to_chars writes no terminator, hence the append by range.
  void number(std::uint64_t v) {
    char buf[20];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
  }
  void text(std::string_view s) {
    out += '"';
    out.append(s);
    out += '"';
  }
  void boolean(bool b) { out.append(b ? "true" : "false"); }
};

}  // namespace

std::string to_json_text(const TimerSnapshotDto& s) {
  Writer w;
  w.out.reserve(320);
  // Top-level keys after this one carry their own leading comma, which works because each is
  // written even when its value is null.
  w.raw(R"({"state":)");
  w.text(to_text(s.state));
  w.raw(R"(,"planned":)");
  w.number(s.planned);
  w.raw(R"(,"remaining":)");
  w.number(s.remaining);
  w.raw(R"(,"focused":)");
  w.number(s.focused);
  w.raw(R"(,"outcome":)");
  if (s.outcome) {
    w.raw(R"({"reason":)");
    w.text(to_text(s.outcome->reason));
    w.raw(R"(,"focused":)");
    w.number(s.outcome->focused);
    w.raw(R"(,"completed":)");
    w.boolean(s.outcome->completed);
    w.raw("}");
  } else {
    w.raw("null");
  }
  w.raw(R"(,"visit":)");
  w.text(presence::visit::to_text(s.visit));
  w.raw(R"(,"generation":)");
  w.number(s.generation);
  w.raw(R"(,"focus_sequence":)");
  w.number(s.focus_sequence);
  w.raw(R"(,"revision":)");
  w.number(s.revision);
  w.raw(R"(,"mode":)");
  w.text(to_text(s.mode));
  w.raw(R"(,"focus_planned":)");
  w.number(s.focus_planned);
  w.raw(R"(,"break_planned":)");
  w.number(s.break_planned);
  w.raw(R"(,"awaiting":)");
  if (s.awaiting) {
    w.raw(R"({"reason":)");
    w.text(presence::visit::to_text(s.awaiting->reason));
    w.raw(R"(,"since":)");
    w.number(s.awaiting->since);
    w.raw(R"(,"focused":)");
    w.number(s.awaiting->focused);
    w.raw("}");
  } else {
    w.raw("null");
  }
  w.raw(R"(,"end_notice":)");
  if (s.end_notice) {
    w.raw(R"({"id":)");
    w.number(s.end_notice->id);
    w.raw(R"(,"kind":)");
    w.text(presence::visit::to_text(s.end_notice->kind));
    w.raw(R"(,"audible":)");
    w.boolean(s.end_notice->audible);
    w.raw(R"(,"age":)");
    w.number(s.end_notice->age);
    w.raw("}");
  } else {
    w.raw("null");
  }
  w.raw("}");
  // A member of a local object is not moved on return by itself; without std::move the text would
  // be copied.
  return std::move(w.out);
}

void to_json(base::Json& j, const TimerCommandError& e) {
  j = base::Json::object();
  j["code"] = to_text(e.code);
  // Tested separately because a refused start carries an action without a state.
  if (e.action) j["action"] = to_text(*e.action);
  if (e.state) j["state"] = to_text(*e.state);
}

}  // namespace timer::ipc
