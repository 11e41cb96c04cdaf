/*
 * Drives one Timer with a hand-set clock and pins its rules for completion, automatic ends,
 * pausing, refused calls and enum texts. A typical test builds a Fixture, starts a part, moves the
 * clock, then makes a call that looks at the clock: observe_at with an explicit instant, or pause,
 * resume and end, which take none. Automatic ends surface in whichever of those calls comes first,
 * so the place of that call decides what a test sees. Durations are exact to the nanosecond, which
 * lets the boundary cases sit one nanosecond either side of a limit.
 */
#include "timer/timer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/manual_clock.hpp"

namespace {

using testing_support::ManualClock;
using timer::Duration;
using timer::EndReason;
using timer::SessionOutcome;
using timer::Timer;
using timer::TimerAction;
using timer::TimerError;
using timer::TimerStateKind;

constexpr Duration secs(std::uint64_t s) { return Duration::from_secs(s); }
constexpr Duration millis(std::uint64_t ms) { return Duration::from_millis(ms); }

// Member order matters: the timer is built from the clock, so the clock has to be declared first.
// The clock starts at 1000 s rather than zero, so a test that mixed up an instant with a span
// would fail.
struct Fixture {
  ManualClock clock{secs(1000)};
  Timer timer{clock};
  // Start instant of a part begun before the clock moves. natural_end() answers an instant, so
  // expectations for it are written as origin plus a span.
  Duration origin = secs(1000);

  // A fatal assertion in a helper leaves only the helper: a failed start marks the test as failed,
  // but the caller carries on.
  void start(std::optional<Duration> length) { ASSERT_TRUE(timer.start(length, clock.monotonic_now()).ok()); }
  // Observes at the clock's current instant.
  std::optional<SessionOutcome> observe() {
    // A refused observation answers nullopt, the same as "nothing ended", and also fails the test.
    // Tests that expect a refusal therefore call observe_at directly.
    auto r = timer.observe_at(clock.monotonic_now());
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }
};

TEST(Timer, CompletionRuleTimedPartIsExactlyEightyPercent) {
  struct Case {
    std::string name;
    Duration planned;
    Duration ran;
    bool completed;
  };
  // Each run is shorter than its planned length, so the end stays Manual and only the 80 % rule
  // decides. For 1500 s the limit is 1200 s and is inclusive.
  const std::vector<Case> cases = {
      {"25 min at 19:59.999999999", secs(1500), Duration{1199, 999'999'999}, false},
      {"25 min at 20:00 exactly", secs(1500), secs(1200), true},
      {"25 min at 20:00.000000001", secs(1500), Duration{1200, 1}, true},
      {"25 min at 19:59.999", secs(1500), millis(1'199'999), false},
      // 80 % of 1.000000001 s is 0.8000000008 s: 0.800000000 s falls short.
      {"odd planned just short", Duration{1, 1}, Duration{0, 800'000'000}, false},
      {"odd planned reached", Duration{1, 1}, Duration{0, 800'000'001}, true},
      {"nothing run", secs(600), secs(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.start(c.planned);
    f.clock.advance(c.ran);
    auto out = f.timer.end();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->reason, EndReason::Manual);
    EXPECT_EQ(out->focused, c.ran);
    EXPECT_EQ(out->completed, c.completed);
    // The free function must give the same verdict as the outcome the timer built.
    EXPECT_EQ(timer::is_completed(c.ran, c.planned, false), c.completed);
  }
}

TEST(Timer, CompletionRuleOpenEndedNeedsSixHundredWholeSeconds) {
  struct Case {
    Duration ran;
    bool completed;
  };
  // Without a planned length there is nothing to take 80 % of, so a fixed, inclusive limit of 600
  // s applies. One nanosecond less is not rounded up.
  const std::vector<Case> cases = {
      {millis(599'900), false},
      {Duration{599, 999'999'999}, false},
      {secs(600), true},
      {millis(600'100), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ran.secs);
    Fixture f;
    f.start(std::nullopt);
    EXPECT_TRUE(f.timer.open());
    // An open-ended part reports a planned length of zero; open() is what tells it apart.
    EXPECT_EQ(f.timer.planned(), secs(0));
    f.clock.advance(c.ran);
    auto out = f.timer.end();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->completed, c.completed);
    EXPECT_EQ(out->reason, EndReason::Manual);
  }
}

TEST(Timer, OpenEndedPartEndsByItselfAfterThreeHours) {
  Fixture f;
  f.start(std::nullopt);
  // Remaining time counts down from the three-hour cap even though the planned length reads zero.
  EXPECT_EQ(f.timer.snapshot().remaining, secs(10'800));
  f.clock.advance_secs(10'799);
  EXPECT_FALSE(f.observe().has_value());
  EXPECT_EQ(f.timer.snapshot().remaining, secs(1));
  // This observation comes 10,804 s after the start, 4 s late. The credit and the natural end must
  // both stop at 10,800 s.
  f.clock.advance_secs(5);
  auto out = f.observe();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (SessionOutcome{secs(10'800), true, EndReason::Elapsed}));
  EXPECT_EQ(f.timer.natural_end(), f.origin + secs(10'800));
}

TEST(Timer, PauseTimeoutBoundary) {
  struct Case {
    Duration paused_for;
    bool ends;
  };
  // The limit of 900 s is inclusive: a pause of 899.999999999 s can still be resumed, one of
  // exactly 900 s cannot.
  const std::vector<Case> cases = {
      {secs(899), false},
      {Duration{899, 999'999'999}, false},
      {secs(900), true},
      {secs(5000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paused_for.secs);
    Fixture f;
    f.start(secs(1500));
    f.clock.advance_secs(60);
    ASSERT_TRUE(f.timer.pause().ok());
    EXPECT_EQ(f.timer.state_kind(), TimerStateKind::Paused);
    f.clock.advance(c.paused_for);
    // No observation runs in between, so resume itself has to find the timeout. It then succeeds
    // with state Ended and an outcome; callers must check the state and not take success to mean
    // running.
    auto resumed = f.timer.resume();
    ASSERT_TRUE(resumed.ok());
    if (c.ends) {
      EXPECT_EQ(resumed->state, TimerStateKind::Ended);
      // Only the 60 s before the pause are credited, far below the 1200 s that 1500 s needs.
      EXPECT_EQ(resumed->outcome, (SessionOutcome{secs(60), false, EndReason::PauseTimeout}));
      // A timed-out pause has no natural end, unlike a part that ran its full span.
      EXPECT_FALSE(f.timer.natural_end().has_value());
    } else {
      EXPECT_EQ(resumed->state, TimerStateKind::Running);
      EXPECT_EQ(resumed->focused, secs(60));
      EXPECT_FALSE(resumed->outcome.has_value());
    }
  }
}

TEST(Timer, PausedTimeIsNotCounted) {
  Fixture f;
  f.start(secs(1500));
  f.clock.advance_secs(12 * 60);
  ASSERT_TRUE(f.timer.pause().ok());
  f.clock.advance_secs(5 * 60);
  auto resumed = f.timer.resume();
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->focused, secs(12 * 60));
  f.clock.advance_secs(60);
  f.observe();
  // 12 minutes before the pause and 1 after it make 13; the 5 paused minutes are left out.
  // Remaining is 1500 - 780 = 720 s.
  EXPECT_EQ(f.timer.focused(), secs(13 * 60));
  EXPECT_EQ(f.timer.snapshot().remaining, secs(1500 - 13 * 60));
}

// Completion depends on the focused time, not on how the part ended: 21 minutes are 1260 s, past
// the 1200 s limit, so even a pause timeout counts as completed.
TEST(Timer, PauseTimeoutAfterEightyPercentIsCompleted) {
  Fixture f;
  f.start(secs(1500));
  f.clock.advance_secs(21 * 60);
  ASSERT_TRUE(f.timer.pause().ok());
  f.clock.advance_secs(15 * 60);
  auto out = f.observe();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (SessionOutcome{secs(21 * 60), true, EndReason::PauseTimeout}));
}

TEST(Timer, SleepingPastTheEndCreditsExactlyTheSpan) {
  Fixture f;
  f.start(secs(1500));
  f.clock.advance_secs(600);  // observed at minute 10
  EXPECT_FALSE(f.observe().has_value());
  // The raw elapsed time is now 600 + 1800.000000123 s, but the credit is capped at the planned
  // 1500 s and the natural end is set at that point, not at the wake-up.
  f.clock.advance(Duration{1800, 123});  // asleep until minute 40 and a bit
  auto out = f.observe();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (SessionOutcome{secs(1500), true, EndReason::Elapsed}));
  EXPECT_EQ(f.timer.focused(), secs(1500));
  EXPECT_EQ(f.timer.natural_end(), f.origin + secs(1500));
  auto snap = f.timer.snapshot();
  EXPECT_EQ(snap.remaining, secs(0));
  EXPECT_EQ(snap.state, TimerStateKind::Ended);
  // Later observations change nothing.
  f.clock.advance_secs(10'000);
  // An outcome is handed out by one observation only; repeating it would make a caller count the
  // session twice.
  EXPECT_FALSE(f.observe().has_value());
  EXPECT_EQ(f.timer.snapshot(), snap);
}

TEST(Timer, NaturalEndAccountsForPausedStretches) {
  Fixture f;
  f.start(secs(1500));
  f.clock.advance_secs(100);
  ASSERT_TRUE(f.timer.pause().ok());
  f.clock.advance_secs(200);
  ASSERT_TRUE(f.timer.resume().ok());
  // The observation falls 5300 s after the start, so the natural end has to be worked out from the
  // running stretches and cannot be read off the clock.
  f.clock.advance_secs(5000);
  auto out = f.observe();
  ASSERT_TRUE(out.has_value());
  // 100 s before the pause, then 1400 s more after resuming at +300 s.
  EXPECT_EQ(f.timer.natural_end(), f.origin + secs(300 + 1400));
}

TEST(Timer, PauseAtTheObservationThatReachesTheSpanReportsEnded) {
  Fixture f;
  f.start(secs(1500));
  f.clock.advance_secs(1500);
  // The span is reached at exactly 1500 s, so there is nothing left to pause. The call still
  // succeeds and carries the elapsed outcome, which a caller would miss by looking only for an
  // error.
  auto paused = f.timer.pause();
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(paused->state, TimerStateKind::Ended);
  EXPECT_EQ(paused->outcome, (SessionOutcome{secs(1500), true, EndReason::Elapsed}));
}

TEST(Timer, EndReportsTheAutomaticEndItFinds) {
  Fixture f;
  f.start(secs(1500));
  f.clock.advance_secs(2000);
  // At 2000 s the part had already run out, so end answers Elapsed with 1500 s instead of Manual
  // with 2000 s.
  auto out = f.timer.end();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->reason, EndReason::Elapsed);
  EXPECT_EQ(out->focused, secs(1500));
}

TEST(Timer, RefusedTransitionsNameTheActionAndState) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::function<timer::TimerResult<void>(Fixture&)> act;
    TimerError want;
  };
  // pause, resume and end succeed with different value types; dropping the value lets one table
  // hold them all, since only the error is compared.
  auto to_void = [](auto r) -> timer::TimerResult<void> {
    if (!r.ok()) return base::err(r.error());
    return {};
  };
  auto idle = [](Fixture&) {};
  auto running = [](Fixture& f) { f.start(secs(1500)); };
  auto paused = [](Fixture& f) {
    f.start(secs(1500));
    ASSERT_TRUE(f.timer.pause().ok());
  };
  auto ended = [](Fixture& f) {
    f.start(secs(1500));
    ASSERT_TRUE(f.timer.end().ok());
  };
  // These lambdas hold to_void by reference, which works because it lives until the end of the
  // test, as the table does.
  auto pause = [&](Fixture& f) { return to_void(f.timer.pause()); };
  auto resume = [&](Fixture& f) { return to_void(f.timer.resume()); };
  auto end = [&](Fixture& f) { return to_void(f.timer.end()); };
  auto start = [](Fixture& f) { return f.timer.start(secs(600), f.clock.monotonic_now()); };
  auto start_open = [](Fixture& f) { return f.timer.start(std::nullopt, f.clock.monotonic_now()); };
  // Zero is an error, not another way to ask for an open-ended part; only nullopt does that.
  auto start_zero = [](Fixture& f) { return f.timer.start(secs(0), f.clock.monotonic_now()); };
  using TA = TimerAction;
  using TS = TimerStateKind;
  const std::vector<Case> cases = {
      {"end while idle", idle, end, TimerError::invalid_transition(TA::End, TS::Idle)},
      {"end while ended", ended, end, TimerError::invalid_transition(TA::End, TS::Ended)},
      {"pause while idle", idle, pause, TimerError::invalid_transition(TA::Pause, TS::Idle)},
      {"pause while paused", paused, pause, TimerError::invalid_transition(TA::Pause, TS::Paused)},
      {"pause while ended", ended, pause, TimerError::invalid_transition(TA::Pause, TS::Ended)},
      {"resume while running", running, resume, TimerError::invalid_transition(TA::Resume, TS::Running)},
      {"resume while idle", idle, resume, TimerError::invalid_transition(TA::Resume, TS::Idle)},
      {"start while running", running, start, TimerError::invalid_transition(TA::Start, TS::Running)},
      {"start open while paused", paused, start_open, TimerError::invalid_transition(TA::Start, TS::Paused)},
      {"zero length", idle, start_zero, TimerError::invalid_planned_duration()},
      {"zero length while running", running, start_zero, TimerError::invalid_planned_duration()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    // 30 s is short of the 1500 s span and of the 900 s pause limit, so no automatic end changes
    // the state before the refused call.
    f.clock.advance_secs(30);
    auto before = f.timer.snapshot();
    auto r = c.act(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(f.timer.snapshot(), before);
  }
}

TEST(Timer, ClockMovingBackwardsIsRefusedAndChangesNothing) {
  Fixture f;
  f.start(secs(1500));
  f.clock.advance_secs(100);
  f.observe();
  auto before = f.timer.snapshot();
  f.clock.set(secs(1050));  // earlier than the last observation at 1100
  auto r = f.timer.observe_at(f.clock.monotonic_now());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TimerError::clock_moved_backwards());
  EXPECT_EQ(f.timer.snapshot(), before);
  // pause and end read the clock themselves and must refuse it just as observe_at does.
  EXPECT_EQ(f.timer.pause().error(), TimerError::clock_moved_backwards());
  EXPECT_EQ(f.timer.end().error(), TimerError::clock_moved_backwards());
  EXPECT_EQ(f.timer.state_kind(), TimerStateKind::Running);
  EXPECT_EQ(f.timer.snapshot(), before);

  // A sane reading later proceeds from where the timer stood.
  f.clock.set(secs(1160));
  EXPECT_FALSE(f.observe().has_value());
  // Time counts on from the last accepted observation: 100 s up to 1100, then 60 s up to 1160. The
  // refused reading at 1050 leaves no trace.
  EXPECT_EQ(f.timer.focused(), secs(160));

  ASSERT_TRUE(f.timer.pause().ok());
  // The check also holds while paused, and one second back is enough.
  f.clock.set(secs(1159));
  EXPECT_EQ(f.timer.resume().error(), TimerError::clock_moved_backwards());
  EXPECT_EQ(f.timer.state_kind(), TimerStateKind::Paused);
}

TEST(Timer, SnapshotBeforeAnyStartIsIdleAndEmpty) {
  ManualClock clock;
  Timer t{clock};
  auto s = t.snapshot();
  EXPECT_EQ(s.state, TimerStateKind::Idle);
  EXPECT_EQ(s.planned, secs(0));
  EXPECT_EQ(s.remaining, secs(0));
  EXPECT_EQ(s.focused, secs(0));
  EXPECT_FALSE(s.outcome.has_value());
  EXPECT_FALSE(s.open);
  EXPECT_TRUE(t.observe_at(secs(0)).ok());  // idle: nothing to check
}

TEST(Timer, NextStartClearsThePreviousPart) {
  Fixture f;
  f.start(secs(600));
  f.clock.advance_secs(700);
  ASSERT_TRUE(f.observe().has_value());
  ASSERT_TRUE(f.timer.natural_end().has_value());
  // An ended part can be followed by a new start without any reset, but its natural end is gone
  // afterwards, so it has to be read before.
  f.start(secs(300));
  EXPECT_FALSE(f.timer.natural_end().has_value());
  EXPECT_EQ(f.timer.focused(), secs(0));
  EXPECT_EQ(f.timer.state_kind(), TimerStateKind::Running);
  EXPECT_EQ(f.timer.snapshot().remaining, secs(300));
}

// The literals are spelled out so that an edit to an enum's text table fails here even though it
// still compiles.
TEST(Timer, TextForms) {
  EXPECT_EQ(timer::to_text(TimerStateKind::Idle), "idle");
  EXPECT_EQ(timer::to_text(TimerStateKind::Running), "running");
  EXPECT_EQ(timer::to_text(TimerStateKind::Paused), "paused");
  EXPECT_EQ(timer::to_text(TimerStateKind::Ended), "ended");
  EXPECT_EQ(timer::to_text(EndReason::Manual), "manual");
  EXPECT_EQ(timer::to_text(EndReason::Elapsed), "elapsed");
  EXPECT_EQ(timer::to_text(EndReason::PauseTimeout), "pause_timeout");
  EXPECT_EQ(timer::to_text(TimerAction::Start), "start");
  EXPECT_EQ(timer::to_text(TimerAction::Pause), "pause");
  EXPECT_EQ(timer::to_text(TimerAction::Resume), "resume");
  EXPECT_EQ(timer::to_text(TimerAction::End), "end");
}

}  // namespace
