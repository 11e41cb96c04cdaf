/*
 * Runs a visit as a cycle of focus parts, prompts and breaks by pairing the state of one Timer
 * with a phase of its own. poll_now is the centre: it lets the Timer observe the clock, reports a
 * finished focus part, and turns an ended part or an expired prompt into the next phase. Starting
 * a part and splitting poll first, pause and resume poll afterwards, and end does not poll. What
 * happened is appended to one effects list, in order, until the owner takes it.
 */
#include "timer/visit/visit_timer.hpp"

namespace presence::visit {

using timer::Duration;
using timer::TimerError;
using timer::TimerResult;
using timer::TimerStateKind;

}  // namespace presence::visit

std::string_view presence::visit::effect_name(const VisitEffect& e) {
  // Indexed by the variant's index, so the names must keep the order of VisitEffect's
  // alternatives.
  static constexpr std::string_view kNames[] = {"PresenceStart", "SessionBegun", "FocusFinished",
                                                "FocusResumed",  "RestBegun",    "VisitEnded"};
  return kNames[e.index()];
}

namespace presence::visit {

TimerResult<void> VisitTimer::check_generation(std::uint64_t generation) const {
  // The phase is checked too because generation_ keeps its number after a visit ends; a matching
  // number alone would let a caller act on a finished visit.
  if (generation != generation_ || phase_ == VisitPhase::Absent) return base::err(TimerError::stale_visit());
  return {};
}

TimerResult<void> VisitTimer::check_generation_if_given(std::optional<std::uint64_t> generation) const {
  if (generation) return check_generation(*generation);
  return {};
}

void VisitTimer::report_focus_finished() {
  // Callers must run this before they move the phase away from Focusing, or the finished part goes
  // unreported. The flag limits it to one report per part until start_rhythm clears it.
  if (phase_ == VisitPhase::Focusing && !outcome_emitted_ && timer_.state_kind() == TimerStateKind::Ended) {
    outcome_emitted_ = true;
    effects_.emplace_back(effect::FocusFinished{timer_.snapshot()});
  }
}

void VisitTimer::clear_prompt() {
  awaiting_deadline_.reset();
  awaiting_since_.reset();
  end_notice_.reset();
}

void VisitTimer::end_visit() {
  phase_ = VisitPhase::Absent;
  clear_prompt();
  effects_.emplace_back(effect::VisitEnded{});
}

void VisitTimer::natural_end(NoticeKind kind, Duration focused, Duration now) {
  // Counts from the instant the part ran out, not from when it was noticed. A part that ended at
  // 2500 s and is noticed at 2530 s gets a deadline of 3400 s and an audible notice; noticed at
  // 2560 s it is silent, as 60 is not below 60.
  Duration base = timer_.natural_end().value_or(now);
  phase_ = VisitPhase::AwaitingChoice;
  awaiting_deadline_ = base + kAwaitingTimeout;
  awaiting_since_ = base;
  awaiting_focused_ = focused;
  awaiting_reason_ = kind == NoticeKind::Focus ? AwaitingReason::FocusElapsed : AwaitingReason::BreakElapsed;
  notice_counter_ += 1;
  end_notice_ = EndNotice{base, notice_counter_, kind, now.saturating_sub(base) < kAudibleNoticeWindow};
}

TimerResult<Duration> VisitTimer::poll_now() {
  Duration now = clock_->monotonic_now();
  auto observed = timer_.observe_at(now);
  if (!observed) return base::err(observed.error());

  report_focus_finished();

  // The Timer stays Ended throughout the prompt, so the phase tests below are what keep this
  // transition from repeating at each poll. An end other than Elapsed, such as a pause timeout,
  // closes the visit without a prompt.
  if (auto* ended = std::get_if<timer::state::Ended>(&timer_.state())) {
    bool elapsed = ended->outcome.reason == timer::EndReason::Elapsed;
    if (phase_ == VisitPhase::Focusing) {
      if (elapsed) {
        natural_end(NoticeKind::Focus, timer_.focused(), now);
        effects_.emplace_back(effect::RestBegun{});
      } else {
        end_visit();
      }
    } else if (phase_ == VisitPhase::Resting) {
      if (elapsed) {
        natural_end(NoticeKind::Break, Duration::zero(), now);
      } else {
        end_visit();
      }
    }
  }

  // Comes after the transition so that a prompt opened just now can expire in the same poll: a
  // focus part that ended at 2500 s and is first seen at 3500 s yields FocusFinished, RestBegun
  // and VisitEnded together.
  if (awaiting_deadline_ && now >= *awaiting_deadline_ && phase_ != VisitPhase::Absent) end_visit();
  return now;
}

TimerResult<void> VisitTimer::poll() {
  auto now = poll_now();
  if (!now) return base::err(now.error());
  return {};
}

TimerResult<void> VisitTimer::start_rhythm(const RhythmSpec& spec, std::optional<std::uint64_t> generation) {
  auto now = poll_now();
  if (!now) return base::err(now.error());

  // Checked after the poll, which may just have ended the visit; a late request to continue then
  // gets stale_visit.
  if (generation) {
    if (auto ok = check_generation(*generation); !ok) return ok;
  } else if (phase_ != VisitPhase::Absent) {
    return base::err(TimerError::invalid_choice());
  }

  const RhythmSpec use = generation ? rhythm_ : spec;
  // The Timer refuses to start over a running or paused part, so a focus part cannot cut a break
  // short. Starting before any field changes keeps a refusal free of side effects.
  if (auto started = timer_.start(use.focus, *now); !started) return started;

  if (phase_ == VisitPhase::Absent) generation_ += 1;
  rhythm_ = use;
  clear_prompt();
  // Taken before the increment, so zero means that this object has not started a focus part yet.
  const std::uint64_t sequence_before = focus_sequence_;
  focus_sequence_ += 1;
  outcome_emitted_ = false;
  phase_ = VisitPhase::Focusing;

  events::EntrySurface surface = pending_entry_surface_.value_or(
      sequence_before != 0 ? events::EntrySurface::BreakContinue : events::EntrySurface::WaitingCard);
  pending_entry_surface_.reset();

  effects_.emplace_back(
      effect::SessionBegun{use.focus.value_or(Duration::zero()), surface, events::StartTrigger::Manual});
  effects_.emplace_back(effect::PresenceStart{});
  return {};
}

TimerResult<void> VisitTimer::start_break(std::uint64_t generation) {
  auto now = poll_now();
  if (!now) return base::err(now.error());
  if (auto ok = check_generation(generation); !ok) return ok;
  // A break can follow either kind of prompt, including the one after another break.
  if (phase_ != VisitPhase::AwaitingChoice) return base::err(TimerError::invalid_choice());
  if (auto started = timer_.start(rhythm_.break_length, *now); !started) return started;
  phase_ = VisitPhase::Resting;
  clear_prompt();
  return {};
}

TimerResult<void> VisitTimer::split(std::uint64_t generation) {
  if (auto ok = check_generation(generation); !ok) return ok;
  if (auto polled = poll_now(); !polled) return base::err(polled.error());
  // The poll may have ended the part or the visit by itself; there is nothing left to split then,
  // and the answer is invalid_choice.
  if (phase_ != VisitPhase::Focusing || !timer_.is_running_or_paused()) {
    return base::err(TimerError::invalid_choice());
  }
  auto ended = timer_.end();
  if (!ended) return base::err(ended.error());
  report_focus_finished();

  Duration now = clock_->monotonic_now();
  phase_ = VisitPhase::AwaitingChoice;
  // The user is present at a split, so the time limit runs from now and not from a natural end.
  awaiting_deadline_ = now + kAwaitingTimeout;
  awaiting_since_ = now;
  awaiting_focused_ = ended->focused;
  awaiting_reason_ = AwaitingReason::FocusSplit;
  end_notice_.reset();  // a split never chimes
  effects_.emplace_back(effect::RestBegun{});
  return {};
}

TimerResult<void> VisitTimer::end(std::optional<std::uint64_t> generation) {
  if (auto ok = check_generation_if_given(generation); !ok) return ok;
  // The Timer's own end may find that the part had already elapsed; the FocusFinished reported
  // below then carries that reason.
  if (timer_.is_running_or_paused()) {
    auto ended = timer_.end();
    if (!ended) return base::err(ended.error());
  }
  report_focus_finished();
  if (phase_ != VisitPhase::Absent) end_visit();
  end_notice_.reset();
  return {};
}

TimerResult<void> VisitTimer::pause(std::optional<std::uint64_t> generation) {
  if (auto ok = check_generation_if_given(generation); !ok) return ok;
  if (auto paused = timer_.pause(); !paused) return base::err(paused.error());
  if (auto polled = poll(); !polled) return polled;
  // If the pause came as the span ran out, the timer is Ended and the poll has already added
  // RestBegun; this test avoids a second one.
  if (timer_.state_kind() == TimerStateKind::Paused) effects_.emplace_back(effect::RestBegun{});
  return {};
}

TimerResult<void> VisitTimer::resume(std::optional<std::uint64_t> generation) {
  if (auto ok = check_generation_if_given(generation); !ok) return ok;
  // Succeeds even when the pause had timed out. The poll then ends the visit, and no FocusResumed
  // follows.
  if (auto resumed = timer_.resume(); !resumed) return base::err(resumed.error());
  if (auto polled = poll(); !polled) return polled;
  if (timer_.state_kind() == TimerStateKind::Running && phase_ == VisitPhase::Focusing) {
    effects_.emplace_back(effect::FocusResumed{});
  }
  return {};
}

}  // namespace presence::visit
