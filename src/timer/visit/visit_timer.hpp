#pragma once
// The rhythm of one visit: focus parts and breaks on the one Timer, the
// awaiting-choice prompt after a part ends, the visit's end, the counters that
// tell visits and focus parts apart, and the effects of every operation.
// Not synchronised: the timer's command state is its only driver.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timer/clock.hpp"
#include "events/session_fields.hpp"
#include "timer/timer.hpp"
#include "timer/visit/effect.hpp"

namespace presence::visit {

// How long an unanswered prompt stays open before the visit ends.
inline constexpr timer::Duration kAwaitingTimeout = timer::Duration::from_secs(900);
// A natural end noticed later than this after it happened is silent.
inline constexpr timer::Duration kAudibleNoticeWindow = timer::Duration::from_secs(60);

enum class VisitPhase : std::uint8_t { Absent = 0, Focusing = 1, Resting = 2, AwaitingChoice = 3 };
PELORINE_ENUM_TEXTS(VisitPhase, {Absent, "absent"}, {Focusing, "focusing"}, {Resting, "resting"},
                    {AwaitingChoice, "awaiting_choice"})
enum class AwaitingReason : std::uint8_t { FocusElapsed = 0, FocusSplit = 1, BreakElapsed = 2 };
PELORINE_ENUM_TEXTS(AwaitingReason, {FocusElapsed, "focus_elapsed"}, {FocusSplit, "focus_split"},
                    {BreakElapsed, "break_elapsed"})
enum class NoticeKind : std::uint8_t { Focus = 0, Break = 1 };
PELORINE_ENUM_TEXTS(NoticeKind, {Focus, "focus"}, {Break, "break"})

using timer::to_text;

struct RhythmSpec {
  std::optional<timer::Duration> focus;  // none: open-ended focus parts
  timer::Duration break_length;

  static RhythmSpec initial() { return {timer::Duration::from_secs(1500), timer::Duration::from_secs(300)}; }
  bool operator==(const RhythmSpec&) const = default;
};

struct EndNotice {
  timer::Duration instant;  // the natural end
  std::uint64_t id = 0;
  NoticeKind kind = NoticeKind::Focus;
  bool audible = false;
  bool operator==(const EndNotice&) const = default;
};

class VisitTimer {
 public:
  // The clock must outlive the visit timer.
  explicit VisitTimer(const timer::Clock& clock) : clock_(&clock), timer_(clock) {}

  // Each operation leaves its effects in the list; errors leave the phase,
  // counters and rhythm as they were (the poll that precedes most operations
  // may already have applied automatic transitions).

  // Starts a focus part: a new visit with `spec` when no generation is given,
  // or the next part of the current visit (with its saved rhythm) when it is.
  timer::TimerResult<void> start_rhythm(const RhythmSpec& spec, std::optional<std::uint64_t> generation);
  // Starts a break from the prompt.
  timer::TimerResult<void> start_break(std::uint64_t generation);
  // Ends the running or paused focus part now and opens the prompt.
  timer::TimerResult<void> split(std::uint64_t generation);
  // Ends the visit (no poll first). Without a visit it succeeds and changes nothing.
  timer::TimerResult<void> end(std::optional<std::uint64_t> generation);
  // Observes the timer and applies the automatic transitions.
  timer::TimerResult<void> poll();
  // Pauses the current part, then polls; RestBegun when it is now paused.
  timer::TimerResult<void> pause(std::optional<std::uint64_t> generation);
  // Resumes the current part, then polls; FocusResumed when a focus part runs again.
  timer::TimerResult<void> resume(std::optional<std::uint64_t> generation);

  // Set before each start; consumed by a focus start.
  void set_pending_entry_surface(std::optional<events::EntrySurface> surface) { pending_entry_surface_ = surface; }

  // Moves the pending effects out, leaving the list empty.
  std::vector<VisitEffect> take_effects() { return std::exchange(effects_, {}); }
  const std::vector<VisitEffect>& pending_effects() const { return effects_; }

  const timer::Timer& timer() const { return timer_; }
  const RhythmSpec& rhythm() const { return rhythm_; }
  VisitPhase phase() const { return phase_; }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t focus_sequence() const { return focus_sequence_; }
  std::uint64_t notice_counter() const { return notice_counter_; }
  std::optional<timer::Duration> awaiting_deadline() const { return awaiting_deadline_; }
  std::optional<timer::Duration> awaiting_since() const { return awaiting_since_; }
  timer::Duration awaiting_focused() const { return awaiting_focused_; }
  AwaitingReason awaiting_reason() const { return awaiting_reason_; }
  const std::optional<EndNotice>& end_notice() const { return end_notice_; }

 private:
  // poll, answering the instant it observed at.
  timer::TimerResult<timer::Duration> poll_now();
  timer::TimerResult<void> check_generation(std::uint64_t generation) const;
  timer::TimerResult<void> check_generation_if_given(std::optional<std::uint64_t> generation) const;
  void report_focus_finished();
  void natural_end(NoticeKind kind, timer::Duration focused, timer::Duration now);
  void end_visit();
  void clear_prompt();

  const timer::Clock* clock_;
  timer::Timer timer_;
  std::vector<VisitEffect> effects_;
  RhythmSpec rhythm_ = RhythmSpec::initial();
  std::optional<timer::Duration> awaiting_deadline_;
  std::optional<timer::Duration> awaiting_since_;
  timer::Duration awaiting_focused_;
  AwaitingReason awaiting_reason_ = AwaitingReason::FocusElapsed;
  std::optional<EndNotice> end_notice_;
  std::uint64_t generation_ = 0;
  std::uint64_t notice_counter_ = 0;
  std::uint64_t focus_sequence_ = 0;
  bool outcome_emitted_ = false;
  VisitPhase phase_ = VisitPhase::Absent;
  std::optional<events::EntrySurface> pending_entry_surface_;
};

}  // namespace presence::visit
