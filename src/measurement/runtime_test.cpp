// The recorder runtime against real SQLite in a temporary folder, the
// in-memory keychain and a UTC clock set by hand.
#include "measurement/runtime.hpp"

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "support/measurement_rig.hpp"
#include "support/time_scale.hpp"

namespace measurement::runtime {
namespace {

using testing_support::MemoryKeychain;
using timer::Duration;

using testing_support::MeasurementRig;
using Rig = MeasurementRig;
constexpr std::int64_t kStart = testing_support::kMeasurementStart;

// An empty result stands for both a timeout and a lost sender, and the status tells them apart.
// Capacity 2 takes 1 and 2, refuses 3, and gives them back in order.
TEST(MeasurementChannel, RefusesWhenFullOrUnheardAndCountsSenders) {
  auto [tx, rx] = channel::bounded<int>(2);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(tx.try_send(a), channel::SendResult::Sent);
  EXPECT_EQ(tx.try_send(b), channel::SendResult::Sent);
  EXPECT_EQ(tx.try_send(c), channel::SendResult::Full);
  EXPECT_EQ(c, 3);  // left with the caller
  {
    auto clone = tx;
    EXPECT_EQ(rx.sender_count(), 2u);
  }
  EXPECT_EQ(rx.sender_count(), 1u);
  channel::RecvStatus st;
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(1), st), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_FALSE(rx.recv_timeout(std::chrono::milliseconds(1), st));
  EXPECT_EQ(st, channel::RecvStatus::TimedOut);
  EXPECT_EQ(tx.try_send(c), channel::SendResult::Sent);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(&st), 3);  // what was sent before the last sender left
  // The hour must not be waited out: with the last sender gone and the queue empty, the receiver
  // has to return at once, or the test would hang here.
  EXPECT_FALSE(rx.recv_timeout(std::chrono::hours(1), st));
  EXPECT_EQ(st, channel::RecvStatus::Disconnected);

  auto [tx2, rx2] = channel::bounded<int>(1);
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx2.try_send(a), channel::SendResult::Disconnected);
}

// Refusals that follow from the permit or the gate cost nothing, while an input lost to a full or
// abandoned channel counts as one loss. Both start - 1 and the end itself lie outside the
// interval.
TEST(MeasurementProducer, DropsInputsOutsideThePermitAndCountsRefusedOnes) {
  struct Case {
    const char* name;
    // Runs after the permit is issued and the input is built, so a case spoils one condition of an
    // input that would otherwise be queued.
    std::function<void(Rig&, Input&)> arrange;
    bool queued;
    std::uint64_t losses;
  };
  const Case cases[] = {
      {"valid", [](Rig&, Input&) {}, true, 0},
      {"withdrawal in flight", [](Rig& r, Input&) { r.gate->advance_sequence(); }, false, 0},
      {"intake closed", [](Rig& r, Input&) { r.gate->closed = true; }, false, 0},
      {"not recording", [](Rig& r, Input&) { r.gate->recording = false; }, false, 0},
      {"captured before the interval", [](Rig&, Input& in) { in.at = in.permit->start - 1; }, false, 0},
      {"captured at its end", [](Rig&, Input& in) { in.at = in.permit->end; }, false, 0},
      {"channel full",
       [](Rig& r, Input& in) {
         // Fills the channel with copies of the same valid input, so the send in the loop below is
         // the first one refused and the loss count is exactly 1.
         for (std::size_t i = 0; i < kChannelCapacity; ++i) r.producer.send(in);
       },
       false, 1},
      {"no recorder", [](Rig& r, Input&) { auto gone = std::move(r.channel.second); }, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto permit = r.turn_on();
    ASSERT_TRUE(permit);
    Input in = r.focus_input(input::FocusStarted{}, {1, 1}, permit, 1);
    c.arrange(r, in);
    r.producer.send(in);
    EXPECT_EQ(permit->total_losses.load(), c.losses);
    EXPECT_EQ(permit->pending_losses.load(), c.losses);
    if (c.queued) {
      EXPECT_TRUE(r.channel.second.try_recv());
    }
  }
}

// The core privacy property: nothing captured before a withdrawal is written
// after it, and dropping it is no loss.
TEST(MeasurementRecorder, InputsQueuedBeforeAWithdrawalAreNeverWritten) {
  // The run without a withdrawal is the control: it proves that these inputs do produce rows, so
  // the empty tables in the other run come from the withdrawal.
  for (bool withdrawn : {false, true}) {
    SCOPED_TRACE(withdrawn ? "turned off before the recorder ran" : "still on");
    Rig r;
    auto permit = r.turn_on();
    ASSERT_TRUE(permit);
    const std::string id = permit->measurement_id;
    r.producer.send(r.focus_input(input::FocusStarted{daily::StartTrigger::Manual}, {1, 1}, permit, 10));
    attempt::Guard guard(r.producer.attempts_with_clock(r.utc)(attempt::Kind::PresenceConnection));
    guard.finish(attempt::AttemptResult::Succeeded);
    r.producer.send(r.focus_input(input::FocusEnded{false, {0, 0}, 0}, {1, 1}, permit, 20));
    if (withdrawn) r.gate->advance_sequence();
    r.drain();

    EXPECT_EQ(permit->total_losses.load(), 0u);
    EXPECT_EQ(r.dropped(), 0);
    if (withdrawn) {
      for (const char* table : {"measurement_daily", "measurement_payload_outbox", "measurement_operations"}) {
        EXPECT_LE(r.rows_of(table, id), 0) << table;
      }
    } else {
      auto d = r.day();
      ASSERT_TRUE(d);
      EXPECT_EQ(d->counters.manual_starts, 1u);
      EXPECT_EQ(d->counters.completed_sessions, 1u);
      EXPECT_EQ(d->connection, (daily::AttemptCounts{1, 1, 0}));
    }
    EXPECT_FALSE(r.gate->recording);
  }
}

TEST(MeasurementRecorder, AttemptsAreBoundedAndWrittenWithTheirOutcome) {
  {
    Rig r;
    auto permit = r.turn_on();
    auto attempts = r.producer.attempts_with_clock(r.utc);
    std::vector<attempt::Guard> open;
    for (std::size_t i = 0; i < kMaxOpenAttempts; ++i) {
      open.emplace_back(attempts(attempt::Kind::PresenceConnection));
      ASSERT_TRUE(open.back().holds()) << i;
    }
    // The open attempts are all of one kind and this one is of another, so the limit is shared
    // between kinds. The refusal itself is recorded as a loss.
    EXPECT_FALSE(attempts(attempt::Kind::Update));
    EXPECT_EQ(permit->total_losses.load(), 1u);
    open.clear();
    r.drain();
    EXPECT_EQ(r.gate->open_attempts.load(), 0u);  // released with the last reference
  }

  struct Case {
    const char* name;
    std::optional<attempt::AttemptResult> result;  // none: the guard is dropped
    // Attempts, successes, failures. An unknown outcome raises the first alone, so the last two
    // need not add up to it.
    daily::AttemptCounts counts;
  };
  const Case cases[] = {
      {"succeeded", attempt::AttemptResult::Succeeded, {1, 1, 0}},
      {"failed", attempt::AttemptResult::Failed, {1, 0, 1}},
      {"guard dropped: unknown", std::nullopt, {1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.turn_on();
    {
      // The guard must go out of scope before the drain, because in the case without a result its
      // destructor is what ends the attempt.
      attempt::Guard g(r.producer.attempts_with_clock(r.utc)(attempt::Kind::Update));
      ASSERT_TRUE(g.holds());
      if (c.result) g.finish(*c.result);
    }
    r.drain();
    auto d = r.day();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->update, c.counts);
    // Start and end of an attempt share one row, and its state is finished even when the outcome
    // is unknown.
    EXPECT_EQ(r.scalar("SELECT count(*) FROM measurement_operations"), 1);
    auto g = r.store->lock();
    auto s = g->measurement->connection().prepare("SELECT state FROM measurement_operations");
    ASSERT_TRUE(s->step().value());
    auto state = daily::decode_state(*s->column_text(0));
    ASSERT_TRUE(state.ok());
    EXPECT_TRUE(state->finished);
  }
}

// Each try is detected from outside, by a rise in the number of keychain calls. The waits double
// from 1 to 32 seconds and then stay there: 0, +1, +2, +4, +8, +16, +32, +32 gives the eight times
// up to 95. The eighth failure drops the write as one loss, and the loop runs on to 200 to show
// that no ninth try follows.
TEST(MeasurementRecorder, FailedWritesAreRetriedWithGrowingDelaysThenCountedAsOneLoss) {
  Rig r;
  auto permit = r.turn_on();
  auto op = r.store->with(r.now, [&](Measurement& m) -> Result<daily::OperationData> {
    auto prepared = m.prepare_captured_operation(permit->measurement_id, daily::OperationKind::update(), r.now, r.now);
    if (!prepared) return fail(prepared.error());
    if (auto s = m.apply(*prepared.value(), OperationEvent::start(), r.now); !s) return fail(s.error());
    return *prepared.value();
  });
  ASSERT_TRUE(op.ok());

  Worker w(*r.gate, *r.store, r.utc);
  // The injected fault makes writes fail at their keychain read, which is also what makes the
  // tries countable.
  r.keychain->fail(MemoryKeychain::Op::Get, std::string(kProtectedAccount));
  w.retain(permit, op.value(), WriteKind::AttemptEnd, 0);
  std::vector<std::int64_t> tried;
  for (std::int64_t t = 0; t <= 200; ++t) {
    r.now = kStart + t;
    const auto calls = r.keychain->calls().size();
    w.retry();
    if (r.keychain->calls().size() != calls) tried.push_back(t);
  }
  EXPECT_EQ(tried, (std::vector<std::int64_t>{0, 1, 3, 7, 15, 31, 63, 95}));
  EXPECT_TRUE(w.writes.empty());
  EXPECT_EQ(permit->total_losses.load(), 1u);

  // Written once the store works again.
  w.flush(permit);
  EXPECT_EQ(permit->pending_losses.load(), 1u);  // kept for the next try
  r.keychain->clear_faults();
  w.flush(permit);
  EXPECT_EQ(permit->pending_losses.load(), 0u);
  EXPECT_EQ(r.dropped(), 1);

  // At most 16 writes wait; the next one is a loss.
  const auto before = permit->total_losses.load();
  for (std::size_t i = 0; i <= kMaxQueuedWrites; ++i) w.retain(permit, op.value(), WriteKind::Diagnosis, 4);
  EXPECT_EQ(w.writes.size(), kMaxQueuedWrites);
  EXPECT_EQ(permit->total_losses.load(), before + 1);
}

TEST(MeasurementRecorder, LossesOfMismatchedEndsAndOfABusyGateAreWritten) {
  {
    SCOPED_TRACE("an end for another focus");
    Rig r;
    auto permit = r.turn_on();
    r.producer.send(r.focus_input(input::FocusStarted{daily::StartTrigger::Manual}, {1, 1}, permit, 10));
    // The second number differs from the start's, so this end closes nothing: the start stays
    // counted, no session is completed or abandoned, and the stray end becomes one loss.
    r.producer.send(r.focus_input(input::FocusEnded{false, {0, 0}, 0}, {1, 2}, permit, 20));
    r.drain();
    auto d = r.day();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->counters.manual_starts, 1u);
    EXPECT_EQ(d->counters.completed_sessions + d->counters.abandoned_sessions, 0u);
    EXPECT_EQ(d->copresence, daily::CopresenceCounts{});
    EXPECT_EQ(r.dropped(), 1);
  }
  {
    SCOPED_TRACE("captures refused while the gate's lock was held");
    Rig r;
    auto permit = r.turn_on();
    {
      // While another holder has the lock, the two refused captures are counted apart from the
      // permit. They reach it when flush runs after this scope, which is why its total is still 0
      // in between and 2 afterwards.
      testing_support::HeldElsewhere held(r.gate->current);
      EXPECT_FALSE(r.gate->capture_with_loss(true));
      EXPECT_FALSE(r.gate->capture_with_loss(true));
      EXPECT_FALSE(r.gate->capture_with_loss(false));  // not counted
    }
    EXPECT_EQ(permit->total_losses.load(), 0u);
    Worker w(*r.gate, *r.store, r.utc);
    w.flush(permit);
    EXPECT_EQ(permit->total_losses.load(), 2u);
    EXPECT_EQ(r.dropped(), 2);
    EXPECT_TRUE(r.incomplete());
  }
}

TEST(MeasurementRecorder, ShutdownDrainsWhatIsQueuedThenFinishes) {
  Rig r;
  auto permit = r.turn_on();
  constexpr std::uint64_t kSessions = 5;
  for (std::uint64_t i = 1; i <= kSessions; ++i) {
    r.producer.send(r.focus_input(input::FocusStarted{daily::StartTrigger::Automatic}, {1, i}, permit, i * 100));
    // Session 1 runs from 100 to 150, session 2 from 200 to 250, and so on. These end values are
    // counted as abandoned.
    r.producer.send(r.focus_input(input::FocusEnded{false, {2, 0}, 2}, {1, i}, permit, i * 100 + 50));
  }
  auto owner = std::make_shared<ThreadOwner>();
  auto body =
      owner->wrap([rx = std::make_shared<InputReceiver>(std::move(r.channel.second)), gate = r.gate, store = r.store,
                   utc = r.utc]() mutable { start_recording(std::move(*rx), gate, store, false, utc); });
  EXPECT_EQ(owner->status(), WorkerStatus::Running);
  // Closed before the thread exists, so everything counted below was already queued and reached
  // the store through the final drain.
  r.gate->closed = true;
  owner->retain(base::spawn_named(kThreadName, body, std::string(kThreadOsName)));
  EXPECT_EQ(owner->wait(std::chrono::steady_clock::now() + testing_support::scaled(std::chrono::seconds(30))),
            WorkerStatus::Finished);
  auto d = r.day();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->counters.automatic_starts, kSessions);
  EXPECT_EQ(d->counters.abandoned_sessions, kSessions);
  EXPECT_EQ(r.dropped(), 0);
}

TEST(MeasurementThreadOwner, ReportsHowTheBodyEndedOrGivesUpAtTheDeadline) {
  {
    ThreadOwner owner;
    auto body = owner.wrap([] { throw std::runtime_error("store exploded"); });
    owner.retain(std::thread(body));
    EXPECT_EQ(owner.wait(std::chrono::steady_clock::now() + testing_support::scaled(std::chrono::seconds(30))),
              WorkerStatus::Failed);
    owner.mark(WorkerStatus::Finished);
    EXPECT_EQ(owner.status(), WorkerStatus::Failed);  // final
  }
  {
    ThreadOwner owner;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    auto body = owner.wrap([&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
    });
    owner.retain(std::thread(body));
    // The body is still blocked, so wait must come back empty, and not before the deadline. The
    // thread stays owned, so a second wait can collect it later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    EXPECT_EQ(owner.wait(deadline), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    {
      // Set under the mutex so the change cannot fall between the body's check of the predicate
      // and its going to sleep, where the notification would be lost.
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    // The thread uses m, cv and release by reference, so it has to be over before they leave
    // scope.
    EXPECT_EQ(owner.wait(std::chrono::steady_clock::now() + testing_support::scaled(std::chrono::seconds(30))),
              WorkerStatus::Finished);
  }
}

}  // namespace
}  // namespace measurement::runtime
