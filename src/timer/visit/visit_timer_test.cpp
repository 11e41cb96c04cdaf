/*
 * Checks how a visit timer moves between focus, rest, prompt and absence, on a clock the tests
 * move by hand. Passing time has no effect by itself: a poll, or an operation that polls first,
 * notices it, changes the phase and queues effects, which take_effects hands out and clears. Tests
 * therefore advance the clock, run an operation, then compare the effects and the state left
 * behind. The optional number passed to operations names the visit's generation; nullopt skips
 * that check or, for start_rhythm, asks for a new visit.
 */
#include "timer/visit/visit_timer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/manual_clock.hpp"

namespace {

using presence::visit::AwaitingReason;
using presence::visit::NoticeKind;
using presence::visit::RhythmSpec;
using presence::visit::VisitEffect;
using presence::visit::VisitPhase;
using presence::visit::VisitTimer;
using testing_support::ManualClock;
using timer::Duration;
using timer::EndReason;
using timer::SessionOutcome;
using timer::TimerError;
using timer::TimerStateKind;
namespace effect = presence::visit::effect;

constexpr Duration secs(std::uint64_t s) { return Duration::from_secs(s); }
constexpr Duration mins(std::uint64_t m) { return Duration::from_secs(m * 60); }

// With one argument the break is five minutes, so fixed(25) means 25 minutes of focus and 5 of
// rest.
RhythmSpec fixed(std::uint64_t focus_min, std::uint64_t break_min = 5) { return {mins(focus_min), mins(break_min)}; }
// A missing focus length, not a zero one, makes the part open-ended; a zero length is refused by
// start_rhythm.
RhythmSpec open_ended(std::uint64_t break_min = 5) { return {std::nullopt, mins(break_min)}; }

// Reduces effects to their names so that order and number can be compared in one step. Tests that
// also read a payload by index assert the names first, because std::get throws on the wrong
// alternative and an index past the end is undefined.
std::vector<std::string> names(const std::vector<VisitEffect>& effects) {
  std::vector<std::string> out;
  for (const auto& e : effects) out.emplace_back(presence::visit::effect_name(e));
  return out;
}
using Names = std::vector<std::string>;

// The clock is declared before the visit because members are initialised in that order and the
// visit is built on it. It starts at 5000 seconds, so expected instants are written as secs(5000)
// plus an offset.
struct Fixture {
  ManualClock clock{secs(5000)};
  VisitTimer visit{clock};

  // Runs an operation that must succeed and answers the effects it produced.
  template <class R>
  std::vector<VisitEffect> ok(R r) {
    // EXPECT is used because the ASSERT macros need a function returning void. The operation has
    // already run by now, as it is the argument of this call.
    EXPECT_TRUE(r.ok()) << "operation failed";
    // Emptying the queue here means that the next call sees only the effects of its own operation.
    return visit.take_effects();
  }
  // Starts a first visit and drops its effects.
  void begin(const RhythmSpec& spec) { ok(visit.start_rhythm(spec, std::nullopt)); }
};

// Before the first start both the phase and the generation are at their zero state; the start
// raises the generation and the focus sequence to 1.
TEST(VisitTimer, FirstFocusStartBeginsAVisit) {
  Fixture f;
  EXPECT_EQ(f.visit.phase(), VisitPhase::Absent);
  EXPECT_EQ(f.visit.generation(), 0u);
  EXPECT_EQ(f.visit.rhythm(), RhythmSpec::initial());

  auto effects = f.ok(f.visit.start_rhythm(fixed(25, 10), std::nullopt));
  ASSERT_EQ(names(effects), (Names{"SessionBegun", "PresenceStart"}));
  // With no pending entry surface set, the first focus part reports the waiting card.
  EXPECT_EQ(std::get<effect::SessionBegun>(effects[0]),
            (effect::SessionBegun{mins(25), events::EntrySurface::WaitingCard, events::StartTrigger::Manual}));
  EXPECT_EQ(f.visit.phase(), VisitPhase::Focusing);
  EXPECT_EQ(f.visit.generation(), 1u);
  EXPECT_EQ(f.visit.focus_sequence(), 1u);
  EXPECT_EQ(f.visit.rhythm(), fixed(25, 10));
  EXPECT_EQ(f.visit.timer().state_kind(), TimerStateKind::Running);
  EXPECT_EQ(f.visit.timer().planned(), mins(25));
  // Taking the effects must also clear them, or the next operation would report them again.
  EXPECT_TRUE(f.visit.pending_effects().empty());
}

// The end is dated by the plan and not by the poll that finds it.
TEST(VisitTimer, FocusPartElapsingOpensThePrompt) {
  Fixture f;
  f.begin(fixed(25));
  // The poll comes 3 seconds late, yet the part ends at 5000 + 1500 = 6500, counts exactly 25
  // minutes of focus, and gives the prompt a deadline of 6500 + 900 = 7400.
  f.clock.advance(mins(25) + secs(3));
  auto effects = f.ok(f.visit.poll());
  ASSERT_EQ(names(effects), (Names{"FocusFinished", "RestBegun"}));
  const auto& finished = std::get<effect::FocusFinished>(effects[0]).snapshot;
  EXPECT_EQ(finished.state, TimerStateKind::Ended);
  EXPECT_EQ(finished.planned, mins(25));
  EXPECT_EQ(finished.outcome, (SessionOutcome{mins(25), true, EndReason::Elapsed}));

  EXPECT_EQ(f.visit.phase(), VisitPhase::AwaitingChoice);
  EXPECT_EQ(f.visit.awaiting_reason(), AwaitingReason::FocusElapsed);
  EXPECT_EQ(f.visit.awaiting_focused(), mins(25));
  EXPECT_EQ(f.visit.awaiting_since(), secs(5000) + mins(25));
  EXPECT_EQ(f.visit.awaiting_deadline(), secs(5000) + mins(25) + secs(900));
  ASSERT_TRUE(f.visit.end_notice().has_value());
  EXPECT_EQ(*f.visit.end_notice(), (presence::visit::EndNotice{secs(5000) + mins(25), 1, NoticeKind::Focus, true}));

  // Later polls report nothing new.
  f.clock.advance_secs(10);
  // Only 13 of the prompt's 900 seconds have passed, so there is no new effect to queue.
  EXPECT_TRUE(f.ok(f.visit.poll()).empty());
}

// Lateness is the gap between the planned end and the poll that finds it. The limit is exclusive:
// one nanosecond under a minute still sounds, a full minute does not.
TEST(VisitTimer, EndNoticeIsSilentWhenNoticedAMinuteOrMoreLate) {
  struct Case {
    Duration late;
    bool audible;
  };
  // The longest case stays below 15 minutes; at that point the prompt would expire in the same
  // poll and leave no notice to inspect.
  const std::vector<Case> cases = {
      {secs(0), true},
      {Duration{59, 999'999'999}, true},
      {secs(60), false},
      {mins(14), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.late.secs);
    Fixture f;
    f.begin(fixed(25));
    // This poll at minute 1 finds the part still running, so the next one is the first to see the
    // end.
    f.clock.advance_secs(60);
    f.ok(f.visit.poll());
    // One minute has already gone, so 1 + 24 minutes reaches the planned end and the rest is the
    // lateness.
    f.clock.advance(mins(24) + c.late);  // asleep through the end
    f.ok(f.visit.poll());
    ASSERT_TRUE(f.visit.end_notice().has_value());
    EXPECT_EQ(f.visit.end_notice()->audible, c.audible);
    EXPECT_EQ(f.visit.end_notice()->instant, secs(5000) + mins(25));
  }
}

// One poll has to catch up on two transitions in order: the part ended at minute 25 and its prompt
// expired at minute 40, both before the wake-up at minute 50.
TEST(VisitTimer, SleepingThroughPartAndPromptEndsTheVisitInOnePoll) {
  Fixture f;
  f.begin(fixed(25));
  f.clock.advance(mins(10));
  EXPECT_TRUE(f.ok(f.visit.poll()).empty());
  f.clock.advance(mins(40));  // asleep from minute 10 to minute 50
  auto effects = f.ok(f.visit.poll());
  ASSERT_EQ(names(effects), (Names{"FocusFinished", "RestBegun", "VisitEnded"}));
  EXPECT_EQ(std::get<effect::FocusFinished>(effects[0]).snapshot.outcome,
            (SessionOutcome{mins(25), true, EndReason::Elapsed}));
  EXPECT_EQ(f.visit.phase(), VisitPhase::Absent);
  EXPECT_EQ(f.visit.notice_counter(), 1u);  // the prompt was opened (at minute 25) before it timed out
  // Leaving the prompt clears its notice, start and deadline together, so nothing of it outlives
  // the visit.
  EXPECT_FALSE(f.visit.end_notice().has_value());
  EXPECT_FALSE(f.visit.awaiting_since().has_value());
  EXPECT_FALSE(f.visit.awaiting_deadline().has_value());
  // The timer rests in Ended, not Idle, and the generation stays at 1 until a new visit raises it.
  EXPECT_EQ(f.visit.timer().state_kind(), TimerStateKind::Ended);
  EXPECT_EQ(f.visit.generation(), 1u);
}

// The deadline is inclusive: after 899 seconds the prompt is still open, at exactly 900 the visit
// ends.
TEST(VisitTimer, UnansweredPromptEndsTheVisitAfterFifteenMinutes) {
  Fixture f;
  f.begin(fixed(25));
  f.clock.advance(mins(25));
  f.ok(f.visit.poll());
  f.clock.advance_secs(899);
  EXPECT_TRUE(f.ok(f.visit.poll()).empty());
  EXPECT_EQ(f.visit.phase(), VisitPhase::AwaitingChoice);
  f.clock.advance_secs(1);
  EXPECT_EQ(names(f.ok(f.visit.poll())), (Names{"VisitEnded"}));
  EXPECT_EQ(f.visit.phase(), VisitPhase::Absent);
}

// Ending a visit resets none of the counters. The generation rises per visit, the focus sequence
// per focus part, and the notice counter per notice, whichever visit they belong to.
TEST(VisitTimer, TwoVisitsInARowKeepCounting) {
  Fixture f;
  f.begin(fixed(25));
  f.clock.advance(mins(25));
  f.ok(f.visit.poll());  // notice 1
  // Passing generation 1 continues the visit, so the focus sequence rises to 2 while the
  // generation stays.
  f.ok(f.visit.start_rhythm(fixed(50), 1));
  EXPECT_EQ(f.visit.focus_sequence(), 2u);
  f.ok(f.visit.end(1));
  EXPECT_EQ(f.visit.generation(), 1u);

  auto effects = f.ok(f.visit.start_rhythm(fixed(10), std::nullopt));
  EXPECT_EQ(names(effects), (Names{"SessionBegun", "PresenceStart"}));
  EXPECT_EQ(f.visit.generation(), 2u);
  EXPECT_EQ(f.visit.focus_sequence(), 3u);
  // Every focus part after the first one of the process is a continuation.
  EXPECT_EQ(std::get<effect::SessionBegun>(effects[0]).entry_surface, events::EntrySurface::BreakContinue);
  f.clock.advance(mins(10));
  f.ok(f.visit.poll());
  ASSERT_TRUE(f.visit.end_notice().has_value());
  // The id is 2 and not 3 because the second focus part was ended by hand, which raises no notice.
  EXPECT_EQ(f.visit.end_notice()->id, 2u);
  EXPECT_EQ(f.visit.notice_counter(), 2u);

  // The first visit's generation no longer names anything.
  EXPECT_EQ(f.visit.start_break(1).error(), TimerError::stale_visit());
  EXPECT_TRUE(f.visit.start_break(2).ok());
}

// A continued visit keeps the rhythm it began with. The 25 and 30 minutes passed here are ignored,
// and the open-ended focus with its 10 minute break stays in force.
TEST(VisitTimer, ContinuingUsesTheSavedRhythmWhateverIsPassed) {
  Fixture f;
  f.begin(open_ended(10));
  f.clock.advance(mins(30));
  // An open-ended part has no planned end to reach, so a split is what brings this visit to the
  // prompt.
  auto split_effects = f.ok(f.visit.split(1));
  EXPECT_EQ(names(split_effects), (Names{"FocusFinished", "RestBegun"}));

  auto effects = f.ok(f.visit.start_rhythm(fixed(25, 30), 1));
  ASSERT_EQ(names(effects), (Names{"SessionBegun", "PresenceStart"}));
  // An open-ended part is reported with a planned length of zero, though its rhythm holds no
  // length at all.
  EXPECT_EQ(std::get<effect::SessionBegun>(effects[0]).planned, secs(0));
  EXPECT_TRUE(f.visit.timer().open());
  EXPECT_EQ(f.visit.rhythm(), open_ended(10));
  EXPECT_EQ(f.visit.generation(), 1u);
  EXPECT_EQ(f.visit.focus_sequence(), 2u);
}

// A surface set beforehand wins and is used for one start. Without it the focus sequence decides:
// the first part gives the waiting card, later ones the break continuation.
TEST(VisitTimer, EntrySurfaceComesFromTheCallerOrTheFocusSequence) {
  Fixture f;
  f.visit.set_pending_entry_surface(events::EntrySurface::Onboarding);
  auto first = f.ok(f.visit.start_rhythm(fixed(25), std::nullopt));
  EXPECT_EQ(std::get<effect::SessionBegun>(first[0]).entry_surface, events::EntrySurface::Onboarding);
  f.ok(f.visit.end(std::nullopt));
  // The pending surface was consumed.
  auto second = f.ok(f.visit.start_rhythm(fixed(25), std::nullopt));
  EXPECT_EQ(std::get<effect::SessionBegun>(second[0]).entry_surface, events::EntrySurface::BreakContinue);
  f.ok(f.visit.end(std::nullopt));
  // By sequence this third part would report BreakContinue, so WaitingCard shows that the pending
  // value takes precedence.
  f.visit.set_pending_entry_surface(events::EntrySurface::WaitingCard);
  auto third = f.ok(f.visit.start_rhythm(fixed(25), std::nullopt));
  EXPECT_EQ(std::get<effect::SessionBegun>(third[0]).entry_surface, events::EntrySurface::WaitingCard);
}

// Paused time is not focus time: 7 minutes of focus and 3 of pause give 7 focused minutes, while
// the prompt opens at minute 10, the moment of the split.
TEST(VisitTimer, SplitWhilePausedEndsThePartManually) {
  Fixture f;
  f.begin(fixed(25));
  f.clock.advance(mins(7));
  EXPECT_EQ(names(f.ok(f.visit.pause(1))), (Names{"RestBegun"}));
  f.clock.advance(mins(3));
  auto effects = f.ok(f.visit.split(1));
  ASSERT_EQ(names(effects), (Names{"FocusFinished", "RestBegun"}));
  EXPECT_EQ(std::get<effect::FocusFinished>(effects[0]).snapshot.outcome,
            (SessionOutcome{mins(7), false, EndReason::Manual}));
  EXPECT_EQ(f.visit.phase(), VisitPhase::AwaitingChoice);
  EXPECT_EQ(f.visit.awaiting_reason(), AwaitingReason::FocusSplit);
  EXPECT_EQ(f.visit.awaiting_focused(), mins(7));
  EXPECT_EQ(f.visit.awaiting_since(), secs(5000) + mins(10));
  EXPECT_EQ(f.visit.awaiting_deadline(), secs(5000) + mins(10) + secs(900));
  // A split is the user's own act, so it opens the prompt without a notice and leaves the counter
  // alone.
  EXPECT_FALSE(f.visit.end_notice().has_value());
  EXPECT_EQ(f.visit.notice_counter(), 0u);
}

// Starting a break and reaching its end both change the phase without queueing effects; RestBegun
// was already delivered when the focus part ended.
TEST(VisitTimer, BreakRunsElapsesAndOpensThePromptSilentlyOfEffects) {
  Fixture f;
  f.begin(fixed(25, 5));
  f.clock.advance(mins(25));
  f.ok(f.visit.poll());
  f.clock.advance_secs(20);
  EXPECT_TRUE(f.ok(f.visit.start_break(1)).empty());
  EXPECT_EQ(f.visit.phase(), VisitPhase::Resting);
  // Choosing the break answers the prompt, which withdraws the notice and the deadline. Otherwise
  // the visit could expire during the rest.
  EXPECT_FALSE(f.visit.end_notice().has_value());
  EXPECT_FALSE(f.visit.awaiting_deadline().has_value());
  EXPECT_EQ(f.visit.timer().planned(), mins(5));
  EXPECT_EQ(f.visit.focus_sequence(), 1u);

  f.clock.advance(mins(5));
  EXPECT_TRUE(f.ok(f.visit.poll()).empty());
  EXPECT_EQ(f.visit.phase(), VisitPhase::AwaitingChoice);
  EXPECT_EQ(f.visit.awaiting_reason(), AwaitingReason::BreakElapsed);
  // A break adds no focus, so the prompt after it reports zero focused time.
  EXPECT_EQ(f.visit.awaiting_focused(), secs(0));
  ASSERT_TRUE(f.visit.end_notice().has_value());
  EXPECT_EQ(f.visit.end_notice()->kind, NoticeKind::Break);
  // Focus and break notices share one counter; the focus end took id 1.
  EXPECT_EQ(f.visit.end_notice()->id, 2u);
}

// What a pause or resume reports depends on the part it acts on, which is why both are tried in a
// focus part and in a break.
TEST(VisitTimer, PauseAndResumeEffects) {
  Fixture f;
  f.begin(fixed(25, 5));
  EXPECT_EQ(names(f.ok(f.visit.pause(std::nullopt))), (Names{"RestBegun"}));
  EXPECT_EQ(names(f.ok(f.visit.resume(std::nullopt))), (Names{"FocusResumed"}));
  // The clock stood still during the pause above, so a full 25 minutes still remain to be run.
  f.clock.advance(mins(25));
  f.ok(f.visit.poll());
  f.ok(f.visit.start_break(1));
  // Pausing a break shows rest again; resuming it does not show focus.
  EXPECT_EQ(names(f.ok(f.visit.pause(1))), (Names{"RestBegun"}));
  EXPECT_TRUE(f.ok(f.visit.resume(1)).empty());
}

// Pause polls first. At minute 26 the part has been over for a minute, so the call succeeds but
// reports the end, and the timer is left Ended instead of Paused.
TEST(VisitTimer, PauseThatFindsTheEndReportsItInstead) {
  Fixture f;
  f.begin(fixed(25));
  f.clock.advance(mins(26));
  auto effects = f.ok(f.visit.pause(1));
  EXPECT_EQ(names(effects), (Names{"FocusFinished", "RestBegun"}));
  EXPECT_EQ(f.visit.phase(), VisitPhase::AwaitingChoice);
  EXPECT_EQ(f.visit.timer().state_kind(), TimerStateKind::Ended);
}

// A pause lasts at most 900 seconds, after which the visit ends directly, without a prompt or a
// notice.
TEST(VisitTimer, PauseTimeouts) {
  {
    SCOPED_TRACE("focus part");
    Fixture f;
    f.begin(fixed(25));
    f.clock.advance(mins(3));
    f.ok(f.visit.pause(1));
    f.clock.advance_secs(900);
    auto effects = f.ok(f.visit.poll());
    // There is no RestBegun here, since the pause has already reported it and no prompt follows.
    ASSERT_EQ(names(effects), (Names{"FocusFinished", "VisitEnded"}));
    EXPECT_EQ(std::get<effect::FocusFinished>(effects[0]).snapshot.outcome,
              (SessionOutcome{mins(3), false, EndReason::PauseTimeout}));
    EXPECT_EQ(f.visit.phase(), VisitPhase::Absent);
    EXPECT_EQ(f.visit.notice_counter(), 0u);
  }
  {
    SCOPED_TRACE("break");
    Fixture f;
    f.begin(fixed(25));
    f.clock.advance(mins(25));
    f.ok(f.visit.poll());
    f.ok(f.visit.start_break(1));
    f.ok(f.visit.pause(1));
    f.clock.advance_secs(900);
    // A break has no focus to report, so only the end of the visit remains.
    EXPECT_EQ(names(f.ok(f.visit.poll())), (Names{"VisitEnded"}));
    EXPECT_EQ(f.visit.phase(), VisitPhase::Absent);
  }
}

// Walks through ending from each phase. FocusFinished is reported only when a focus part is cut
// short; a break or a prompt gives VisitEnded alone.
TEST(VisitTimer, EndingTheVisit) {
  {
    SCOPED_TRACE("no visit");
    Fixture f;
    // Without a generation, ending nothing succeeds quietly; with one, the same call is refused as
    // stale.
    EXPECT_TRUE(f.ok(f.visit.end(std::nullopt)).empty());
    EXPECT_EQ(f.visit.timer().state_kind(), TimerStateKind::Idle);
  }
  {
    SCOPED_TRACE("focus part");
    Fixture f;
    f.begin(fixed(25));
    f.clock.advance(mins(21));
    auto effects = f.ok(f.visit.end(1));
    ASSERT_EQ(names(effects), (Names{"FocusFinished", "VisitEnded"}));
    // A part ended by hand can still count as completed: 21 of 25 minutes do, whereas 7 of 25 in
    // the split test do not.
    EXPECT_EQ(std::get<effect::FocusFinished>(effects[0]).snapshot.outcome,
              (SessionOutcome{mins(21), true, EndReason::Manual}));
    EXPECT_EQ(f.visit.phase(), VisitPhase::Absent);
    // Ending again changes nothing.
    EXPECT_TRUE(f.ok(f.visit.end(std::nullopt)).empty());
  }
  {
    SCOPED_TRACE("break");
    Fixture f;
    f.begin(fixed(25));
    f.clock.advance(mins(25));
    f.ok(f.visit.poll());
    f.ok(f.visit.start_break(1));
    f.clock.advance(mins(2));
    EXPECT_EQ(names(f.ok(f.visit.end(std::nullopt))), (Names{"VisitEnded"}));
  }
  {
    SCOPED_TRACE("prompt");
    Fixture f;
    f.begin(fixed(25));
    f.clock.advance(mins(25));
    f.ok(f.visit.poll());
    EXPECT_TRUE(f.visit.end_notice().has_value());
    EXPECT_EQ(names(f.ok(f.visit.end(1))), (Names{"VisitEnded"}));
    EXPECT_FALSE(f.visit.end_notice().has_value());
  }
  {
    SCOPED_TRACE("end does not poll first: an expired prompt still ends only once");
    Fixture f;
    f.begin(fixed(25));
    f.clock.advance(mins(25));
    f.ok(f.visit.poll());
    // The prompt ran out at minute 40 and the clock now shows 55, but no poll has seen it. Polling
    // inside end would close the visit first, and the generation would then name nothing.
    f.clock.advance(mins(30));
    EXPECT_EQ(names(f.ok(f.visit.end(1))), (Names{"VisitEnded"}));
  }
}

// A refusal must leave phase, counters, rhythm and timer as they were. Each row brings a fresh
// fixture into a phase, tries one operation and names the expected error.
TEST(VisitTimer, RefusedOperations) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::function<timer::TimerResult<void>(VisitTimer&)> act;
    TimerError want;
  };
  auto none = [](Fixture&) {};
  auto focusing = [](Fixture& f) { f.begin(fixed(25)); };
  auto paused = [](Fixture& f) {
    f.begin(fixed(25));
    f.ok(f.visit.pause(1));
  };
  auto prompt = [](Fixture& f) {
    f.begin(fixed(25));
    f.clock.advance(mins(25));
    f.ok(f.visit.poll());
  };
  // Captures by reference to reuse the prompt setup, which stays alive as long as the table that
  // stores this lambda.
  auto resting = [&](Fixture& f) {
    prompt(f);
    f.ok(f.visit.start_break(1));
  };
  // A zero break is accepted when the visit starts and refused only when the break is to begin.
  auto zero_break = [](Fixture& f) {
    f.begin(RhythmSpec{mins(25), secs(0)});
    f.clock.advance(mins(25));
    f.ok(f.visit.poll());
  };
  using V = VisitTimer&;
  // The rows also fix which error wins. Without a visit, generation 0 is stale even though the
  // counter itself is 0, and an old generation is reported as stale before the phase is
  // considered.
  const std::vector<Case> cases = {
      {"new visit while focusing", focusing, [](V v) { return v.start_rhythm(fixed(25), std::nullopt); },
       TimerError::invalid_choice()},
      {"new visit at the prompt", prompt, [](V v) { return v.start_rhythm(fixed(25), std::nullopt); },
       TimerError::invalid_choice()},
      {"continue with an old generation", prompt, [](V v) { return v.start_rhythm(fixed(25), 0); },
       TimerError::stale_visit()},
      {"continue without a visit", none, [](V v) { return v.start_rhythm(fixed(25), 0); }, TimerError::stale_visit()},
      {"continue while focusing", focusing, [](V v) { return v.start_rhythm(fixed(25), 1); },
       TimerError::invalid_transition(timer::TimerAction::Start, TimerStateKind::Running)},
      {"continue while paused", paused, [](V v) { return v.start_rhythm(fixed(25), 1); },
       TimerError::invalid_transition(timer::TimerAction::Start, TimerStateKind::Paused)},
      {"continue during a running break", resting, [](V v) { return v.start_rhythm(fixed(25), 1); },
       TimerError::invalid_transition(timer::TimerAction::Start, TimerStateKind::Running)},
      {"zero focus length", none,
       [](V v) {
         // Zero is an invalid length and is not read as open-ended, which needs nullopt.
         return v.start_rhythm(RhythmSpec{secs(0), mins(5)}, std::nullopt);
       },
       TimerError::invalid_planned_duration()},
      {"break during a focus part", focusing, [](V v) { return v.start_break(1); }, TimerError::invalid_choice()},
      {"break during a break", resting, [](V v) { return v.start_break(1); }, TimerError::invalid_choice()},
      {"break with an old generation", prompt, [](V v) { return v.start_break(0); }, TimerError::stale_visit()},
      {"break without a visit", none, [](V v) { return v.start_break(0); }, TimerError::stale_visit()},
      {"zero break length", zero_break, [](V v) { return v.start_break(1); }, TimerError::invalid_planned_duration()},
      {"split at the prompt", prompt, [](V v) { return v.split(1); }, TimerError::invalid_choice()},
      {"split during a break", resting, [](V v) { return v.split(1); }, TimerError::invalid_choice()},
      {"split with an old generation", focusing, [](V v) { return v.split(7); }, TimerError::stale_visit()},
      {"end with an old generation", focusing, [](V v) { return v.end(0); }, TimerError::stale_visit()},
      {"end with a generation but no visit", none, [](V v) { return v.end(0); }, TimerError::stale_visit()},
      {"pause with an old generation", focusing, [](V v) { return v.pause(2); }, TimerError::stale_visit()},
      {"pause while paused", paused, [](V v) { return v.pause(1); },
       TimerError::invalid_transition(timer::TimerAction::Pause, TimerStateKind::Paused)},
      {"pause without a visit", none, [](V v) { return v.pause(std::nullopt); },
       TimerError::invalid_transition(timer::TimerAction::Pause, TimerStateKind::Idle)},
      {"resume while running", focusing, [](V v) { return v.resume(1); },
       TimerError::invalid_transition(timer::TimerAction::Resume, TimerStateKind::Running)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    // Five seconds lets time move without reaching the end of a part, break, pause or prompt, so a
    // poll inside the operation finds nothing to change.
    f.clock.advance_secs(5);
    auto timer_before = f.visit.timer().snapshot();
    auto phase = f.visit.phase();
    auto generation = f.visit.generation();
    auto sequence = f.visit.focus_sequence();
    auto rhythm = f.visit.rhythm();
    auto r = c.act(f.visit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(f.visit.phase(), phase);
    EXPECT_EQ(f.visit.generation(), generation);
    EXPECT_EQ(f.visit.focus_sequence(), sequence);
    EXPECT_EQ(f.visit.rhythm(), rhythm);
    EXPECT_EQ(f.visit.timer().state_kind(), timer_before.state);
    EXPECT_EQ(f.visit.timer().planned(), timer_before.planned);
    // The setups drained their own effects, so anything left here would come from the refused
    // call.
    EXPECT_TRUE(f.visit.take_effects().empty());
  }
}

// Start polls before it judges the request. The elapsed part is recorded first and the refusal
// does not undo it, so callers must collect effects after an error too.
TEST(VisitTimer, RefusedOperationStillDeliversTheEffectsOfItsPoll) {
  Fixture f;
  f.begin(fixed(25));
  f.clock.advance(mins(25));
  auto r = f.visit.start_rhythm(fixed(25), std::nullopt);  // a visit is under way
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TimerError::invalid_choice());
  EXPECT_EQ(names(f.visit.take_effects()), (Names{"FocusFinished", "RestBegun"}));
  EXPECT_EQ(f.visit.phase(), VisitPhase::AwaitingChoice);
}

// Split works in the opposite order. A wrong generation is turned away before the poll, so
// although the part ended at minute 25, the phase at minute 30 is still Focusing.
TEST(VisitTimer, SplitChecksTheGenerationBeforePolling) {
  Fixture f;
  f.begin(fixed(25));
  f.clock.advance(mins(30));
  EXPECT_EQ(f.visit.split(9).error(), TimerError::stale_visit());
  EXPECT_TRUE(f.visit.take_effects().empty());
  EXPECT_EQ(f.visit.phase(), VisitPhase::Focusing);
}

// A reading before the part's start is refused without touching the visit, which carries on once
// the clock is right again.
TEST(VisitTimer, ClockMovingBackwardsStopsThePoll) {
  Fixture f;
  f.begin(fixed(25));
  f.clock.set(secs(4000));
  EXPECT_EQ(f.visit.poll().error(), TimerError::clock_moved_backwards());
  // Generation 1 is current, so the clock error shows that the poll's failure comes before the
  // check for a running part.
  EXPECT_EQ(f.visit.start_rhythm(fixed(25), 1).error(), TimerError::clock_moved_backwards());
  EXPECT_TRUE(f.visit.take_effects().empty());
  EXPECT_EQ(f.visit.phase(), VisitPhase::Focusing);
  f.clock.set(secs(5000) + mins(25));
  EXPECT_EQ(names(f.ok(f.visit.poll())), (Names{"FocusFinished", "RestBegun"}));
}

// Pins the exact spelling of each text form, so that a changed string fails here.
TEST(VisitTimer, TextForms) {
  using presence::visit::to_text;
  EXPECT_EQ(to_text(VisitPhase::Absent), "absent");
  EXPECT_EQ(to_text(VisitPhase::Focusing), "focusing");
  EXPECT_EQ(to_text(VisitPhase::Resting), "resting");
  EXPECT_EQ(to_text(VisitPhase::AwaitingChoice), "awaiting_choice");
  EXPECT_EQ(to_text(AwaitingReason::FocusElapsed), "focus_elapsed");
  EXPECT_EQ(to_text(AwaitingReason::FocusSplit), "focus_split");
  EXPECT_EQ(to_text(AwaitingReason::BreakElapsed), "break_elapsed");
  EXPECT_EQ(to_text(NoticeKind::Focus), "focus");
  EXPECT_EQ(to_text(NoticeKind::Break), "break");
}

}  // namespace
