/*
 * Feeds hand-built effects and snapshots to VisitAnalytics and checks the JSON text of the events
 * that come out. Calls on the same object stand for successive timer operations, because the mark
 * for presence already seen carries over from one to the next. The cases cover when presence is
 * reported, how often the setting is read, and how an outcome becomes a completed or abandoned
 * session.
 */
#include "timer/visit_analytics.hpp"

#include <gtest/gtest.h>

namespace {

using events::EntrySurface;
using events::ReasonCategory;
using events::StartTrigger;
using presence::visit::VisitEffect;
using presence::visit::VisitPhase;
using timer::visit_analytics::SnapshotView;
using timer::visit_analytics::VisitAnalytics;
namespace fx = presence::visit::effect;

// Serialising the events lets the tests look for property names and values as they appear in the
// output, without depending on the rest of the line.
std::vector<std::string> lines(const std::vector<events::AnalyticsEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(base::to_line(events::to_json(e)));
  return out;
}

VisitEffect begun(std::uint64_t planned_secs) {
  return fx::SessionBegun{timer::Duration::from_secs(planned_secs), EntrySurface::WaitingCard, StartTrigger::Manual};
}

// The analytics code reads only the outcome; a snapshot built without one yields no event.
VisitEffect finished(std::uint64_t focused, bool completed, timer::EndReason reason) {
  timer::TimerSnapshot s;
  s.state = timer::TimerStateKind::Ended;
  s.focused = timer::Duration::from_secs(focused);
  s.outcome = timer::SessionOutcome{timer::Duration::from_secs(focused), completed, reason};
  return fx::FocusFinished{s};
}

// The focused seconds become secondsFromStart when presence is first seen during a later poll.
SnapshotView focusing(std::uint64_t focused = 0) { return {focused, VisitPhase::Focusing, ReasonCategory::UserStop}; }

// The user's strength setting, as the store would answer it.
const auto shown = [] { return true; };
const auto hidden = [] { return false; };

// The start itself reports presence, at second 0, and sets the mark that silences later polls of
// the same part.
TEST(VisitAnalytics, StartWithSomeoneVisibleReportsPresenceAtOnce) {
  VisitAnalytics va;
  // PresenceStart yields no event of its own, so two lines remain; 1500 planned seconds become 25
  // minutes.
  auto evs = lines(va.events({fx::PresenceStart{}, begun(1500)}, focusing(), 3, shown));
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_NE(evs[0].find("session_started"), std::string::npos);
  EXPECT_NE(evs[0].find(R"("plannedMinutes":25)"), std::string::npos) << evs[0];
  EXPECT_NE(evs[0].find(R"("presenceBand":"one_to_three")"), std::string::npos) << evs[0];
  EXPECT_NE(evs[0].find(R"("entrySurface":"waiting_card")"), std::string::npos) << evs[0];
  EXPECT_NE(evs[1].find("real_presence_seen"), std::string::npos);
  EXPECT_NE(evs[1].find(R"("secondsFromStart":0)"), std::string::npos) << evs[1];
  EXPECT_TRUE(va.presence_seen_mark());
  EXPECT_TRUE(va.events({}, focusing(60), 3, shown).empty()) << "once per focus part";
}

// The presence band is still sent with the start, as it does not depend on the setting; only the
// presence event is held back.
TEST(VisitAnalytics, HiddenStrengthNeverReportsPresence) {
  VisitAnalytics va;
  auto evs = lines(va.events({begun(0)}, focusing(), 5, hidden));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_NE(evs[0].find(R"("plannedMinutes":0)"), std::string::npos) << "open-ended";
  EXPECT_NE(evs[0].find(R"("presenceBand":"four_to_seven")"), std::string::npos);
  EXPECT_TRUE(va.events({}, focusing(30), 5, hidden).empty());
}

// With nobody visible at the start the mark stays clear, so the first focus poll that sees someone
// reports it, here at second 95.
TEST(VisitAnalytics, LaterPollWhileFocusingReportsTheFirstMoment) {
  VisitAnalytics va;
  EXPECT_EQ(va.events({begun(1500)}, focusing(), 0, shown).size(), 1u);
  // A rest call must not use up the mark, or the focus poll below would stay silent.
  EXPECT_TRUE(va.events({}, {95, VisitPhase::Resting, ReasonCategory::UserStop}, 2, shown).empty())
      << "not while resting";
  auto evs = lines(va.events({}, focusing(95), 2, shown));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_NE(evs[0].find(R"("secondsFromStart":95,"countBucket":"one_to_three")"), std::string::npos) << evs[0];
  EXPECT_TRUE(va.events({}, focusing(96), 2, shown).empty());
}

// The setting lives in the store and the timer worker runs this four times a
// second: it is read only for an operation whose events depend on it, once.
TEST(VisitAnalytics, ReadsTheSettingOnlyWhenAnEventDependsOnIt) {
  const struct {
    const char* name;
    std::vector<VisitEffect> effects;
    SnapshotView snapshot;
    std::uint64_t visible;
    // How often the callback is expected to run. Two starts still cost one read, because the
    // answer is kept for the whole call.
    int reads;
  } cases[] = {
      {"an idle poll", {}, {0, VisitPhase::Absent, ReasonCategory::UserStop}, 3, 0},
      {"a focus poll with nobody visible", {}, focusing(40), 0, 0},
      {"a rest poll with someone visible", {}, {40, VisitPhase::Resting, ReasonCategory::UserStop}, 2, 0},
      {"a start with nobody visible", {begun(600)}, focusing(), 0, 0},
      {"a focus poll with someone visible", {}, focusing(40), 2, 1},
      {"a start with someone visible", {begun(600)}, focusing(), 2, 1},
      {"two starts in one operation", {begun(600), begun(600)}, focusing(), 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VisitAnalytics va;
    // The callback counts each call before answering true.
    int reads = 0;
    (void)va.events(c.effects, c.snapshot, c.visible, [&] { return ++reads, true; });
    EXPECT_EQ(reads, c.reads);
  }
}

// Each row yields one event, as VisitEnded adds none.
TEST(VisitAnalytics, OutcomesBecomeCompletedOrAbandoned) {
  struct Case {
    std::uint64_t focused;
    bool completed;
    timer::EndReason reason;
    ReasonCategory category;
    const char* want;
  };
  // The same completed 1500 seconds count as completed after a user stop but as abandoned after
  // sleep or exit. 299 and 300 seconds sit on either side of the five minute bucket limit, and the
  // last row shows the pause timeout overriding the sleep reason.
  const Case cases[] = {
      {1500, true, timer::EndReason::Elapsed, ReasonCategory::UserStop,
       R"("session_completed","properties":{"elapsedMinutes":25,"presenceSeen":false})"},
      {1500, true, timer::EndReason::Elapsed, ReasonCategory::SystemSleep,
       R"("properties":{"elapsedBucket":"twenty_plus_minutes","reasonCategory":"system_sleep"})"},
      {1500, true, timer::EndReason::Manual, ReasonCategory::AppExit,
       R"("properties":{"elapsedBucket":"twenty_plus_minutes","reasonCategory":"app_exit"})"},
      {299, false, timer::EndReason::Manual, ReasonCategory::UserStop,
       R"("properties":{"elapsedBucket":"under_five_minutes","reasonCategory":"user_stop"})"},
      {300, false, timer::EndReason::PauseTimeout, ReasonCategory::SystemSleep,
       R"("properties":{"elapsedBucket":"five_to_nineteen_minutes","reasonCategory":"pause_timeout"})"},
  };
  for (const auto& c : cases) {
    VisitAnalytics va;
    auto evs = lines(va.events({finished(c.focused, c.completed, c.reason), fx::VisitEnded{}},
                               {0, VisitPhase::Absent, c.category}, 0, shown));
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_NE(evs[0].find(c.want), std::string::npos) << evs[0];
  }
}

// Effects must be handled in order, since a new start clears the mark that the finished part still
// needs.
TEST(VisitAnalytics, CompletedCarriesTheMarkAndEventsKeepEffectOrder) {
  VisitAnalytics va;
  ASSERT_EQ(va.events({begun(600)}, focusing(), 1, shown).size(), 2u);
  // The part elapses and the next one starts in the same operation; the
  // completed event still reports the mark of the part that ended.
  auto evs = lines(
      va.events({finished(600, true, timer::EndReason::Elapsed), fx::RestBegun{}, begun(600)}, focusing(0), 0, shown));
  // Nobody is visible in this second call, so the new start adds no presence event and leaves the
  // mark cleared.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_NE(evs[0].find(R"("presenceSeen":true)"), std::string::npos) << evs[0];
  EXPECT_NE(evs[1].find("session_started"), std::string::npos);
  EXPECT_FALSE(va.presence_seen_mark()) << "cleared by the new start";
  // A finished effect without an outcome produces nothing.
  EXPECT_TRUE(va.events({fx::FocusFinished{timer::TimerSnapshot{}}}, focusing(), 0, shown).empty());
}

}  // namespace
