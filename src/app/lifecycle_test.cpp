// Sleep, wake and the exit preparation against a started application.
#include "app/lifecycle.hpp"

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "support/store_fixture.hpp"

namespace {

using testing_support::AppFixture;
using testing_support::RawDb;

std::vector<std::vector<std::string>> abandoned(const AppFixture& fx) {
  RawDb db(fx.store_path());
  return db.rows(
      "SELECT json_extract(payload_json, '$.properties.elapsedBucket'), "
      "json_extract(payload_json, '$.properties.reasonCategory') FROM events "
      "WHERE json_extract(payload_json, '$.eventName') = 'session_abandoned' ORDER BY id");
}

void start_and_focus(AppFixture& fx, std::uint64_t secs, bool paused) {
  ASSERT_TRUE(timer::ipc::shell_commands::timer_start(*fx.timer, 60, true, std::nullopt, std::nullopt, std::nullopt,
                                                      std::nullopt)
                  .ok());
  fx.clock->advance_secs(secs);
  if (paused) {
    ASSERT_TRUE(fx.timer->pause_visit(std::nullopt).ok());
  }
}

TEST(WillSleep, EndsTheVisitAndRecordsOneAbandonedSessionByBucket) {
  const std::pair<std::uint64_t, const char*> cases[] = {{299, "under_five_minutes"},
                                                         {300, "five_to_nineteen_minutes"},
                                                         {1199, "five_to_nineteen_minutes"},
                                                         {1200, "twenty_plus_minutes"}};
  for (auto [secs, bucket] : cases) {
    AppFixture fx;
    start_and_focus(fx, secs, /*paused=*/true);
    lifecycle::macos::on_will_sleep(fx.app);
    auto rows = abandoned(fx);
    ASSERT_EQ(rows.size(), 1u) << secs << ": the handler's own event is dropped after the visit's";
    EXPECT_EQ(rows[0], (std::vector<std::string>{bucket, "system_sleep"})) << secs;
    auto poll = fx.timer->poll();
    ASSERT_TRUE(poll.ok());
    EXPECT_EQ(poll.value().visit, presence::visit::VisitPhase::Absent);
  }
}

TEST(WillSleep, IdleTimerRecordsNothing) {
  AppFixture fx;
  lifecycle::macos::on_will_sleep(fx.app);
  EXPECT_TRUE(abandoned(fx).empty());
  EXPECT_EQ(fx.timer->poll().value().state, timer::TimerStateKind::Idle);
}

TEST(DidWake, CatchesUpAndEmitsThePresenceSnapshotOnce) {
  AppFixture fx;
  start_and_focus(fx, 10, false);
  fx.take_emitted();
  fx.clock->advance_secs(3600);  // slept through the end of the part
  lifecycle::macos::on_did_wake(fx.app);
  auto emitted = fx.take_emitted();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].event, "timer-snapshot");
  EXPECT_NE(emitted[0].payload["state"], "running");
  EXPECT_EQ(emitted[1].event, "pelorine-presence-state");
}

TEST(ExitPreparation, QuittingDuringAPausedSessionRecordsAppExit) {
  AppFixture fx;
  start_and_focus(fx, 600, /*paused=*/true);
  measurement::shell_commands::ShellShutdown(fx.app).prepare();
  auto rows = abandoned(fx);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"five_to_nineteen_minutes", "app_exit"}));
}

}  // namespace
