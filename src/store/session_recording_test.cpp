/*
 * Feeds batches of visit effects to the store through observe_timer and reads the SQLite file back
 * over separate connections to see which focus sessions became rows. A start is only remembered in
 * memory; the matching finish turns it into a row, or into a waiting record when the write fails.
 * Waiting records drain oldest first, one for each later observation, or together when
 * write_pending_sessions_at_exit runs. The first fixture makes writes fail with a trigger or a
 * lock, the second with a full disk or a lock. Wall time and the exit's pauses are set by hand,
 * but waiting on a locked file takes real time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <iterator>

#include "store/ipc.hpp"
#include "support/fault_vfs.hpp"
#include "support/manual_clock.hpp"
#include "support/store_fixture.hpp"

namespace store::ipc {
namespace {

using namespace std::chrono_literals;
using presence::visit::VisitEffect;
namespace effect = presence::visit::effect;
using testing_support::ManualEpochClock;
using testing_support::ManualLocalDayClock;
using testing_support::RawDb;
using testing_support::ScratchDir;
using Rows = std::vector<std::vector<std::string>>;

VisitEffect begun(std::uint64_t planned_secs = 1500) {
  return effect::SessionBegun{timer::Duration::from_secs(planned_secs), events::EntrySurface::WaitingCard,
                              events::StartTrigger::Manual};
}

// Builds an ended snapshot whose outcome repeats the focused time. The focused value is one
// nanosecond short of the next second, so 1500 goes in as 1500.999999999 and must be stored as
// 1500, not 1501. A test that starts with another planned length passes the same one here.
VisitEffect finished(std::uint64_t focused_secs, bool completed, timer::EndReason reason,
                     std::uint64_t planned_secs = 1500) {
  timer::TimerSnapshot s;
  s.planned = timer::Duration::from_secs(planned_secs);
  s.focused = timer::Duration{focused_secs, 999'999'999};  // the fraction is dropped
  s.outcome = timer::SessionOutcome{s.focused, completed, reason};
  s.state = timer::TimerStateKind::Ended;
  return effect::FocusFinished{s};
}

class SessionRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = SqliteStore::open(dir_.store_path());
    ASSERT_TRUE(store.ok());
    ipc_ = std::make_unique<StoreIpc>(std::move(store).value(), std::make_shared<ManualLocalDayClock>(), wall_);
  }

  // One call is one observation. An empty list still matters: it carries no effects but lets the
  // store try one waiting record.
  CommandResult<void> observe(std::vector<VisitEffect> effects) { return ipc_->observe_timer(effects); }
  // Reads through a connection of its own, so it sees only what the store has committed. Every
  // column comes back as text, which is why the tests compare strings.
  Rows sessions() {
    return RawDb(dir_.store_path())
        .rows("SELECT started_at, planned_sec, focused_sec, completed, end_reason FROM sessions ORDER BY id");
  }
  // The trigger is kept in the database file, so it goes on aborting the store's inserts after
  // this short-lived connection has closed, until unblock_inserts drops it.
  void block_inserts() {
    RawDb(dir_.store_path())
        .exec("CREATE TRIGGER no_rows BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  }
  void unblock_inserts() { RawDb(dir_.store_path()).exec("DROP TRIGGER no_rows"); }

  // Members are destroyed in reverse order, so the store in ipc_ goes before the directory that
  // holds its file.
  ScratchDir dir_;
  // Shared with the store, so a test can move the time between two observations after SetUp has
  // handed the clock over.
  std::shared_ptr<ManualEpochClock> wall_ = std::make_shared<ManualEpochClock>(1'700'000'000);
  std::unique_ptr<StoreIpc> ipc_;
};

TEST_F(SessionRecordingTest, StartAndFinishBecomeOneRow) {
  ASSERT_TRUE(observe({effect::PresenceStart{}, begun()}).ok());
  EXPECT_TRUE(sessions().empty());
  // The finish comes 1500 s after the start, yet the row must keep 1700000000, the time at which
  // the start was observed.
  wall_->set(1'700'001'500);
  ASSERT_TRUE(observe({effect::RestBegun{}, finished(1500, true, timer::EndReason::Elapsed)}).ok());
  EXPECT_EQ(sessions(), (Rows{{"1700000000", "1500", "1500", "1", "elapsed"}}));

  wall_->set(-20);  // a clock before the epoch starts at 0
  ASSERT_TRUE(observe({begun(0)}).ok());
  ASSERT_TRUE(observe({finished(299, false, timer::EndReason::PauseTimeout, 0), effect::VisitEnded{}}).ok());
  EXPECT_EQ(sessions().back(), (std::vector<std::string>{"0", "0", "299", "0", "pause_timeout"}));
}

TEST_F(SessionRecordingTest, FinishWithoutARememberedStartWritesNothing) {
  // With no start to pair it with, a finish is not an error: the call succeeds and there is simply
  // nothing to write.
  ASSERT_TRUE(observe({finished(60, false, timer::EndReason::Manual)}).ok());
  // A finish whose snapshot carries no outcome, or is not ended, leaves the start.
  ASSERT_TRUE(observe({begun()}).ok());
  timer::TimerSnapshot running;
  running.state = timer::TimerStateKind::Running;
  ASSERT_TRUE(observe({effect::FocusFinished{running}}).ok());
  EXPECT_TRUE(sessions().empty());
  ASSERT_TRUE(observe({finished(60, false, timer::EndReason::Manual)}).ok());
  EXPECT_EQ(sessions().size(), 1u);
  // The finish before this one used up the start, so a repeated finish must not add a second row.
  ASSERT_TRUE(observe({finished(60, false, timer::EndReason::Manual)}).ok());
  EXPECT_EQ(sessions().size(), 1u);
}

TEST_F(SessionRecordingTest, UnknownEndReasonStopsTheWalk) {
  ASSERT_TRUE(observe({begun()}).ok());
  // The cast makes a reason with no enumerator. The observation must fail before any row is
  // written, and it must not use up the remembered start.
  auto r = observe({finished(60, true, static_cast<timer::EndReason>(9)), begun()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, codes::kInvalidTimerOutcome);
  EXPECT_TRUE(sessions().empty());
  // The start stays remembered, so a proper finish still records it.
  wall_->set(1'800'000'000);
  ASSERT_TRUE(observe({finished(60, true, timer::EndReason::Manual)}).ok());
  EXPECT_EQ(sessions(), (Rows{{"1700000000", "1500", "60", "1", "manual"}}));
}

TEST_F(SessionRecordingTest, BacklogDrainsOneRowPerObservationInOrder) {
  block_inserts();
  for (std::uint64_t focused : {100, 200}) {
    // With a backlog every observation reports the failed write, but the
    // start is still remembered.
    (void)observe({begun()});
    // The first pass leaves 100 waiting and the second adds 200 behind it, so the backlog holds
    // two records when the trigger is dropped.
    auto r = observe({finished(focused, true, timer::EndReason::Manual)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, codes::kLocalStoreUnavailable);
  }
  unblock_inserts();
  ASSERT_TRUE(observe({}).ok());
  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_EQ(sessions()[0][2], "100");
  ASSERT_TRUE(observe({}).ok());
  ASSERT_EQ(sessions().size(), 2u);
  EXPECT_EQ(sessions()[1][2], "200");
  // The backlog is empty by now; one more observation must succeed without writing a row twice.
  ASSERT_TRUE(observe({}).ok());
  EXPECT_EQ(sessions().size(), 2u);
}

// Another process holding the file past the statement bound: the finish
// reports the store unavailable after about that bound, nothing reaches the
// file, and the session is written once the lock goes.
TEST_F(SessionRecordingTest, ALongLockDelaysTheRowWithoutLosingIt) {
  ASSERT_TRUE(observe({begun()}).ok());
  const auto path = dir_.store_path();
  auto bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  RawDb holder(path);
  // A second connection plays the other process. Its exclusive transaction blocks the store, and
  // the file is copied only after the lock is held, so the later comparison covers just the time
  // of the failed finish.
  ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE; INSERT INTO settings VALUES ('show_time', 'true')"), SQLITE_OK);
  const auto before = bytes();

  const auto started = std::chrono::steady_clock::now();
  auto r = observe({finished(1500, true, timer::EndReason::Elapsed)});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, codes::kLocalStoreUnavailable);
  // The lower bound shows that the store waited out its busy timeout instead of failing at once;
  // the upper one leaves room for a slow machine but not for an unbounded wait.
  EXPECT_GE(took, kStatementBusyTimeout);
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_EQ(bytes(), before);

  ASSERT_EQ(holder.exec("COMMIT"), SQLITE_OK);
  ASSERT_TRUE(observe({}).ok());
  EXPECT_EQ(sessions(), (Rows{{"1700000000", "1500", "1500", "1", "elapsed"}}));
}

TEST_F(SessionRecordingTest, AdmissionStopsAtTheLimit) {
  block_inserts();
  // Each pass adds one waiting record with its index as the focused seconds, 0 to 2046, so the
  // rows can later be told apart by value.
  for (std::size_t i = 0; i < kPendingSessionLimit - 1; ++i) {
    (void)observe({begun()});
    ASSERT_FALSE(observe({finished(i, true, timer::EndReason::Manual)}).ok());
  }
  EXPECT_TRUE(ipc_->admits_focus_session());  // 2047 waiting
  (void)observe({begun()});
  // A running session counts towards the limit because its finish will need a place in the
  // backlog.
  EXPECT_FALSE(ipc_->admits_focus_session());  // 2047 waiting and one running

  ASSERT_FALSE(observe({finished(7777, true, timer::EndReason::Manual)}).ok());
  EXPECT_FALSE(ipc_->admits_focus_session());  // 2048 waiting

  // A start that arrives anyway is refused and never recorded.
  auto refused = observe({begun(), finished(8888, true, timer::EndReason::Manual)});
  ASSERT_FALSE(refused.ok());
  // A blocked insert gives this same code, so the error alone doesn't prove the refusal. The row
  // count and the last row, 7777 rather than 8888, do that below.
  EXPECT_EQ(refused.error().code, codes::kLocalStoreUnavailable);

  unblock_inserts();
  // Each observation drains one record, so emptying a full backlog takes as many calls as the
  // limit.
  for (std::size_t i = 0; i < kPendingSessionLimit; ++i) ASSERT_TRUE(observe({}).ok());
  auto rows = sessions();
  ASSERT_EQ(rows.size(), kPendingSessionLimit);
  EXPECT_EQ(rows.back()[2], "7777");
  EXPECT_EQ(rows.front()[2], "0");
  EXPECT_TRUE(ipc_->admits_focus_session());
}

// The exit's tries on a manual steady clock: each pause moves it on.
struct ManualRetry {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> pauses;
  // Runs after the pause has been noted but before the time moves on, so a hook can tell from
  // pauses.size() which pause it is in.
  std::function<void()> during_pause;
  // Both callbacks point back to this object, so it must stay in place for as long as the returned
  // ExitRetry is in use.
  ExitRetry retry() {
    ExitRetry r;
    r.now = [this] { return now; };
    r.pause = [this](std::chrono::milliseconds d) {
      pauses.push_back(d);
      if (during_pause) during_pause();
      now += d;
    };
    return r;
  }
};

using Millis = std::vector<std::chrono::milliseconds>;

// A disk that fills up after the store was opened: each finished session
// stays waiting, and the exit tries them again within its budget.
class SessionsAtExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = SqliteStore::open(dir_.store_path());
    ASSERT_TRUE(store.ok());
    ipc_ = std::make_unique<StoreIpc>(std::move(store).value(), std::make_shared<ManualLocalDayClock>(), wall_);
  }
  void finish_sessions_on_a_full_disk(int n) {
    // From here every finish meets SQLITE_FULL until a test sets another plan. SetUp has already
    // opened the store, so only the session writes are hit.
    disk_.replan({testing_support::FaultVfs::Op::Write, 1, true, SQLITE_FULL});
    for (int i = 1; i <= n; ++i) {
      // With a record waiting, each observation reports its failed write.
      (void)ipc_->observe_timer(std::vector<VisitEffect>{begun()});
      ASSERT_FALSE(
          ipc_->observe_timer(std::vector<VisitEffect>{finished(60 * i, true, timer::EndReason::Manual)}).ok());
    }
  }
  Rows focused() { return RawDb(dir_.store_path()).rows("SELECT focused_sec FROM sessions ORDER BY id"); }

  // Declared first, gone last: the store's connection goes through it.
  testing_support::FaultVfs disk_{{testing_support::FaultVfs::Op::Write, INT_MAX, false, SQLITE_FULL}};
  ScratchDir dir_;
  std::shared_ptr<ManualEpochClock> wall_ = std::make_shared<ManualEpochClock>(1'700'000'000);
  std::unique_ptr<StoreIpc> ipc_;
  ManualRetry clock_;
};

TEST_F(SessionsAtExitTest, AFullDiskGetsAFewTriesWithinTheBudgetThenCountsTheLoss) {
  finish_sessions_on_a_full_disk(2);
  const int failed_before = disk_.failed();
  // The return value is the number of sessions still unwritten when the tries end.
  EXPECT_EQ(ipc_->write_pending_sessions_at_exit(clock_.retry()), 2u);
  // Tries at 0, 0.1, 0.3, 0.7, 1.5 and, the last pause cut short, at 2 s.
  EXPECT_EQ(clock_.pauses, (Millis{100ms, 200ms, 400ms, 800ms, 500ms}));
  // Five pauses mean six tries. This is a lower bound because one try may fail more than one disk
  // write.
  EXPECT_GE(disk_.failed() - failed_before, 6) << "every try reaches the disk";
  EXPECT_TRUE(focused().empty());
}

TEST_F(SessionsAtExitTest, WritesThatSucceedOnALaterTryLoseNothing) {
  EXPECT_EQ(ipc_->write_pending_sessions_at_exit(clock_.retry()), 0u);
  EXPECT_TRUE(clock_.pauses.empty()) << "nothing waiting, nothing to wait for";

  finish_sessions_on_a_full_disk(3);
  clock_.during_pause = [&] {
    // The disk recovers during the second pause, so the tries at 0 and 100 ms fail and the one at
    // 300 ms succeeds. All three sessions are then written without a further pause, unlike the
    // one-by-one drain of observe_timer.
    if (clock_.pauses.size() == 2) disk_.replan({testing_support::FaultVfs::Op::Write, INT_MAX, false, SQLITE_FULL});
  };
  EXPECT_EQ(ipc_->write_pending_sessions_at_exit(clock_.retry()), 0u);
  EXPECT_EQ(clock_.pauses, (Millis{100ms, 200ms}));
  EXPECT_EQ(focused(), (Rows{{"60"}, {"120"}, {"180"}}));
}

// Another process holding the file: the lock goes during the first pause.
TEST_F(SessionsAtExitTest, AStoreLockedByAnotherProcessIsWrittenOnceTheLockGoes) {
  auto holder = std::make_unique<RawDb>(dir_.store_path());
  ASSERT_EQ(holder->exec("BEGIN EXCLUSIVE; INSERT INTO settings VALUES ('show_time', 'true')"), SQLITE_OK);
  // This succeeds although the file is locked, since a start alone needs no write; the finish
  // after it is the first to meet the lock.
  ASSERT_TRUE(ipc_->observe_timer(std::vector<VisitEffect>{begun()}).ok());
  ASSERT_FALSE(ipc_->observe_timer(std::vector<VisitEffect>{finished(1500, true, timer::EndReason::Elapsed)}).ok());
  // A second pause would run COMMIT with no transaction open and fail this assertion, so the hook
  // also checks that one pause is enough.
  clock_.during_pause = [&] { ASSERT_EQ(holder->exec("COMMIT"), SQLITE_OK); };
  EXPECT_EQ(ipc_->write_pending_sessions_at_exit(clock_.retry()), 0u);
  EXPECT_EQ(clock_.pauses, (Millis{100ms}));
  holder.reset();
  EXPECT_EQ(focused(), (Rows{{"1500"}}));
}

}  // namespace
}  // namespace store::ipc
