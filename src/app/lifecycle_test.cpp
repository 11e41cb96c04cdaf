// Sleep, wake and the exit preparation against a started application.
#include "app/lifecycle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "support/app_fixture.hpp"
#include "support/fault_vfs.hpp"
#include "support/log_capture.hpp"
#include "support/store_fixture.hpp"
#include "support/time_scale.hpp"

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

// A store that refuses every new row (a full disk, a lock that never goes):
// the exit tries the running session's record again for about two seconds
// (here on a manual clock), then tells of the loss in the log and on
// standard error. A store that takes it in the meantime loses nothing.
TEST(ExitPreparation, ASessionTheStoreKeepsRefusingIsRetriedThenReportedLost) {
  for (const bool recovers : {false, true}) {
    SCOPED_TRACE(recovers ? "the store takes it on a later try" : "the store keeps refusing");
    testing_support::LogCapture log;
    AppFixture fx;
    start_and_focus(fx, 600, /*paused=*/false);
    RawDb(fx.store_path()).exec("CREATE TRIGGER no_rows BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'x'); END");
    std::chrono::steady_clock::time_point now{};
    int pauses = 0;
    store::ipc::ExitRetry retry;
    retry.now = [&] { return now; };
    retry.pause = [&](std::chrono::milliseconds d) {
      now += d;
      if (++pauses == 3 && recovers) RawDb(fx.store_path()).exec("DROP TRIGGER no_rows");
    };

    testing::internal::CaptureStderr();
    measurement::shell_commands::ShellShutdown(fx.app, retry).prepare();
    const std::string err = testing::internal::GetCapturedStderr();

    auto rows = RawDb(fx.store_path()).rows("SELECT focused_sec, end_reason FROM sessions");
    auto lines = log.take();
    const bool lost_logged =
        std::find(lines.begin(), lines.end(), "local_store_sessions_lost sessions=1") != lines.end();
    if (recovers) {
      EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"600", "manual"}}));
      EXPECT_FALSE(lost_logged);
      EXPECT_EQ(err, "");
      EXPECT_EQ(pauses, 3);
    } else {
      EXPECT_TRUE(rows.empty());
      EXPECT_TRUE(lost_logged) << testing::PrintToString(lines);
      EXPECT_NE(err.find("1 finished focus session(s) could not be saved"), std::string::npos) << err;
      EXPECT_LE(now - std::chrono::steady_clock::time_point{}, std::chrono::milliseconds(2000));
      EXPECT_GE(pauses, 3);
    }
    // The visit's end is recorded either way (events are another table).
    EXPECT_EQ(abandoned(fx).size(), 1u);
  }
}

// The exit after a lost display waits a bounded time for the visit's record.
// A store whose disk stops answering (every write hangs) outlasts that bound:
// the process then ends with status 1 and says on standard error that the
// running focus may not have been saved. In a child process, since the
// hung write never returns.
TEST(ExitWithoutLoop, AStoreWriteThatNeverEndsIsToldOnStandardErrorAtTheBound) {
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(err[1], STDERR_FILENO);
    testing_support::FaultVfs disk({testing_support::FaultVfs::Op::Write, INT_MAX});
    AppFixture fx;
    if (!timer::ipc::shell_commands::timer_start(*fx.timer, 60, true, std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt)
             .ok()) {
      std::_Exit(3);
    }
    fx.clock->advance_secs(600);
    disk.replan({testing_support::FaultVfs::Op::Write, 1, true, SQLITE_IOERR_WRITE, /*block=*/true});
    std::_Exit(measurement::shell_commands::exit_without_loop(fx.app, std::chrono::milliseconds(200)));
  }
  ::close(err[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + testing_support::scaled(std::chrono::seconds(20));
  for (char buf[512];;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{err[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  // The output closes as the child ends; its status follows at once.
  int status = 0;
  bool ended = false;
  while (!(ended = ::waitpid(child, &status, WNOHANG) == child) && std::chrono::steady_clock::now() < deadline) {
    ::usleep(10'000);
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the exit waited for the store: " << text;
  }
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  EXPECT_NE(text.find("PELORINE: the exit ended before its work was done; the running focus session may not have "
                      "been saved\n"),
            std::string::npos)
      << text;
}

}  // namespace
