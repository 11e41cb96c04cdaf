/*
 * Drives TimerIpc on a hand-moved clock and checks three outputs of each operation: the returned
 * snapshot or error, its JSON text, and what reached the observer. Fixture ties these together:
 * the timer owns a RecordingObserver, while the test keeps the shared log and empties it with
 * take(), so an expectation covers the calls since the previous take(). The presence and
 * measurement fakes are passed in per call and record what the timer asked of them. Revisions are
 * counted from 1 for each Fixture, so an extra operation added in the middle of a test shifts the
 * revision numbers expected after it.
 */
#include "timer/ipc.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.hpp"
#include "support/time_scale.hpp"

namespace {

using presence::visit::RhythmSpec;
using presence::visit::VisitEffect;
using presence::visit::VisitPhase;
using testing_support::ManualClock;
using timer::Duration;
using timer::TimerAction;
using timer::TimerStateKind;
using timer::ipc::CommandResult;
using timer::ipc::DeleteRefusal;
using timer::ipc::Reservation;
using timer::ipc::RestartReservation;
using timer::ipc::TimerCommandError;
using timer::ipc::TimerErrorCode;
using timer::ipc::TimerIpc;
using timer::ipc::TimerSnapshotDto;
using Names = std::vector<std::string>;

constexpr Duration secs(std::uint64_t s) { return Duration::from_secs(s); }
constexpr Duration mins(std::uint64_t m) { return Duration::from_secs(m * 60); }
// Arguments are minutes; the break defaults to 5, which is why snapshots of fixed(25) carry
// focus_planned 1500 and break_planned 300.
RhythmSpec fixed(std::uint64_t focus_min, std::uint64_t break_min = 5) { return {mins(focus_min), mins(break_min)}; }

// The value's JSON; the direct writer the worker publishes with must write the same text.
std::string line(const TimerSnapshotDto& s) {
  // Both writers run on every snapshot passed here, so a golden text comparison also proves that
  // the direct writer agrees. A new snapshot field has to be added to both, or the tests that
  // print a snapshot fail.
  std::string text = base::to_line(base::Json(s));
  EXPECT_EQ(timer::ipc::to_json_text(s), text);
  return text;
}
std::string line(const TimerCommandError& e) { return base::to_line(base::Json(e)); }

// One observer call. Effects are kept as names, in delivery order, so that a test can compare them
// with a plain list.
struct Call {
  Names effects;
  TimerSnapshotDto snapshot;
};

// Records every call; shares its log with the test after being handed over.
class RecordingObserver final : public timer::ipc::TimerObserver {
 public:
  // Held by shared_ptr because the observer itself is moved into the timer; the log stays readable
  // from the test even if the timer drops the observer. The mutex is needed since the timer may be
  // operated from several threads.
  struct Log {
    std::mutex m;
    std::vector<Call> calls;
    bool throw_next = false;
    // Returns the recorded calls and leaves the list empty, so a second take() right after the
    // first yields nothing.
    std::vector<Call> take() {
      std::lock_guard lock(m);
      return std::exchange(calls, {});
    }
  };
  explicit RecordingObserver(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void observe(const std::vector<VisitEffect>& effects, const TimerSnapshotDto& snapshot) override {
    std::lock_guard lock(log_->m);
    Names names;
    for (const auto& e : effects) names.emplace_back(presence::visit::effect_name(e));
    log_->calls.push_back({names, snapshot});
    // The call is stored before the throw, so the log still shows the failing call. The exchange
    // clears the flag, which makes a single call fail, and the lock is released as the exception
    // unwinds.
    if (std::exchange(log_->throw_next, false)) throw std::runtime_error("observer failed");
  }

 private:
  std::shared_ptr<Log> log_;
};

// Stands in for the guard of an identity deletion. It reports through a shared log because the
// timer destroys the guard before the test can look at it.
class FakeGuard final : public presence::IdentityDeleteGuard {
 public:
  struct Log {
    std::vector<std::chrono::milliseconds> waits;
    bool confirms = true;
    bool committed = false;
    bool destroyed = false;
    // Runs inside await_confirmation, which lets a test act at the moment the timer is waiting.
    std::function<void()> during_wait;
  };
  explicit FakeGuard(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~FakeGuard() override { log_->destroyed = true; }
  bool await_confirmation(std::chrono::milliseconds limit) override {
    log_->waits.push_back(limit);
    if (log_->during_wait) log_->during_wait();
    // Confirmation is remembered in the guard, not passed to the action. A wait that answers false
    // leaves unconfirmed_ set, and commit() then returns the error.
    if (log_->confirms) unconfirmed_ = false;
    return log_->confirms;
  }
  base::Result<void, std::string> commit() override {
    log_->committed = true;
    if (unconfirmed_) return base::err(std::string("presence_identity_reset_unavailable"));
    return {};
  }

 private:
  std::shared_ptr<Log> log_;
  bool unconfirmed_ = true;
};

// Writes each request as text into one list, so both the kind of request and the order can be
// compared. The list has no lock, so callers on several threads have to be serialised by the
// timer.
class FakePresence final : public presence::TimerPresence {
 public:
  std::vector<std::string> calls;
  bool retry_answer = true;
  bool busy = false;
  std::shared_ptr<FakeGuard::Log> guard_log = std::make_shared<FakeGuard::Log>();

  bool change_state(presence::PresenceState s) override {
    calls.push_back(s == presence::PresenceState::Focus ? "change_state:focus" : "change_state:rest");
    return true;
  }
  bool send_emote(presence::EmoteKind k) override {
    calls.push_back("send_emote:" + std::to_string(static_cast<int>(k)));
    return true;
  }
  bool retry_connection() override {
    calls.push_back("retry_connection");
    return retry_answer;
  }
  base::Result<std::unique_ptr<presence::IdentityDeleteGuard>, std::string> reserve_identity_delete() override {
    calls.push_back("reserve_identity_delete");
    // The request is recorded before the refusal, and no guard is created, so guard_log stays
    // untouched when busy is set.
    if (busy) return base::err(std::string("presence_identity_delete_busy"));
    return std::unique_ptr<presence::IdentityDeleteGuard>(std::make_unique<FakeGuard>(guard_log));
  }
};

// Keeps the snapshots and receipts the timer hands over. native_sources() answers whatever the
// test put in sources, with nullopt meaning that presence has nothing to report.
class FakeMeasurement final : public measurement::TimerMeasurement {
 public:
  std::optional<measurement::NativeSources> sources;
  int withdrawals = 0;
  std::vector<TimerSnapshotDto> challenged;
  std::vector<std::pair<std::string, measurement::Receipt>> receipts;

  std::optional<measurement::NativeSources> native_sources() override { return sources; }
  std::optional<measurement::Challenge> challenge(std::string_view, const TimerSnapshotDto& snapshot,
                                                  const std::optional<measurement::NativeSources>&,
                                                  measurement::MeasurementTime) override {
    challenged.push_back(snapshot);
    // Generation and focus sequence are copied from the snapshot received, so a test can tell from
    // the challenge which part the timer passed in. The other numbers are arbitrary.
    return measurement::Challenge{7, snapshot.generation, snapshot.focus_sequence, 3, 11};
  }
  void receipt(std::string_view label, const measurement::Receipt& r, const TimerSnapshotDto&,
               const std::optional<measurement::NativeSources>&, measurement::MeasurementTime) override {
    receipts.emplace_back(std::string(label), r);
  }
  void begin_withdrawal() override { ++withdrawals; }
};

struct Fixture {
  // Starts well above zero so that a test can also set the clock to a time before the start of a
  // visit, such as 9000.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(secs(10'000));
  TimerIpc ipc{clock};
  std::shared_ptr<RecordingObserver::Log> log = std::make_shared<RecordingObserver::Log>();
  FakePresence presence;
  FakeMeasurement measurement;

  // The observer is installed before the first operation, so the log begins at revision 1.
  Fixture() { ipc.observe(std::make_unique<RecordingObserver>(log)); }

  // Unwraps a result that must succeed. On failure it records the error's JSON and returns an
  // empty snapshot, so the test runs on instead of reading a value that is not there.
  TimerSnapshotDto ok(CommandResult<TimerSnapshotDto> r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : line(r.error()));
    return r.ok() ? r.value() : TimerSnapshotDto{};
  }
  // The counterpart of ok(): a success is recorded as a failure, and a default error is returned
  // so that the comparison after it can still run.
  TimerCommandError fails(CommandResult<TimerSnapshotDto> r) {
    EXPECT_FALSE(r.ok());
    return r.ok() ? TimerCommandError{} : r.error();
  }
  // Begins a new visit: a rhythm, true for focus, and no generation. Passing a generation with
  // true instead continues that visit with its next focus part, and false asks for a break.
  TimerSnapshotDto start(const RhythmSpec& spec) {
    return ok(ipc.start_rhythm_visit(spec, true, std::nullopt, std::nullopt));
  }
};

// ---- snapshots and their JSON ----

TEST(TimerIpc, PollBeforeAnyStart) {
  // Nothing has been started, yet the snapshot already shows the default rhythm of 1500 and 300
  // seconds. Each poll raises the revision and reaches the observer even though no state changes.
  Fixture f;
  auto first = f.ok(f.ipc.poll());
  EXPECT_EQ(line(first), R"({"state":"idle","planned":0,"remaining":0,"focused":0,"outcome":null,"visit":"absent",)"
                         R"("generation":0,"focus_sequence":0,"revision":1,"mode":"fixed","focus_planned":1500,)"
                         R"("break_planned":300,"awaiting":null,"end_notice":null})");
  EXPECT_EQ(f.ok(f.ipc.poll()).revision, 2u);
  EXPECT_EQ(f.ok(f.ipc.poll()).revision, 3u);
  auto calls = f.log->take();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].effects.empty());
  EXPECT_EQ(calls[0].snapshot, first);
}

// Walks one timer through two visits and compares the complete JSON at each stop. The revisions
// run on through the steps that are not printed: start 1, pause 2, resume 3, poll 4, break 5, end
// 6, open start 7, poll 8, split 9.
TEST(TimerIpc, GoldenSnapshots) {
  Fixture f;
  auto started = f.start(fixed(25, 10));
  EXPECT_EQ(line(started), R"({"state":"running","planned":1500,"remaining":1500,"focused":0,"outcome":null,)"
                           R"("visit":"focusing","generation":1,"focus_sequence":1,"revision":1,"mode":"fixed",)"
                           R"("focus_planned":1500,"break_planned":600,"awaiting":null,"end_notice":null})");

  // The fraction shows the rounding: 100.9 s focused prints as 100, and the 1399.1 s left prints
  // as 1399. Both are cut down separately, so here they add up to 1499 and not 1500.
  f.clock->advance(Duration{100, 900'000'000});
  EXPECT_EQ(line(f.ok(f.ipc.pause_visit(1))),
            R"({"state":"paused","planned":1500,"remaining":1399,"focused":100,"outcome":null,)"
            R"("visit":"focusing","generation":1,"focus_sequence":1,"revision":2,"mode":"fixed",)"
            R"("focus_planned":1500,"break_planned":600,"awaiting":null,"end_notice":null})");
  f.ok(f.ipc.resume_visit(1));

  f.clock->advance(mins(25) + secs(12));  // the part elapsed 12.9 s ago
  // Focus time is 100.9 s before the pause plus 1512 s after it, 1612.9 s in all. The part ended
  // when it reached 1500 s, so since and age are 112.9 s cut to 112. They count from the end of
  // the part, not from the poll that noticed it.
  EXPECT_EQ(line(f.ok(f.ipc.poll())),
            R"({"state":"ended","planned":1500,"remaining":0,"focused":1500,)"
            R"("outcome":{"reason":"elapsed","focused":1500,"completed":true},)"
            R"("visit":"awaiting_choice","generation":1,"focus_sequence":1,"revision":4,"mode":"fixed",)"
            R"("focus_planned":1500,"break_planned":600,)"
            R"("awaiting":{"reason":"focus_elapsed","since":112,"focused":1500},)"
            R"("end_notice":{"id":1,"kind":"focus","audible":false,"age":112}})");

  // The break belongs to the same visit, so generation and focus_sequence stay at 1. Choosing it
  // clears both awaiting and end_notice.
  EXPECT_EQ(line(f.ok(f.ipc.start_rhythm_visit(std::nullopt, false, 1, std::nullopt))),
            R"({"state":"running","planned":600,"remaining":600,"focused":0,"outcome":null,)"
            R"("visit":"resting","generation":1,"focus_sequence":1,"revision":5,"mode":"fixed",)"
            R"("focus_planned":1500,"break_planned":600,"awaiting":null,"end_notice":null})");

  f.ok(f.ipc.end_visit(1));
  f.clock->advance_secs(30);
  // A rhythm without a focus length gives an open visit: mode is open and both planned and
  // focus_planned are 0.
  auto open = f.ok(f.ipc.start_rhythm_visit(RhythmSpec{std::nullopt, mins(5)}, true, std::nullopt,
                                            events::EntrySurface::Onboarding));
  f.clock->advance(Duration{30, 500'000'000});
  // An open part still has a remaining time. 10769 fits a countdown from 10800 s: 10800 minus 30.5
  // is 10769.5, cut to 10769.
  EXPECT_EQ(line(f.ok(f.ipc.poll())),
            R"({"state":"running","planned":0,"remaining":10769,"focused":30,"outcome":null,)"
            R"("visit":"focusing","generation":2,"focus_sequence":2,"revision":8,"mode":"open",)"
            R"("focus_planned":0,"break_planned":300,"awaiting":null,"end_notice":null})");
  EXPECT_EQ(open.mode, timer::ipc::RhythmMode::Open);

  f.clock->advance(mins(5));
  // Five minutes later 330.5 s have been focused, and 10800 minus 330.5 gives 10469. A split ends
  // the part by hand, so the reason is manual, the prompt says focus_split, and there is no end
  // notice.
  EXPECT_EQ(line(f.ok(f.ipc.split_visit(2))),
            R"({"state":"ended","planned":0,"remaining":10469,"focused":330,)"
            R"("outcome":{"reason":"manual","focused":330,"completed":false},)"
            R"("visit":"awaiting_choice","generation":2,"focus_sequence":2,"revision":9,"mode":"open",)"
            R"("focus_planned":0,"break_planned":300,)"
            R"("awaiting":{"reason":"focus_split","since":0,"focused":330},"end_notice":null})");
}

// The main check is inside line(), which compares both writers on the largest 64-bit values, a
// pause_timeout outcome and an audible notice. A writer that went through double would lose digits
// here, since double is exact only up to 2^53.
TEST(TimerIpc, DirectWriterAtTheNumbersEdges) {
  TimerSnapshotDto s;
  s.planned = s.remaining = s.focused = s.generation = s.focus_sequence = s.revision = UINT64_MAX;
  s.outcome = timer::ipc::SessionOutcomeDto{timer::EndReason::PauseTimeout, 0, false};
  s.end_notice = timer::ipc::EndNoticeDto{UINT64_MAX, presence::visit::NoticeKind::Focus, true, 0};
  // Proves that the shared text really holds all twenty digits; two writers that rounded alike
  // would still agree with each other.
  EXPECT_NE(line(s).find(R"("planned":18446744073709551615,)"), std::string::npos);
}

TEST(TimerIpc, ErrorJsonForms) {
  // Keys without a value are left out of error JSON instead of being written as null, unlike the
  // empty fields of a snapshot.
  EXPECT_EQ(
      line(TimerCommandError::from(timer::TimerError::invalid_transition(TimerAction::Pause, TimerStateKind::Idle))),
      R"({"code":"invalid_transition","action":"pause","state":"idle"})");
  EXPECT_EQ(line(TimerCommandError::state_unavailable()), R"({"code":"state_unavailable"})");
  // Shares its code with state_unavailable(); the action key is what tells a refused start from a
  // timer that can no longer be used.
  EXPECT_EQ(line(TimerCommandError::start_refused()), R"({"code":"state_unavailable","action":"start"})");
  EXPECT_EQ(line(TimerCommandError::restart_pending()), R"({"code":"restart_pending","action":"start"})");
  EXPECT_EQ(line(TimerCommandError::operation_in_progress()), R"({"code":"operation_in_progress"})");
  EXPECT_EQ(line(TimerCommandError::from(timer::TimerError::invalid_planned_duration())),
            R"({"code":"invalid_planned_duration"})");
  EXPECT_EQ(line(TimerCommandError::from(timer::TimerError::clock_moved_backwards())),
            R"({"code":"clock_moved_backwards"})");
  EXPECT_EQ(line(TimerCommandError::from(timer::TimerError::stale_visit())), R"({"code":"stale_visit"})");
  EXPECT_EQ(line(TimerCommandError::from(timer::TimerError::invalid_choice())), R"({"code":"invalid_choice"})");
}

// ---- the operation frame ----

TEST(TimerIpc, FailedOperationsStillRaiseTheRevisionAndReachTheObserver) {
  // A failed command still goes through the whole frame. The pause on an idle timer takes revision
  // 1 and is published, so the next successful poll gets 2.
  Fixture f;
  auto e = f.fails(f.ipc.pause_visit(std::nullopt));
  EXPECT_EQ(e,
            TimerCommandError::from(timer::TimerError::invalid_transition(TimerAction::Pause, TimerStateKind::Idle)));
  auto calls = f.log->take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].snapshot.revision, 1u);
  EXPECT_EQ(calls[0].snapshot.state, TimerStateKind::Idle);
  EXPECT_EQ(f.ok(f.ipc.poll()).revision, 2u);
}

// Each case runs on a fresh timer that is 60 seconds into a fixed 25-minute part, generation 1.
// The wanted error shows which rule is applied: a generation that does not match gives
// stale_visit, a choice that does not fit the phase invalid_choice, and a command that does not
// fit the timer state invalid_transition.
TEST(TimerIpc, RefusedOperationsLeaveTheTimerAsItWas) {
  struct Case {
    std::string name;
    std::function<CommandResult<TimerSnapshotDto>(TimerIpc&)> act;
    TimerCommandError want;
  };
  using TE = timer::TimerError;
  const std::vector<Case> cases = {
      {"new visit while one runs",
       [](TimerIpc& t) { return t.start_rhythm_visit(fixed(30), true, std::nullopt, std::nullopt); },
       TimerCommandError::from(TE::invalid_choice())},
      {"continue while running", [](TimerIpc& t) { return t.start_rhythm_visit(std::nullopt, true, 1, std::nullopt); },
       TimerCommandError::from(TE::invalid_transition(TimerAction::Start, TimerStateKind::Running))},
      {"break while focusing", [](TimerIpc& t) { return t.start_rhythm_visit(std::nullopt, false, 1, std::nullopt); },
       TimerCommandError::from(TE::invalid_choice())},
      {"break without generation",
       [](TimerIpc& t) { return t.start_rhythm_visit(std::nullopt, false, std::nullopt, std::nullopt); },
       TimerCommandError::from(TE::stale_visit())},
      {"resume while running", [](TimerIpc& t) { return t.resume_visit(1); },
       TimerCommandError::from(TE::invalid_transition(TimerAction::Resume, TimerStateKind::Running))},
      {"pause with an old generation", [](TimerIpc& t) { return t.pause_visit(0); },
       TimerCommandError::from(TE::stale_visit())},
      {"split with an old generation", [](TimerIpc& t) { return t.split_visit(5); },
       TimerCommandError::from(TE::stale_visit())},
      {"end with an old generation", [](TimerIpc& t) { return t.end_visit(2); },
       TimerCommandError::from(TE::stale_visit())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.start(fixed(25));
    f.clock->advance_secs(60);
    auto before = f.ok(f.ipc.poll());
    f.log->take();
    // The command returns an error and no snapshot, so the state after it has to be read from the
    // observer call.
    EXPECT_EQ(f.fails(c.act(f.ipc)), c.want);
    auto calls = f.log->take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].effects.empty());
    auto after = calls[0].snapshot;
    EXPECT_EQ(after.revision, before.revision + 1);
    // The revision is the one field allowed to differ. Levelling it lets the comparison cover the
    // rest of the snapshot at once.
    after.revision = before.revision;
    EXPECT_EQ(after, before);
  }
}

TEST(TimerIpc, SleepThroughPollDeliversAllEffectsInOneObserverCall) {
  Fixture f;
  f.start(fixed(25));
  f.clock->advance(mins(10));
  f.ok(f.ipc.poll());
  f.log->take();
  // The clock now stands at 50 minutes, 25 past the end of the focus part. That is long enough for
  // the prompt to lapse as well, so one poll passes through the end of the part, the rest and the
  // end of the visit.
  f.clock->advance(mins(40));
  auto snap = f.ok(f.ipc.poll());
  auto calls = f.log->take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].effects, (Names{"FocusFinished", "RestBegun", "VisitEnded"}));
  EXPECT_EQ(snap.visit, VisitPhase::Absent);
  EXPECT_EQ(snap.state, TimerStateKind::Ended);
  // The outcome counts the planned 1500 s and not the 50 minutes that went by; time after the end
  // of the part is not focus.
  EXPECT_EQ(snap.outcome, (timer::ipc::SessionOutcomeDto{timer::EndReason::Elapsed, 1500, true}));
  EXPECT_FALSE(snap.awaiting.has_value());
  EXPECT_FALSE(snap.end_notice.has_value());
}

TEST(TimerIpc, TwoVisitsInARow) {
  Fixture f;
  f.start(fixed(25));
  f.clock->advance(mins(25));
  f.ok(f.ipc.poll());
  // With a generation given, the start continues that visit with its own rhythm: planned stays
  // 1500 although 99 minutes were passed.
  auto next = f.ok(f.ipc.start_rhythm_visit(fixed(99), true, 1, std::nullopt));  // the rhythm passed is not used
  EXPECT_EQ(next.planned, 1500u);
  EXPECT_EQ(next.focus_sequence, 2u);
  // A missing generation is accepted here and ends whichever visit is current, while a break start
  // without one is refused as stale.
  f.ok(f.ipc.end_visit(std::nullopt));
  auto second = f.start(fixed(50));
  EXPECT_EQ(second.generation, 2u);
  // The focus sequence does not restart with a new visit: two parts in the first visit make this
  // one the third, while the generation is only 2.
  EXPECT_EQ(second.focus_sequence, 3u);
  f.clock->advance(mins(50));
  // Notice ids also run on across visits. The first part elapsed and got id 1, the second was
  // ended by hand and used none, so this one gets 2.
  EXPECT_EQ(f.ok(f.ipc.poll()).end_notice->id, 2u);
  f.log->take();
  // Ended visits keep their generation; the timer stays ended until the next start.
  f.ok(f.ipc.end_visit(2));
  auto after = f.ok(f.ipc.poll());
  EXPECT_EQ(after.generation, 2u);
  EXPECT_EQ(after.state, TimerStateKind::Ended);
  EXPECT_EQ(after.visit, VisitPhase::Absent);
}

TEST(TimerIpc, ObserverSeesStartEffectsAndEntrySurface) {
  Fixture f;
  f.ok(f.ipc.start_rhythm_visit(fixed(25), true, std::nullopt, events::EntrySurface::Onboarding));
  auto calls = f.log->take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].effects, (Names{"SessionBegun", "PresenceStart"}));
  f.ok(f.ipc.pause_visit(1));
  f.ok(f.ipc.resume_visit(1));
  calls = f.log->take();
  ASSERT_EQ(calls.size(), 2u);
  // A pause is announced as rest and a resume as focus again, so observers see the change without
  // a separate pause effect.
  EXPECT_EQ(calls[0].effects, (Names{"RestBegun"}));
  EXPECT_EQ(calls[1].effects, (Names{"FocusResumed"}));
}

TEST(TimerIpc, ClockMovingBackwardsIsReportedAndChangesNothing) {
  Fixture f;
  f.start(fixed(25));
  f.clock->advance_secs(90);
  auto before = f.ok(f.ipc.poll());
  // 9000 lies before the start at 10000. Polls and ends both fail while the clock is behind.
  f.clock->set(secs(9000));
  auto e = f.fails(f.ipc.poll());
  EXPECT_EQ(e.code, TimerErrorCode::ClockMovedBackwards);
  EXPECT_EQ(line(e), R"({"code":"clock_moved_backwards"})");
  EXPECT_EQ(f.fails(f.ipc.end_visit(1)).code, TimerErrorCode::ClockMovedBackwards);
  // Back at 10000 + 90, the time of the last good poll. Equal focus time shows that the failed
  // operations neither lost nor added any.
  f.clock->set(secs(10'090));
  auto after = f.ok(f.ipc.poll());
  EXPECT_EQ(after.focused, before.focused);
  EXPECT_EQ(after.state, TimerStateKind::Running);
}

// ---- focus admission ----

TEST(TimerIpc, RefusedFocusAdmission) {
  Fixture f;
  f.start(fixed(25));
  f.clock->advance(mins(25));
  auto prompt = f.ok(f.ipc.poll());
  f.log->take();
  int asked = 0;
  f.ipc.set_focus_admission([&] {
    ++asked;
    return false;
  });

  EXPECT_EQ(f.fails(f.ipc.start_rhythm_visit(std::nullopt, true, 1, std::nullopt)), TimerCommandError::start_refused());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(f.log->take().empty());  // no snapshot, no observer call
  // A break start does not ask and still works.
  auto rest = f.ok(f.ipc.start_rhythm_visit(std::nullopt, false, 1, std::nullopt));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(rest.revision, prompt.revision + 1);  // the refused start did not count
  EXPECT_EQ(rest.visit, VisitPhase::Resting);

  f.ipc.set_focus_admission([] { return true; });
  f.ok(f.ipc.end_visit(1));
  EXPECT_TRUE(f.ipc.start_rhythm_visit(fixed(25), true, std::nullopt, std::nullopt).ok());
}

// ---- reservations ----

TEST(TimerIpc, RestartReservationWhileASessionRuns) {
  Fixture f;
  f.start(fixed(25));
  f.clock->advance_secs(125);
  auto r = f.ipc.reserve_restart();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->activity, RestartReservation::Activity::Active);
  EXPECT_EQ(r->focused_secs, 125u);
  EXPECT_FALSE(r->lease.has_value());
  EXPECT_EQ(f.ipc.reservation(), Reservation::Free);
  auto calls = f.log->take();
  EXPECT_EQ(calls.back().snapshot.revision, 2u);  // the reservation polled through the frame
  // Paused counts as running.
  f.ok(f.ipc.pause_visit(1));
  EXPECT_EQ(f.ipc.reserve_restart()->activity, RestartReservation::Activity::Active);
  EXPECT_EQ(f.ipc.reservation(), Reservation::Free);
}

TEST(TimerIpc, RestartReservationHeldBlocksStartsUntilDropped) {
  Fixture f;
  auto r = f.ipc.reserve_restart();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->activity, RestartReservation::Activity::Idle);
  // Holding the lease is what keeps the reservation; there is no separate release call in use
  // here.
  ASSERT_TRUE(r->lease.has_value());
  EXPECT_EQ(f.ipc.reservation(), Reservation::Restart);
  f.log->take();

  // Starts are refused, but the refusal is published (revision, observer, no effects).
  EXPECT_EQ(f.fails(f.ipc.start_rhythm_visit(fixed(25), true, std::nullopt, std::nullopt)),
            TimerCommandError::restart_pending());
  // Without a reservation this break start would fail as stale_visit. Getting restart_pending
  // shows that the reservation is checked before the arguments.
  EXPECT_EQ(f.fails(f.ipc.start_rhythm_visit(std::nullopt, false, std::nullopt, std::nullopt)),
            TimerCommandError::restart_pending());
  auto calls = f.log->take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].effects.empty());
  // The reservation's own poll took revision 1, and the two refused starts took 2 and 3.
  EXPECT_EQ(calls[1].snapshot.revision, 3u);
  EXPECT_EQ(calls[1].snapshot.visit, VisitPhase::Absent);

  // Even with the admission refusing, a held reservation is what is reported.
  f.ipc.set_focus_admission([] { return false; });
  EXPECT_EQ(f.fails(f.ipc.start_rhythm_visit(fixed(25), true, std::nullopt, std::nullopt)),
            TimerCommandError::restart_pending());
  // Removes the callback; otherwise the start at the end of this test would be refused even after
  // the lease is dropped.
  f.ipc.set_focus_admission(nullptr);

  // Polls and ends are unaffected.
  EXPECT_TRUE(f.ipc.poll().ok());
  EXPECT_TRUE(f.ipc.end_visit(std::nullopt).ok());

  // A second reservation of either kind is refused.
  EXPECT_EQ(f.ipc.reserve_restart().error(), TimerCommandError::operation_in_progress());
  int ran = 0;
  auto d = f.ipc.with_delete_reservation(f.measurement, f.presence, [&](presence::IdentityDeleteGuard&) {
    ++ran;
    return 0;
  });
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), DeleteRefusal::OperationInProgress);
  EXPECT_EQ(timer::ipc::to_text(d.error()), "operation_in_progress");
  EXPECT_EQ(ran, 0);
  // The reservation is taken before anything else is touched, so a refused deletion neither closes
  // the measurement intake nor asks presence.
  EXPECT_EQ(f.measurement.withdrawals, 0);
  EXPECT_TRUE(f.presence.calls.empty());

  r->lease.reset();  // dropped without being kept
  EXPECT_EQ(f.ipc.reservation(), Reservation::Free);
  EXPECT_TRUE(f.ipc.start_rhythm_visit(fixed(25), true, std::nullopt, std::nullopt).ok());
}

TEST(TimerIpc, KeptRestartLeaseStaysForever) {
  Fixture f;
  f.start(fixed(25));
  f.ok(f.ipc.end_visit(1));
  {
    auto r = f.ipc.reserve_restart();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->activity, RestartReservation::Activity::Ended);
    // After keep() the lease's destructor no longer frees the reservation. Leaving this block
    // would otherwise allow starts again.
    r->lease->keep();
  }
  EXPECT_EQ(f.ipc.reservation(), Reservation::Restart);
  EXPECT_EQ(f.fails(f.ipc.start_rhythm_visit(fixed(25), true, std::nullopt, std::nullopt)),
            TimerCommandError::restart_pending());
}

TEST(TimerIpc, ContinuingDuringARestartReservationIsRefused) {
  Fixture f;
  f.start(fixed(25));
  f.clock->advance(mins(25));
  auto r = f.ipc.reserve_restart();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->activity, RestartReservation::Activity::Ended);  // the poll inside ended the part
  auto calls = f.log->take();
  // The reservation polls first, so a part that ran out unnoticed is ended and its effects
  // delivered before the activity is judged. Without that poll the visit would still look active.
  EXPECT_EQ(calls.back().effects, (Names{"FocusFinished", "RestBegun"}));
  EXPECT_EQ(f.fails(f.ipc.start_rhythm_visit(std::nullopt, true, 1, std::nullopt)),
            TimerCommandError::restart_pending());
  EXPECT_EQ(f.fails(f.ipc.start_rhythm_visit(std::nullopt, false, 1, std::nullopt)),
            TimerCommandError::restart_pending());
  EXPECT_EQ(f.ok(f.ipc.poll()).visit, VisitPhase::AwaitingChoice);  // nothing was started
}

// Covers the whole order of a deletion: take the reservation, close the measurement intake,
// reserve at presence, end the visit, wait for confirmation, run the action, release. The busy and
// throwing cases below cover the early exits.
TEST(TimerIpc, DeleteReservationEndsTheVisitWaitsAndRunsTheAction) {
  Fixture f;
  f.start(fixed(25));
  f.clock->advance(mins(21));
  f.log->take();
  bool lock_free_while_waiting = false;
  f.presence.guard_log->during_wait = [&] {
    // Another thread can operate the timer while the wait goes on.
    auto other = std::async(std::launch::async, [&] { return f.ipc.poll().ok(); });
    lock_free_while_waiting =
        other.wait_for(testing_support::scaled(std::chrono::seconds(5))) == std::future_status::ready && other.get();
  };
  std::vector<std::string> seen;
  // The action calls back into the timer, which works because it runs without the timer's lock.
  // Starts are refused with restart_pending for a delete reservation too; the name of that code
  // does not mean a restart is the cause.
  auto r = f.ipc.with_delete_reservation(f.measurement, f.presence, [&](presence::IdentityDeleteGuard& guard) {
    seen.push_back(f.ipc.reservation() == Reservation::Delete ? "flag:delete" : "flag:other");
    auto start = f.ipc.start_rhythm_visit(fixed(25), true, std::nullopt, std::nullopt);
    seen.push_back(start.ok() ? "start:ok" : std::string(start.error().code_text()));
    auto again =
        f.ipc.with_delete_reservation(f.measurement, f.presence, [](presence::IdentityDeleteGuard&) { return 0; });
    seen.push_back(again.ok() ? "again:ran" : std::string(to_text(again.error())));
    seen.push_back(guard.commit().ok() ? "commit:ok" : "commit:failed");
    return std::string("deleted");
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "deleted");
  EXPECT_EQ(seen, (std::vector<std::string>{"flag:delete", "restart_pending", "operation_in_progress", "commit:ok"}));
  EXPECT_EQ(f.ipc.reservation(), Reservation::Free);
  EXPECT_EQ(f.measurement.withdrawals, 1);
  EXPECT_EQ(f.presence.calls, (std::vector<std::string>{"reserve_identity_delete"}));
  // Exactly one wait, with a limit of 2000 ms. The fake returns at once, so the test does not
  // spend that time.
  EXPECT_EQ(f.presence.guard_log->waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)}));
  EXPECT_TRUE(lock_free_while_waiting);
  EXPECT_TRUE(f.presence.guard_log->destroyed);

  auto calls = f.log->take();
  // More calls follow the first, because the poll made during the wait and the refused start are
  // published too. The first must be the end of the visit, which proves that it is published
  // before the wait.
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0].effects, (Names{"FocusFinished", "VisitEnded"}));
  // 21 minutes are 1260 s of the planned 1500, ended by hand and still counted as completed. So
  // completed does not require the full planned time, while the 330 s of the open part in
  // GoldenSnapshots did not count.
  EXPECT_EQ(calls[0].snapshot.outcome, (timer::ipc::SessionOutcomeDto{timer::EndReason::Manual, 1260, true}));
  EXPECT_EQ(calls[0].snapshot.end_reason_category, events::ReasonCategory::UserStop);
}

TEST(TimerIpc, DeleteReservationWithoutConfirmationLeavesTheErrorInTheGuard) {
  Fixture f;
  // A missing confirmation does not stop the deletion. The action still runs and learns of the
  // problem from commit(), so an action that ignores that result would miss it.
  f.presence.guard_log->confirms = false;
  auto r = f.ipc.with_delete_reservation(f.measurement, f.presence, [](presence::IdentityDeleteGuard& guard) {
    auto committed = guard.commit();
    return committed.ok() ? std::string("ok") : committed.error();
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "presence_identity_reset_unavailable");
  EXPECT_EQ(f.ipc.reservation(), Reservation::Free);
}

TEST(TimerIpc, DeleteReservationWhilePresenceIsBusy) {
  Fixture f;
  f.start(fixed(25));
  f.log->take();
  f.presence.busy = true;
  int ran = 0;
  // Presence is asked before the visit is ended, so a busy answer leaves the user's focus part
  // running. The reservation is given back although the action never ran.
  auto r = f.ipc.with_delete_reservation(f.measurement, f.presence, [&](presence::IdentityDeleteGuard&) {
    ++ran;
    return 0;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), DeleteRefusal::IdentityDeleteBusy);
  EXPECT_EQ(timer::ipc::to_text(r.error()), "local_delete_in_progress");
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(f.measurement.withdrawals, 1);  // the intake was closed before presence answered
  EXPECT_TRUE(f.log->take().empty());       // the visit was not ended
  EXPECT_EQ(f.ok(f.ipc.poll()).visit, VisitPhase::Focusing);
  EXPECT_EQ(f.ipc.reservation(), Reservation::Free);
}

TEST(TimerIpc, DeleteReservationIsReleasedWhenTheActionThrows) {
  Fixture f;
  // The exception passes through to the caller, and unwinding both frees the reservation and
  // destroys the guard. Without that, starts would stay refused after one failed deletion.
  EXPECT_THROW(
      (void)f.ipc.with_delete_reservation(f.measurement, f.presence,
                                          [](presence::IdentityDeleteGuard&) -> int { throw std::runtime_error("x"); }),
      std::runtime_error);
  EXPECT_EQ(f.ipc.reservation(), Reservation::Free);
  EXPECT_TRUE(f.presence.guard_log->destroyed);
}

TEST(TimerIpc, ConcurrentReservationsOnlyOneWins) {
  Fixture f;
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // The refused threads turn back before reaching presence or measurement, so the winner alone
      // touches these fakes, which have no locks.
      auto r = f.ipc.with_delete_reservation(f.measurement, f.presence, [&](presence::IdentityDeleteGuard&) {
        ++won;
        // The winner holds its reservation until the other three have been refused; otherwise it
        // could finish early and let a second thread win in turn.
        released.wait();
        return 0;
      });
      // The atomic increment returns each count once, so a single thread sees 3 and set_value()
      // runs once. The 3 is the thread count less the winner and has to change together with the
      // loop above, or the joins never return.
      if (!r.ok() && ++refused == 3) release.set_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(f.ipc.reservation(), Reservation::Free);
}

// ---- presence gate ----

TEST(TimerIpc, PresenceOperationsRunOnlyWhileAVisitIsPresent) {
  Fixture f;
  auto none = f.ipc.while_present(f.presence, timer::ipc::ChangePresenceState{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, TimerErrorCode::StaleVisit);
  EXPECT_TRUE(f.presence.calls.empty());
  EXPECT_EQ(f.log->take().size(), 1u);  // still published

  f.start(fixed(25));
  // The request names no state. The timer picks it from its own phase: focus while the part runs,
  // rest while it is paused or waiting for a choice.
  auto focus = f.ipc.while_present(f.presence, timer::ipc::ChangePresenceState{});
  ASSERT_TRUE(focus.ok());
  EXPECT_EQ(focus->snapshot.revision, 3u);
  f.ok(f.ipc.pause_visit(1));
  ASSERT_TRUE(f.ipc.while_present(f.presence, timer::ipc::ChangePresenceState{}).ok());
  ASSERT_TRUE(f.ipc.while_present(f.presence, timer::ipc::SendEmote{presence::EmoteKind::Kira}).ok());
  f.presence.retry_answer = false;
  auto retry = f.ipc.while_present(f.presence, timer::ipc::RetryPresenceConnection{});
  ASSERT_TRUE(retry.ok());
  // A presence that answers false is no timer error: the result is ok and the answer travels
  // inside it.
  EXPECT_FALSE(retry->presence_answer);
  EXPECT_EQ(f.presence.calls,
            (std::vector<std::string>{"change_state:focus", "change_state:rest", "send_emote:2", "retry_connection"}));

  // During the prompt presence shows rest.
  f.ok(f.ipc.resume_visit(1));
  f.clock->advance(mins(25));
  f.presence.calls.clear();
  // No poll was made after the clock moved, so the part ends inside this very call. Presence gets
  // rest and not focus, which shows that the state is chosen after the timer has caught up.
  auto prompt = f.ipc.while_present(f.presence, timer::ipc::ChangePresenceState{});
  ASSERT_TRUE(prompt.ok());
  EXPECT_EQ(prompt->snapshot.visit, VisitPhase::AwaitingChoice);
  EXPECT_EQ(f.presence.calls, (std::vector<std::string>{"change_state:rest"}));
}

// ---- display measurement ----

TEST(TimerIpc, DisplayChallengeNeedsAStampOfThisPartAndMatchingPresence) {
  struct Case {
    std::string name;
    measurement::ViewStamp stamp;
    std::optional<measurement::NativeSources> sources;
    bool issued;
  };
  // Only the presence revision and visit generation matter to the timer.
  const auto presence = [](std::uint64_t revision, std::uint64_t visit_generation) {
    measurement::NativeSources n;
    n.presence_revision = revision;
    n.presence_visit_generation = visit_generation;
    return n;
  };
  // The visit below is generation 1, focus sequence 2 (second focus part).
  const std::vector<Case> cases = {
      {"matching", {1, 2, 40}, presence(40, 1), true},
      {"stamp of the previous focus part", {1, 1, 40}, presence(40, 1), false},
      {"stamp of another visit", {2, 2, 40}, presence(40, 1), false},
      {"no presence snapshot", {1, 2, 40}, std::nullopt, false},
      {"presence of another visit", {1, 2, 40}, presence(40, 0), false},
      {"other presence revision", {1, 2, 41}, presence(40, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.start(fixed(25));
    // The split and the new focus start move the visit to focus sequence 2, which makes a stamp
    // with sequence 1 outdated although its generation is still right.
    f.ok(f.ipc.split_visit(1));
    auto current = f.ok(f.ipc.start_rhythm_visit(std::nullopt, true, 1, std::nullopt));
    f.log->take();
    f.measurement.sources = c.sources;
    auto challenge = f.ipc.with_measurement_snapshot(f.measurement, "overlay", c.stamp);
    EXPECT_EQ(challenge.has_value(), c.issued);
    EXPECT_EQ(f.measurement.challenged.size(), c.issued ? 1u : 0u);
    if (c.issued) {
      EXPECT_EQ(challenge->focus_sequence, 2u);
      // The snapshot given to the measurement keeps the revision of the last operation. Looking at
      // the timer is not an operation, so the poll below gets the very next number.
      EXPECT_EQ(f.measurement.challenged[0].revision, current.revision);  // not raised
    }
    EXPECT_TRUE(f.log->take().empty());  // no observer call
    EXPECT_EQ(f.ok(f.ipc.poll()).revision, current.revision + 1);
  }
}

TEST(TimerIpc, DisplayReceiptIsHandedOver) {
  Fixture f;
  measurement::Receipt receipt{{1, 1, 1, 2, 3}, measurement::DomState::DrawnWeak};
  // No visit has been started, and the receipt is still handed over with its label. The timer does
  // not compare it with the current part as it does for a stamp.
  EXPECT_TRUE(f.ipc.with_measurement_snapshot(f.measurement, "overlay", receipt));
  ASSERT_EQ(f.measurement.receipts.size(), 1u);
  EXPECT_EQ(f.measurement.receipts[0].first, "overlay");
  EXPECT_EQ(f.measurement.receipts[0].second, receipt);
  EXPECT_TRUE(f.log->take().empty());
}

// ---- lifecycle ----

TEST(TimerIpc, LifecyclePollActivityAndEndVisit) {
  Fixture f;
  // Goes through the interface that lifecycle code uses. Its end_visit takes a reason category and
  // returns nothing, so the effect has to be read from the observer log.
  lifecycle::LifecycleTimer& lt = f.ipc;
  EXPECT_EQ(lt.poll_activity(), (lifecycle::Activity{lifecycle::Activity::Kind::None, 0}));
  f.start(fixed(25));
  f.clock->advance_secs(400);
  EXPECT_EQ(lt.poll_activity(), (lifecycle::Activity{lifecycle::Activity::Kind::Active, 400}));
  f.log->take();

  lt.end_visit(events::ReasonCategory::SystemSleep);
  auto calls = f.log->take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].effects, (Names{"FocusFinished", "VisitEnded"}));
  EXPECT_EQ(calls[0].snapshot.end_reason_category, events::ReasonCategory::SystemSleep);
  EXPECT_EQ(line(calls[0].snapshot).find("system_sleep"), std::string::npos);  // never serialised
  // An ended visit reports 0 seconds, not the 400 it had reached. This poll is also the operation
  // whose tag is checked next.
  EXPECT_EQ(lt.poll_activity(), (lifecycle::Activity{lifecycle::Activity::Kind::Ended, 0}));
  // Ordinary operations are tagged user_stop.
  EXPECT_EQ(f.log->take().back().snapshot.end_reason_category, events::ReasonCategory::UserStop);

  // Ending without a visit changes nothing but is still published.
  lt.end_visit(events::ReasonCategory::AppExit);
  calls = f.log->take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].effects.empty());
  EXPECT_EQ(calls[0].snapshot.end_reason_category, events::ReasonCategory::AppExit);
}

// ---- poisoning ----

TEST(TimerIpc, ThrowingObserverPoisonsTheState) {
  Fixture f;
  f.start(fixed(25));
  f.clock->advance_secs(60);
  f.log->take();
  f.log->throw_next = true;
  EXPECT_EQ(f.fails(f.ipc.poll()), TimerCommandError::state_unavailable());
  EXPECT_EQ(f.log->take().size(), 1u);

  const auto unavailable = TimerCommandError::state_unavailable();
  EXPECT_EQ(f.fails(f.ipc.poll()), unavailable);
  EXPECT_EQ(f.fails(f.ipc.pause_visit(1)), unavailable);
  EXPECT_EQ(f.fails(f.ipc.resume_visit(std::nullopt)), unavailable);
  EXPECT_EQ(f.fails(f.ipc.split_visit(1)), unavailable);
  EXPECT_EQ(f.fails(f.ipc.end_visit(std::nullopt)), unavailable);
  EXPECT_EQ(f.fails(f.ipc.start_rhythm_visit(fixed(25), true, std::nullopt, std::nullopt)), unavailable);
  EXPECT_EQ(f.ipc.while_present(f.presence, timer::ipc::ChangePresenceState{}).error(), unavailable);
  EXPECT_EQ(f.ipc.reserve_restart().error(), unavailable);
  EXPECT_EQ(f.ipc.reservation(), Reservation::Free);  // the refused reservation let go of its lease
  EXPECT_FALSE(f.ipc.with_measurement_snapshot(f.measurement, "overlay", measurement::ViewStamp{1, 1, 0}));
  EXPECT_FALSE(f.ipc.with_measurement_snapshot(f.measurement, "overlay", measurement::Receipt{}));
  // This call has no way to return an error, so an unusable timer answers with the default
  // activity.
  EXPECT_EQ(f.ipc.poll_activity(), lifecycle::Activity{});
  // Also without a result to check; the point is that it returns quietly instead of throwing.
  f.ipc.end_visit(events::ReasonCategory::SystemSleep);
  EXPECT_TRUE(f.presence.calls.empty());
  EXPECT_TRUE(f.measurement.receipts.empty());

  // A replacement observer is dropped; nothing is observed any more.
  auto other = std::make_shared<RecordingObserver::Log>();
  f.ipc.observe(std::make_unique<RecordingObserver>(other));
  (void)f.ipc.poll();
  EXPECT_TRUE(other->take().empty());
  EXPECT_TRUE(f.log->take().empty());

  // During a held reservation the poisoned start still reports the reservation.
  auto deleted = f.ipc.with_delete_reservation(f.measurement, f.presence, [&](presence::IdentityDeleteGuard&) {
    return f.fails(f.ipc.start_rhythm_visit(fixed(25), true, std::nullopt, std::nullopt));
  });
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(deleted.value(), TimerCommandError::restart_pending());
}

TEST(TimerIpc, ThrowingFocusAdmissionPoisonsTheState) {
  Fixture f;
  // Throwing is not the same as answering false. A refusal leaves the timer usable, while an
  // exception makes later operations fail as well, as the poll below shows.
  f.ipc.set_focus_admission([]() -> bool { throw std::runtime_error("store gone"); });
  EXPECT_EQ(f.fails(f.ipc.start_rhythm_visit(fixed(25), true, std::nullopt, std::nullopt)),
            TimerCommandError::state_unavailable());
  EXPECT_EQ(f.fails(f.ipc.poll()), TimerCommandError::state_unavailable());
}

// ---- threads ----

TEST(TimerIpc, ObserverSeesRevisionsInOrderAcrossThreads) {
  Fixture f;
  f.start(fixed(25));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        (void)f.ipc.poll();
        (void)f.ipc.while_present(f.presence, timer::ipc::SendEmote{presence::EmoteKind::Zz});
      }
    });
  }
  for (auto& t : threads) t.join();
  auto calls = f.log->take();
  // One start plus 4 threads × 200 rounds × 2 operations makes 1601 calls.
  ASSERT_EQ(calls.size(), 1u + 4 * 200 * 2);
  // Call i must carry revision i + 1, with no gap, repeat or swap. That holds only if the revision
  // is raised and the observer called under the same lock.
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].snapshot.revision, i + 1);
}

}  // namespace
