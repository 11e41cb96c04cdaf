// The road of a focus start: command, timer, observer, store, analytics, events.
#include "app/timer_wiring.hpp"

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "support/app_fixture.hpp"
#include "support/store_fixture.hpp"

namespace {

using timer::ipc::TimerSnapshotDto;
using timer::ipc::shell_commands::planned_duration_bucket;
using timer::ipc::shell_commands::timer_start;

// Turns a snapshot into one line of JSON text, so an emitted payload can be compared with the
// result of the command as a whole and a mismatch prints readably.
std::string json_of(const TimerSnapshotDto& s) {
  base::Json j;
  to_json(j, s);
  return base::to_line(j);
}

std::string error_of(const timer::ipc::TimerCommandError& e) {
  base::Json j;
  to_json(j, e);
  return base::to_line(j);
}

// Drives timer_start with lengths on both sides of each limit. The accepted ranges are 10 to 120
// minutes of focus and 5 to 30 minutes of break, with both ends included.
TEST(TimerStart, LengthsAreCheckedOnlyForANewFocusVisit) {
  struct Case {
    std::uint64_t minutes;
    std::optional<std::uint64_t> break_minutes;
    std::optional<bool> open;
    bool accepted;
    const char* bucket;
  };
  // 9 and 121 fall just outside the focus range, 10 and 120 just inside. 500 passes because open
  // is true, and its bucket is then "open" whatever the length. Breaks of 4 and 31 are refused
  // although a focus of 25 is valid.
  const Case cases[] = {
      {25, std::nullopt, std::nullopt, true, "25m"},
      {9, std::nullopt, std::nullopt, false, ""},
      {121, std::nullopt, std::nullopt, false, ""},
      {10, std::nullopt, std::nullopt, true, "short"},
      {120, std::nullopt, std::nullopt, true, "long"},
      {500, std::nullopt, true, true, "open"},
      {25, 4, std::nullopt, false, ""},
      {25, 31, std::nullopt, false, ""},
      {25, 30, std::nullopt, true, "25m"},
      {50, 5, false, true, "50m"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case makes every start a new visit; a visit left running by an
    // earlier case would change what is being checked.
    testing_support::AppFixture fx;
    auto r = timer_start(*fx.timer, c.minutes, true, std::nullopt, std::nullopt, c.break_minutes, c.open);
    ASSERT_EQ(r.ok(), c.accepted) << c.minutes;
    if (!c.accepted) {
      EXPECT_EQ(error_of(r.error()), R"({"code":"invalid_planned_duration"})");
      EXPECT_TRUE(fx.take_emitted().empty()) << "refused before the timer is touched";
      continue;
    }
    EXPECT_EQ(planned_duration_bucket(r.value()), c.bucket) << c.minutes;
    // The command takes minutes and the snapshot holds seconds: a missing break counts as 5
    // minutes and gives 300, while 30 gives 1800.
    EXPECT_EQ(r.value().break_planned, c.break_minutes.value_or(5) * 60);
  }
}

TEST(TimerStart, PlannedDurationBuckets) {
  // 25 and 50 minutes have buckets of their own between the ranges: 24 is still "short", 30 and 45
  // are "mid", and 60 is already "long".
  const std::pair<std::uint64_t, const char*> cases[] = {{20, "short"}, {24, "short"}, {25, "25m"},  {30, "mid"},
                                                         {45, "mid"},   {50, "50m"},   {60, "long"}, {120, "long"}};
  for (auto [minutes, want] : cases) {
    TimerSnapshotDto s;
    s.planned = minutes * 60;
    EXPECT_EQ(planned_duration_bucket(s), want) << minutes;
  }
}

TEST(TimerObserver, FocusStartRecordsEventsAndEmitsTheSnapshot) {
  testing_support::AppFixture fx;
  auto started =
      timer_start(*fx.timer, 25, true, std::nullopt, events::EntrySurface::Onboarding, std::nullopt, std::nullopt);
  ASSERT_TRUE(started.ok());
  auto emitted = fx.take_emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "timer-snapshot");
  EXPECT_FALSE(emitted[0].target.has_value());
  EXPECT_EQ(base::to_line(emitted[0].payload), json_of(started.value()));

  // A completed session: 25 minutes later the poll finds the part elapsed.
  fx.clock->advance_secs(25 * 60);
  ASSERT_TRUE(fx.timer->poll().ok());
  ASSERT_TRUE(fx.timer->poll().ok());  // the session row drains one per operation

  // Reads the database file directly instead of asking the store, so the test sees what was really
  // written.
  testing_support::RawDb db(fx.store_path());
  auto rows = db.rows("SELECT focused_sec, completed, end_reason FROM sessions");
  ASSERT_EQ(rows.size(), 1u);
  // Columns come back as text. The clock moved 25 * 60 = 1500 seconds, the full planned part,
  // hence completed is 1 and the reason is "elapsed".
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1500", "1", "elapsed"}));
  auto names = db.rows("SELECT json_extract(payload_json, '$.eventName') FROM events ORDER BY id");
  // More events may follow, so the size is a lower bound and just the order of the first two is
  // fixed.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0][0], "session_started");
  EXPECT_EQ(names[1][0], "session_completed");
  auto surface = db.rows("SELECT json_extract(payload_json, '$.properties.entrySurface') FROM events LIMIT 1");
  EXPECT_EQ(surface[0][0], "onboarding");
}

TEST(TimerObserver, PollWithoutEffectsStillEmitsAndTheWorkerCycleSendsPresence) {
  testing_support::AppFixture fx;
  timer::ipc::shell_commands::worker_cycle(fx.app);
  // Both events travel in one main-loop task, so the pages get them in one call.
  EXPECT_EQ(fx.app.run_pending(), 1u);
  auto emitted = fx.take_emitted();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].event, "timer-snapshot");
  // No visit was started, yet the poll of an idle timer still yields a snapshot, and its revision
  // is already 1.
  EXPECT_EQ(emitted[0].payload["revision"], 1);
  EXPECT_EQ(emitted[1].event, "pelorine-presence-state");
  EXPECT_EQ(
      base::to_line(emitted[1].payload),
      R"({"measurementRevision":0,"visitGeneration":0,"connection":"offline","visibleCount":0,"members":[],"receivedEmote":null})");
}

TEST(TimerObserver, FocusAdmissionFollowsTheStore) {
  testing_support::AppFixture fx;
  EXPECT_TRUE(fx.store->admits_focus_session());
  // Replaces the admission that the fixture installed. The length of 25 is valid, so the refusal
  // below can come from this callback alone, and its error names the action that was refused.
  fx.timer->set_focus_admission([] { return false; });
  auto r = timer_start(*fx.timer, 25, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_of(r.error()), R"({"code":"state_unavailable","action":"start"})");
}

TEST(TimerObserver, FocusStartAndOutcomeReachMeasurementsRecorder) {
  testing_support::AppFixture fx;
  auto gate = fx.measurement->producer().gate();
  // The receiver can be taken once; the second attempt below yields nothing, so two readers can't
  // split the inputs between them.
  auto rx = fx.measurement->take_receiver();
  ASSERT_TRUE(rx);
  EXPECT_FALSE(fx.measurement->take_receiver());
  // Consent in force from well before now until well after.
  gate->recording = true;
  // The permit is dated by the measurement clock, not by the fixture's clock that advance_secs
  // moves. It runs from one hour before now to one day after.
  const std::int64_t now = timer::native_clock::measurement_time().first;
  gate->publish(0, measurement::Permit{"id", now - 3600, now + 86'400});

  auto started = timer_start(*fx.timer, 25, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(started.ok());
  fx.clock->advance_secs(25 * 60);
  ASSERT_TRUE(fx.timer->poll().ok());

  namespace in = measurement::runtime::input;
  std::vector<measurement::runtime::Input> inputs;
  while (auto i = rx->try_recv()) inputs.push_back(std::move(*i));
  // Start and end are looked for at the front and back of the queue, which leaves room for other
  // inputs between them.
  ASSERT_GE(inputs.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<in::FocusStarted>(inputs.front().event));
  // A focus is identified by generation and sequence together, and both must match the snapshot
  // that the command returned.
  EXPECT_EQ(inputs.front().focus, (measurement::display::FocusId{started->generation, started->focus_sequence}));
  auto* ended = std::get_if<in::FocusEnded>(&inputs.back().event);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->result, 0);
}

}  // namespace
