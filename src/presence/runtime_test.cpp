/*
 * Checks the worker and ManagedPresence against a scripted driver and a manual clock. A Script is
 * shared by test and driver: the test sets what the driver shows or how it fails, and reads back
 * the calls and tokens it received. Most tests take the worker and run its cycles on their own
 * thread with zero waits, so nothing depends on timing. Those that need the real worker thread
 * wait for a result with a time limit.
 */
#include "presence/runtime.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "presence/protocol.hpp"
#include "shell/headless.hpp"
#include "support/manual_clock.hpp"
#include "support/time_scale.hpp"
#include "timer/ipc.hpp"

namespace presence::runtime {

// Returns the lock itself: a named result holds the status for its whole scope, while a temporary
// releases it at the end of the statement.
struct ManagedPresenceProbe {
  static auto status(ManagedPresence& p) { return p.status_.lock(); }
};

namespace {

using namespace std::chrono_literals;
using commands::WorkerCommand;
using driver::ConnectionStatus;
using testing_support::ManualClock;

// What the scripted driver was asked, and what it answers.
struct Script {
  // Needed where the worker has its own thread. Tests that run cycles themselves set and read the
  // fields directly, between cycles.
  std::mutex m;
  std::vector<std::string> calls;
  // Copies share their cancellation with the token handed in, so a test can see here that an
  // earlier session was cancelled later on.
  std::vector<OperationToken> tokens;
  DriverSnapshot snap;
  bool fail_start = false;
  // Actions waiting; a poll takes one only when no socket event is queued.
  int pending = 0;
  int socket_events = 0;  // queued; a poll takes one before any action
  // Counts polls that finished; one that throws is left out.
  int polls = 0;
  bool throw_on_poll = false;
  int throw_at_poll = 0;  // the poll (counting from 1) that throws; 0: none
  // forget_identity blocks while set.
  bool block_forget = false;
  // Called at the start of every poll, outside the lock.
  std::function<void()> on_poll;
  // Must be notified after block_forget is cleared, or the waiting worker may never look at it
  // again.
  std::condition_variable released;
  // Fulfilled by the driver's destructor, so a test can tell that the worker has let its driver
  // go. A promise is set only once, so each driver needs its own Script.
  std::promise<void> destroyed;

  // Empties the list as it returns it, so each check sees only the calls made since the last one.
  std::vector<std::string> take_calls() {
    std::lock_guard l(m);
    return std::exchange(calls, {});
  }
};

class ScriptedDriver final : public PresenceWorkerDriver {
 public:
  // Set to 0 rather than left empty, because measurement_snapshot refuses a snapshot without this
  // field.
  explicit ScriptedDriver(std::shared_ptr<Script> s) : s_(std::move(s)) { s_->snap.attempt_failed_changes = 0; }
  ~ScriptedDriver() override { s_->destroyed.set_value(); }
  // Records the start even when it is to fail. The generation goes into the snapshot, so the next
  // publication matches the visit that ManagedPresence compares it with.
  bool start_session(const std::string& bucket, const OperationToken& token, std::uint64_t generation) override {
    std::lock_guard l(s_->m);
    s_->calls.push_back("start " + bucket + " " + std::to_string(generation));
    s_->tokens.push_back(token);
    s_->snap.visit_generation = generation;
    return s_->fail_start;
  }
  void end_session() override { record("end"); }
  void forget_identity() override {
    std::unique_lock l(s_->m);
    // Waiting gives up the mutex, so the test can read the script and clear block_forget while the
    // worker is stuck here.
    s_->released.wait(l, [this] { return !s_->block_forget; });
    s_->calls.push_back("forget");
  }
  void retry_connection() override { record("retry"); }
  void change_state(PresenceState st) override { record("state " + std::string(protocol::wire_name(st))); }
  void send_emote(EmoteKind k) override { record("emote " + std::string(protocol::wire_name(k))); }
  void sleep_resumed() override { record("sleep"); }
  void poll() override {
    // Runs before the mutex is taken, since a callback locks the same mutex to change the
    // snapshot.
    if (s_->on_poll) s_->on_poll();
    std::lock_guard l(s_->m);
    // With two polls finished this is the third, so throw_at_poll = 3 lets two succeed. The value
    // 0 never matches, as the sum is at least 1.
    if (s_->throw_on_poll || s_->polls + 1 == s_->throw_at_poll) throw std::runtime_error("driver failed");
    ++s_->polls;
    // Events go first, which makes has_socket_event tell the truth about what the next poll takes.
    if (s_->socket_events > 0) {
      --s_->socket_events;
    } else if (s_->pending > 0) {
      --s_->pending;
    }
  }
  DriverSnapshot snapshot() override {
    std::lock_guard l(s_->m);
    return s_->snap;
  }
  bool has_pending_action() const override {
    std::lock_guard l(s_->m);
    return s_->pending > 0;
  }
  bool has_socket_event() const override {
    std::lock_guard l(s_->m);
    return s_->socket_events > 0;
  }

 private:
  void record(std::string c) {
    std::lock_guard l(s_->m);
    s_->calls.push_back(std::move(c));
  }
  std::shared_ptr<Script> s_;
};

using Calls = std::vector<std::string>;

// The script and the clock exist before any ManagedPresence is made, so a test can set them up
// first. That matters most with a real thread, which starts polling at once.
class RuntimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  // With zero waits a cycle returns at once when no command is queued. The taken worker's queue
  // has its only sender in the returned object, so that object must be kept for cycle to go on
  // returning true.
  std::shared_ptr<ManagedPresence> make(ManagedPresence::WorkerStart start,
                                        WorkerTiming timing = WorkerTiming{0ms, 0ms}) {
    auto p = std::make_shared<ManagedPresence>(std::make_unique<ScriptedDriver>(script), clock, start, timing);
    if (start == ManagedPresence::WorkerStart::Manual) worker = p->take_worker();
    return p;
  }
  std::unique_ptr<Worker> worker;
};

TEST_F(RuntimeTest, PublicationRevisionAndStamp) {
  auto p = make(ManagedPresence::WorkerStart::Manual);
  auto initial = p->poll();
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->measurement_revision, 0u);
  EXPECT_FALSE(initial->published_at);
  // The snapshot taken at construction is readable but never counts as a measurement.
  EXPECT_FALSE(p->measurement_snapshot());

  ASSERT_TRUE(worker->cycle());
  EXPECT_EQ(p->poll()->measurement_revision, 1u);
  EXPECT_EQ(p->poll()->published_at, clock->monotonic_now());

  // Time passes but the driver shows the same: the stamp must move while the revision stays.
  clock->advance_millis(250);
  ASSERT_TRUE(worker->cycle());
  EXPECT_EQ(p->poll()->measurement_revision, 1u) << "nothing changed";
  EXPECT_EQ(p->poll()->published_at, clock->monotonic_now());

  script->snap.last_revision = 4;  // never serialised, still a change
  ASSERT_TRUE(worker->cycle());
  EXPECT_EQ(p->poll()->measurement_revision, 2u);
  EXPECT_EQ(driver::to_text(*p->poll()).find("lastRevision"), std::string::npos);
}

TEST_F(RuntimeTest, PollsWhileActionsArePendingAtMostEightTimes) {
  auto p = make(ManagedPresence::WorkerStart::Manual);
  // Pairs of pending actions and expected polls. With none there is still one poll; with 20 the
  // cycle stops at eight and leaves 12 for later.
  for (auto [pending, polls] : {std::pair{0, 1}, std::pair{3, 3}, std::pair{20, 8}}) {
    script->pending = pending;
    script->polls = 0;
    ASSERT_TRUE(worker->cycle());
    EXPECT_EQ(script->polls, polls) << pending;
  }
}

// A step may wait on the network up to its bound: what the driver shows
// before an action starts, and after each step that ran one, is published
// before the next step begins; socket events alone are published at the
// cycle's end.
TEST_F(RuntimeTest, EachStepThatMayWaitIsPublishedBeforeItAndAfterIt) {
  auto p = make(ManagedPresence::WorkerStart::Manual);
  using Seen = std::vector<std::pair<ConnectionStatus, std::uint64_t>>;
  Seen seen;
  // Called as each poll begins, on this thread, it notes what a reader would see while that step
  // is under way.
  script->on_poll = [&] {
    auto s = p->poll();
    seen.emplace_back(s->connection, s->visible_count);
    std::lock_guard l(script->m);
    ++script->snap.visible_count;  // each step changes what the driver shows
  };
  script->snap.connection = ConnectionStatus::Connecting;
  script->pending = 3;
  ASSERT_TRUE(worker->cycle());
  EXPECT_EQ(
      seen,
      (Seen{{ConnectionStatus::Connecting, 0}, {ConnectionStatus::Connecting, 1}, {ConnectionStatus::Connecting, 2}}));
  EXPECT_EQ(p->poll()->visible_count, 3u);
  // Count 0 is published before the first action, then 1, 2 and 3 after the three actions. Each
  // differs from the one before, so the revision goes from 0 to 4.
  EXPECT_EQ(p->poll()->measurement_revision, 4u);

  seen.clear();
  // The earlier cycle used up the pending actions, so these three polls take socket events only.
  // Each still sees the count of 3, and the 6 appears once the cycle ends.
  script->socket_events = 3;
  ASSERT_TRUE(worker->cycle());
  EXPECT_EQ(
      seen,
      (Seen{{ConnectionStatus::Connecting, 3}, {ConnectionStatus::Connecting, 3}, {ConnectionStatus::Connecting, 3}}));
  EXPECT_EQ(p->poll()->visible_count, 6u);
}

// A stream of frames must not hold back what follows it: queued socket
// events are taken up to the socket queue's size in one cycle, beside the
// (at most eight) polls for pending actions.
TEST_F(RuntimeTest, QueuedSocketEventsAreTakenUpToTheSocketQueueEachCycle) {
  auto p = make(ManagedPresence::WorkerStart::Manual);
  struct Case {
    int events, pending;
    int polls, events_left, pending_left;
  };
  // Of 200 events, 64 are taken and 136 stay. With 64 events and 2 actions, both actions follow:
  // 66 polls. With 70 and 20, the first 64 polls take events and the first of them also uses one
  // of the eight counted polls; the seven left take the other six events and one action, giving 71
  // polls and 19 actions left.
  for (const Case c : {Case{3, 0, 3, 0, 0}, Case{200, 0, 64, 136, 0}, Case{64, 2, 66, 0, 0}, Case{70, 20, 71, 0, 19}}) {
    SCOPED_TRACE(c.events);
    script->socket_events = c.events;
    script->pending = c.pending;
    script->polls = 0;
    ASSERT_TRUE(worker->cycle());
    EXPECT_EQ(script->polls, c.polls);
    EXPECT_EQ(script->socket_events, c.events_left);
    EXPECT_EQ(script->pending, c.pending_left);
  }
}

TEST_F(RuntimeTest, WaitFollowsTheConnection) {
  auto [sender, receiver] = commands::Channel<WorkerCommand>::make();
  auto published = std::make_shared<PublishedSnapshot>();
  // Uses the default timing instead of the fixture's zero waits, and begins with the connecting
  // wait before any state is known.
  Worker w(std::make_unique<ScriptedDriver>(script), std::move(receiver), published, clock, WorkerTiming{});
  EXPECT_EQ(w.next_wait(), 150ms);
  // Long and short waits alternate, starting from 150 ms, so a wait that failed to change would
  // show at every step.
  for (auto [status, wait] :
       {std::pair{driver::ConnectionStatus::Offline, 250ms}, std::pair{driver::ConnectionStatus::Reconnecting, 150ms},
        std::pair{driver::ConnectionStatus::Connected, 250ms},
        std::pair{driver::ConnectionStatus::Connecting, 150ms}}) {
    script->snap.connection = status;
    ASSERT_TRUE(sender.send({WorkerCommand::SleepResumed{OperationToken{}}}));  // no waiting
    ASSERT_TRUE(w.cycle());
    EXPECT_EQ(w.next_wait(), wait);
  }
}

TEST_F(RuntimeTest, VisitGenerationsAndTokens) {
  auto p = make(ManagedPresence::WorkerStart::Manual);
  p->start_visit_session("25m", 2);
  ASSERT_TRUE(worker->cycle());
  p->start_visit_session("open", 1);  // lower: ignored
  p->start_visit_session("50m", 2);   // equal: the same token
  ASSERT_TRUE(worker->cycle());
  // The start for 1 left no call. The second start for 2 did, although its generation was already
  // running.
  EXPECT_EQ(script->take_calls(), (Calls{"start 25m 2", "start 50m 2"}));
  ASSERT_EQ(script->tokens.size(), 2u);
  EXPECT_TRUE(script->tokens[1].same_as(script->tokens[0]));

  p->start_visit_session("long", 3);  // higher: the old token is cancelled first
  // True before any cycle: the caller's thread cancels the token, not the worker.
  EXPECT_TRUE(script->tokens[0].is_cancelled());
  p->start_visit_session("mid", 2);
  ASSERT_TRUE(worker->cycle());
  EXPECT_EQ(script->take_calls(), Calls{"start long 3"});
  EXPECT_FALSE(script->tokens[2].is_cancelled());
  EXPECT_EQ(p->poll()->visit_generation, 3u);

  // A start queued under a token that is cancelled before the worker reads it is dropped.
  p->start_visit_session("short", 3);
  // Raising the generation cancels the token that the queued start for 3 carries, so the worker
  // skips that start and runs only this one.
  p->start_visit_session("short", 4);
  ASSERT_TRUE(worker->cycle());
  EXPECT_EQ(script->take_calls(), Calls{"start short 4"});
}

TEST_F(RuntimeTest, EndSessionOnlyForTheCurrentToken) {
  auto [sender, receiver] = commands::Channel<WorkerCommand>::make();
  // Commands go straight into the queue, so the test can pair them with tokens in ways
  // ManagedPresence would not.
  Worker w(std::make_unique<ScriptedDriver>(script), std::move(receiver), std::make_shared<PublishedSnapshot>(), clock,
           WorkerTiming{0ms, 0ms});
  // Throughout the test a stays valid and b is cancelled from the start.
  OperationToken a, b;
  b.cancel();
  ASSERT_TRUE(sender.send({WorkerCommand::StartSession{"25m", a, 1}}));
  ASSERT_TRUE(sender.send({WorkerCommand::EndSession{b}}));  // stale: a newer session is current
  ASSERT_TRUE(sender.send({WorkerCommand::RetryConnection{b}}));
  ASSERT_TRUE(sender.send({WorkerCommand::RetryConnection{a}}));
  ASSERT_TRUE(sender.send({WorkerCommand::EndSession{a}}));                        // current: ends, cancelled or not
  ASSERT_TRUE(sender.send({WorkerCommand::EndSession{b}}));                        // no current token: ends too
  ASSERT_TRUE(sender.send({WorkerCommand::ChangeState{b, PresenceState::Rest}}));  // cancelled: dropped
  // Passes although no session is current any more, because an emote is stopped only by a
  // cancelled token.
  ASSERT_TRUE(sender.send({WorkerCommand::SendEmote{a, EmoteKind::Zz}}));
  ASSERT_TRUE(sender.send({WorkerCommand::StartSession{"mid", b, 2}}));  // cancelled: dropped
  // One cycle drains all nine commands in the order they were sent; five of them reach the driver.
  ASSERT_TRUE(w.cycle());
  EXPECT_EQ(script->take_calls(), (Calls{"start 25m 1", "retry", "end", "end", "emote zz"}));
}

TEST_F(RuntimeTest, FailedStartIsLogged) {
  // The scripted start returns true, which means failure. The worker only logs it, so the cycle
  // itself still succeeds.
  script->fail_start = true;
  auto p = make(ManagedPresence::WorkerStart::Manual);
  p->start_visit_session("25m", 1);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(worker->cycle());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("presence_start_session_failed"), std::string::npos);
}

TEST_F(RuntimeTest, MeasurementSnapshotOnlyWhenFresh) {
  auto p = make(ManagedPresence::WorkerStart::Manual);
  p->start_visit_session("25m", 3);
  ASSERT_TRUE(worker->cycle());
  auto fresh = p->measurement_snapshot();
  // Passes every test at once: published at the clock's present time, of generation 3, under a
  // token that is not cancelled.
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->visit_generation, 3u);
  EXPECT_EQ(fresh->measurement_revision, 1u);

  clock->advance(timer::Duration{0, 500'000'000});
  EXPECT_TRUE(p->measurement_snapshot()) << "exactly 0.5 s is fresh";
  clock->advance(timer::Duration{0, 1});
  EXPECT_FALSE(p->measurement_snapshot());

  // An unchanged snapshot becomes fresh again through its new stamp alone.
  ASSERT_TRUE(worker->cycle());
  ASSERT_TRUE(p->measurement_snapshot());
  {
    auto held = ManagedPresenceProbe::status(*p);  // another thread holds the status lock
    // Asked from another thread because a thread must not try a std::mutex it already holds. If
    // the call waited for the lock, get would never return, since the lock is released only after
    // it.
    auto answer = std::async(std::launch::async, [&] { return p->measurement_snapshot(); });
    EXPECT_FALSE(answer.get());
  }
  // Cancelled in place, with the publication still fresh and of the right visit, so only the token
  // can be the reason for the refusal.
  ManagedPresenceProbe::status(*p)->token.cancel();
  EXPECT_FALSE(p->measurement_snapshot()) << "cancelled current token";
  // Ending swaps the cancelled token for a new one and keeps generation 3, which the published
  // snapshot still shows.
  p->end_session();  // a fresh token
  ASSERT_TRUE(worker->cycle());
  EXPECT_TRUE(p->measurement_snapshot());

  p->start_visit_session("25m", 4);  // not yet published for generation 4
  EXPECT_FALSE(p->measurement_snapshot());
}

TEST_F(RuntimeTest, IdentityDeleteConfirmed) {
  auto p = make(ManagedPresence::WorkerStart::Manual);
  p->start_visit_session("25m", 1);
  ASSERT_TRUE(worker->cycle());
  auto guard = p->reserve_identity_delete();
  ASSERT_TRUE(guard.ok());
  auto busy = p->reserve_identity_delete();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "presence_identity_delete_busy");
  // Reserving cancels the session's token at once, before the worker has seen the delete.
  EXPECT_TRUE(script->tokens[0].is_cancelled());
  EXPECT_FALSE(p->measurement_snapshot()) << "pending";

  // Runs the delete and sends its reply before it returns, so a wait of zero is enough below.
  ASSERT_TRUE(worker->cycle());
  EXPECT_TRUE(guard.value()->await_confirmation(0ms));
  EXPECT_TRUE(guard.value()->commit().ok());
  EXPECT_FALSE(p->identity_delete_pending());
  EXPECT_EQ(script->take_calls(), (Calls{"start 25m 1", "forget"}));
  EXPECT_TRUE(p->reserve_identity_delete().ok()) << "the lock was released";
}

TEST_F(RuntimeTest, IdentityDeleteUnconfirmedRefusesPresenceUntilRestart) {
  // Set before the worker exists, because its thread may reach the delete as soon as it is queued.
  script->block_forget = true;
  auto p = make(ManagedPresence::WorkerStart::Thread, WorkerTiming{1ms, 1ms});
  {
    auto guard = p->reserve_identity_delete();
    ASSERT_TRUE(guard.ok());
    EXPECT_FALSE(guard.value()->await_confirmation(20ms)) << "the worker is stuck in the keychain";
    auto committed = guard.value()->commit();
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error(), "presence_identity_reset_unavailable");
  }
  // The guard and its lock are gone by now, yet the flag stays, because the delete was never
  // confirmed.
  EXPECT_TRUE(p->identity_delete_pending());
  p->start_visit_session("25m", 5);
  EXPECT_FALSE(p->change_state(PresenceState::Rest));
  EXPECT_FALSE(p->send_emote(EmoteKind::Fuu));
  EXPECT_FALSE(p->retry_connection());
  EXPECT_FALSE(p->measurement_snapshot());
  // Not refused by the flag: it queues behind the delete on which the worker is still blocked.
  p->end_session();
  {
    // Cleared under the mutex the worker waits with, so the change cannot slip in between its test
    // and its sleep.
    std::lock_guard l(script->m);
    script->block_forget = false;
  }
  script->released.notify_all();
  (void)testing_support::eventually(
      [&] {
        std::lock_guard l(script->m);
        return script->calls.size() >= 2;
      },
      10s, 1ms);
  // The late delete still runs, and the end follows it. Nothing stands between them or after, so
  // the refused calls were never queued.
  EXPECT_EQ(script->take_calls(), (Calls{"forget", "end"}));
  EXPECT_EQ(p->poll()->visit_generation, 0u) << "the start for 5 was refused";
}

TEST_F(RuntimeTest, WithoutAWorkerEverySendFails) {
  // The worker is destroyed inside the constructor and the receiver with it, so the queue is
  // closed from the beginning.
  auto p = make(ManagedPresence::WorkerStart::None);
  p->start_visit_session("25m", 1);
  p->end_session();
  p->sleep_resumed();
  EXPECT_FALSE(p->change_state(PresenceState::Focus));
  EXPECT_FALSE(p->send_emote(EmoteKind::Dots));
  EXPECT_FALSE(p->retry_connection());
  EXPECT_EQ(p->poll()->measurement_revision, 0u);
  // Reserving depends only on the delete lock, so it succeeds; the missing worker shows in the
  // guard's answers.
  auto guard = p->reserve_identity_delete();
  ASSERT_TRUE(guard.ok());
  EXPECT_FALSE(guard.value()->await_confirmation(0ms));
  auto committed = guard.value()->commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error(), "presence_identity_reset_unavailable");
}

TEST_F(RuntimeTest, WorkerThreadEndsWithItsLastSenderOrAFailure) {
  // Taken before the driver exists. It becomes ready when the worker thread destroys the driver.
  auto gone = script->destroyed.get_future();
  {
    auto p = make(ManagedPresence::WorkerStart::Thread, WorkerTiming{1ms, 1ms});
    (void)testing_support::eventually([&] { return p->poll()->measurement_revision != 0; }, 10s, 1ms);
    // The script never changes here, so the revision stays 1 however many cycles have run.
    EXPECT_EQ(p->poll()->measurement_revision, 1u);
  }
  EXPECT_EQ(gone.wait_for(testing_support::scaled(5s)), std::future_status::ready)
      << "dropping every sender ends the worker";

  // A worker that fails after publishing a live roster leaves what presence
  // shows without a worker, not that roster.
  auto failing = std::make_shared<Script>();
  failing->snap.connection = driver::ConnectionStatus::Connected;
  failing->snap.members = {{0, false, false}, {1, true, false}};
  failing->snap.visible_count = 2;
  failing->snap.received_emote = driver::ReceivedEmote{EmoteKind::Kira, 1, 1};
  // With nothing pending each cycle polls once. Two cycles publish the live roster, both at
  // revision 1 because nothing changes between them, and the third throws before it publishes.
  failing->throw_at_poll = 3;
  auto failed = failing->destroyed.get_future();
  testing::internal::CaptureStdout();
  // Built directly because make would use the fixture's script, whose promise is already
  // fulfilled.
  auto p = std::make_shared<ManagedPresence>(std::make_unique<ScriptedDriver>(failing), clock,
                                             ManagedPresence::WorkerStart::Thread, WorkerTiming{1ms, 1ms});
  // The driver is the worker's first member and so is destroyed last, after the receiver. Once
  // this is ready, the log line and the final snapshot are in place and every send fails.
  ASSERT_EQ(failed.wait_for(testing_support::scaled(5s)), std::future_status::ready);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("presence_worker_panicked"), std::string::npos);
  EXPECT_FALSE(p->change_state(PresenceState::Focus)) << "sends fail as with no worker";
  auto last = p->poll();
  ASSERT_TRUE(last);
  EXPECT_EQ(driver::to_text(*last),
            R"({"connectionFailure":"service_unavailable","connectionRetryable":false,"measurementRevision":2,)"
            R"("visitGeneration":0,"connection":"offline","visibleCount":0,"members":[],"receivedEmote":null})")
      << "the live roster, published at revision 1, is withdrawn";
  EXPECT_FALSE(last->published_at);
  EXPECT_FALSE(p->measurement_snapshot());
}

// The page's commands through the timer's presence gate.
TEST_F(RuntimeTest, PageCommandsThroughTheTimer) {
  shell::HeadlessShell app;
  auto timer = std::make_shared<timer::ipc::TimerIpc>(clock);
  app.manage(timer);
  auto p = make(ManagedPresence::WorkerStart::Manual);
  app.manage(p);
  auto call = [&](const std::string& cmd, const std::string& args) {
    // Shared with the responder, so the promise lives as long as whoever has yet to answer; get
    // then waits for that answer.
    auto promise = std::make_shared<std::promise<std::pair<bool, base::Json>>>();
    auto f = promise->get_future();
    shell::Invocation inv{cmd, *base::parse_json(args), "capsule", &app,
                          shell::Responder([promise](bool ok, base::Json v) {
                            promise->set_value({ok, std::move(v)});
                          })};
    EXPECT_TRUE(app::dispatch_command(inv));
    return f.get();
  };
  // Starts a visit, so the timer has a running focus from which to judge the state the page asks
  // for.
  ASSERT_TRUE(timer
                  ->start_rhythm_visit(
                      presence::visit::RhythmSpec{timer::Duration::from_secs(1500), timer::Duration::from_secs(300)},
                      true, std::nullopt, std::nullopt)
                  .ok());
  const auto before = timer->poll().value().revision;
  auto rest = call("presence_change_state", R"({"state":"rest"})");
  EXPECT_TRUE(rest.first);
  EXPECT_EQ(rest.second, base::Json(true));
  // An emote kind the protocol does not know: the call is answered with a failure, adds nothing to
  // the timer's revision and never reaches the driver.
  auto unknown = call("presence_send_emote", R"({"kind":"wave"})");
  EXPECT_FALSE(unknown.first);
  EXPECT_EQ(timer->poll().value().revision, before + 2) << "one operation for the state change, one for this poll";
  ASSERT_TRUE(worker->cycle());
  EXPECT_EQ(script->take_calls(), Calls{"state focus"}) << "the running focus decides, not the argument";
}

}  // namespace
}  // namespace presence::runtime
