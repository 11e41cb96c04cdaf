// The timer bridge: the inputs a timer operation turns into, and a harness
// from the real timer (manual clock) through bridge, display commands and
// recorder into SQLite.
#include "measurement/bridge.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/thread.hpp"
#include "support/manual_clock.hpp"
#include "support/measurement_rig.hpp"
#include "support/time_scale.hpp"
#include "timer/ipc.hpp"

namespace measurement::runtime {
namespace {

namespace fx = presence::visit::effect;
using presence::visit::VisitEffect;
using timer::Duration;
using timer::ipc::TimerSnapshotDto;

// The UTC second the bridge tests pass with every observation. It lies inside the permit that
// BridgeRig publishes, from kUtc - 100 to kUtc + 100'000.
constexpr std::int64_t kUtc = 1'800'000'000;

// A running focus in which revision, focus pair and end reason vary, the fields the bridge itself
// reads. The default reason leaves a completed focus at result 0.
TimerSnapshotDto snap(std::uint64_t revision, FocusId focus,
                      events::ReasonCategory reason = events::ReasonCategory::UserStop) {
  TimerSnapshotDto s;
  s.revision = revision;
  s.generation = focus.generation;
  s.focus_sequence = focus.sequence;
  s.visit = presence::visit::VisitPhase::Focusing;
  s.state = timer::TimerStateKind::Running;
  s.end_reason_category = reason;
  return s;
}

VisitEffect begun(events::StartTrigger trigger = events::StartTrigger::Manual) {
  return fx::SessionBegun{Duration::from_secs(1500), events::EntrySurface::WaitingCard, trigger};
}

// An empty argument leaves the outcome unset, which the bridge reports as 3; false gives 2.
VisitEffect finished(std::optional<bool> completed) {
  fx::FocusFinished f;
  if (completed) f.snapshot.outcome = timer::SessionOutcome{Duration::from_secs(1500), *completed};
  return f;
}

// Two values are tied to the harness below: presence_visit_generation must equal the generation of
// its first visit, and presence_revision is the 40 in its view stamps.
NativeSources native() {
  NativeSources n;
  n.pair_generation = 5;
  n.pair_visibility = 1;
  n.presence_revision = 40;
  n.presence_visit_generation = 1;
  return n;
}

// A bridge over a recording gate with a published permit; the inputs are
// read back from the channel.
struct BridgeRig {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::pair<InputSender, InputReceiver> ch = channel::bounded<Input>(kChannelCapacity);
  // Takes the sender out of ch, so gate and ch must be declared before it; the receiver stays in
  // ch.second for inputs().
  Producer producer{gate, std::move(ch.first)};
  TimerBridge bridge;

  explicit BridgeRig(bool recording = true) {
    // The permit is published either way, so a rig that is off differs from one that is on by this
    // flag alone.
    gate->recording = recording;
    gate->publish(0, measurement::Permit{"id", kUtc - 100, kUtc + 100'000});
  }
  // Only the monotonic seconds move between calls; the UTC second stays at kUtc.
  void observe(std::vector<VisitEffect> effects, const TimerSnapshotDto& s, std::uint64_t secs) {
    bridge.observe_native(producer, effects, s, {kUtc, Duration::from_secs(secs)}, native());
  }
  // Drains the channel, so each call gives just the inputs sent since the call before.
  std::vector<Input> inputs() {
    std::vector<Input> out;
    while (auto in = ch.second.try_recv()) out.push_back(std::move(*in));
    return out;
  }
};

using testing_support::HeldElsewhere;

TEST(TimerBridge, StartsAndEndsBecomeInputsOncePerRevision) {
  BridgeRig r;
  r.observe({begun()}, snap(5, {1, 1}), 100);
  r.observe({begun()}, snap(5, {1, 2}), 100);  // the same revision again: ignored
  auto in = r.inputs();
  ASSERT_EQ(in.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<input::FocusStarted>(in[0].event));
  EXPECT_EQ(std::get<input::FocusStarted>(in[0].event).trigger, daily::StartTrigger::Manual);
  EXPECT_EQ(in[0].focus, (FocusId{1, 1}));
  EXPECT_EQ(in[0].at, kUtc);
  EXPECT_EQ(in[0].monotonic, Duration::from_secs(100));

  // An older focus pair never restarts; generation weighs before sequence.
  r.observe({begun()}, snap(6, {0, 9}), 101);
  EXPECT_TRUE(r.inputs().empty());
  // Generation 2 with sequence 0 beats {1, 1}. The earlier focus had no finish, and the new start
  // sends no end for it: one input arrives, not two.
  r.observe({begun(events::StartTrigger::Automatic)}, snap(7, {2, 0}), 102);
  in = r.inputs();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].focus, (FocusId{2, 0}));

  struct Case {
    const char* name;
    std::optional<bool> completed;
    events::ReasonCategory reason;
    std::uint8_t result;
  };
  const Case cases[] = {
      {"completed", true, events::ReasonCategory::UserStop, 0},
      {"completed, ended by the app's exit", true, events::ReasonCategory::AppExit, 2},
      {"completed, ended by system sleep", true, events::ReasonCategory::SystemSleep, 2},
      {"not completed", false, events::ReasonCategory::UserStop, 2},
      {"no outcome", std::nullopt, events::ReasonCategory::UserStop, 3},
  };
  // A fresh rig for each case lets revision and focus start again at 1; a shared bridge would
  // ignore the repeats.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRig b;
    b.observe({begun()}, snap(1, {1, 1}), 100);
    b.observe({finished(c.completed)}, snap(2, {1, 1}, c.reason), 200);
    auto ended = b.inputs();
    // The end comes 100 s after the start, long past the 30 s window, yet no third input appears:
    // finish empties the record before update looks at it.
    ASSERT_EQ(ended.size(), 2u);
    auto* e = std::get_if<input::FocusEnded>(&ended[1].event);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->result, c.result);
    // The end carries the permit captured at the start.
    EXPECT_EQ(ended[1].permit, ended[0].permit);
    EXPECT_FALSE(b.producer.focus_record()->lock()->has_value());
  }
}

// The second snapshot comes 100 s after the start, when a window would be due if the focus had
// been recorded. Without a permit begin clears the record, update finds it empty and finish
// returns early.
TEST(TimerBridge, NothingIsSentWhileMeasurementIsOff) {
  BridgeRig r(false);
  r.observe({begun()}, snap(1, {1, 1}), 100);
  r.observe({}, snap(2, {1, 1}), 200);
  r.observe({finished(true)}, snap(3, {1, 1}), 300);
  EXPECT_TRUE(r.inputs().empty());
  EXPECT_FALSE(r.producer.focus_record()->lock()->has_value());
}

TEST(TimerBridge, TheWindowGoesOnceAtTheFirstSnapshotAfterThirtySeconds) {
  BridgeRig r;
  r.observe({begun()}, snap(1, {1, 1}), 100);
  r.observe({}, snap(2, {1, 1}), 129);
  // Reads away the start, so that the checks below see only what follows it.
  EXPECT_EQ(r.inputs().size(), 1u);
  // One nanosecond short of 30 s after the start at 100 s: the whole seconds are still 29.
  r.bridge.observe_native(r.producer, {}, snap(3, {1, 1}), {kUtc, Duration{129, 999'999'999}}, native());
  EXPECT_TRUE(r.inputs().empty());
  // 31 s after the start. The window waits for a snapshot to carry it, so it need not come at
  // exactly 30 s.
  r.observe({}, snap(4, {1, 1}), 131);
  auto in = r.inputs();
  ASSERT_EQ(in.size(), 1u);
  auto* w = std::get_if<input::CopresenceWindow>(&in[0].event);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->coverage.state, 2);  // nothing verified
  // The focus is still running and 40 s old, but its window has been taken.
  r.observe({}, snap(5, {1, 1}), 140);
  EXPECT_TRUE(r.inputs().empty());
}

// A record that cannot be locked costs the observation, not the end itself: FocusEnded still goes
// out, with the fallback coverage.
TEST(TimerBridge, ABusyRecordAtTheEndMakesTheFocusIncomplete) {
  BridgeRig r;
  r.observe({begun()}, snap(1, {1, 1}), 100);
  // Kept from the start input, because the losses are later read from this same permit.
  auto permit = r.inputs().at(0).permit;
  {
    HeldElsewhere held(*r.producer.focus_record());
    r.observe({finished(true)}, snap(2, {1, 1}), 200);
  }
  auto in = r.inputs();
  ASSERT_EQ(in.size(), 1u);
  auto* e = std::get_if<input::FocusEnded>(&in[0].event);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->incomplete);
  EXPECT_EQ(e->coverage.state, 2);
  // The failed tries were counted on the gate and nothing has moved them yet; without this call
  // the permit's total would not include them.
  r.gate->collect_gate_losses(*permit);
  EXPECT_EQ(permit->total_losses.load(), 2u);  // the end and the update after it
}

// ---- from the timer to the database ----

// Measurement's part of the timer observer, over the manual clock.
class HarnessObserver final : public timer::ipc::TimerObserver {
 public:
  HarnessObserver(Producer producer, std::shared_ptr<testing_support::ManualClock> clock,
                  std::optional<NativeSources>* sources, testing_support::MeasurementRig* rig)
      : producer_(std::move(producer)), clock_(std::move(clock)), sources_(sources), rig_(rig) {}
  // Pairs the rig's UTC with the manual clock that also drives the timer, so focus time moves only
  // when the test advances it.
  void observe(const std::vector<VisitEffect>& effects, const TimerSnapshotDto& snapshot) override {
    bridge_.observe_native(producer_, effects, snapshot, {rig_->now.load(), clock_->monotonic_now()}, *sources_);
  }

 private:
  Producer producer_;
  TimerBridge bridge_;
  std::shared_ptr<testing_support::ManualClock> clock_;
  std::optional<NativeSources>* sources_;
  testing_support::MeasurementRig* rig_;
};

// The display commands' side, with the rig's UTC time.
class HarnessMeasurement final : public TimerMeasurement {
 public:
  HarnessMeasurement(Producer producer, std::optional<NativeSources>* sources, testing_support::MeasurementRig* rig)
      : producer_(std::move(producer)), sources_(sources), rig_(rig) {}
  std::optional<NativeSources> native_sources() override { return *sources_; }
  // Keeps the caller's monotonic time but puts the rig's UTC in place of its own, so display
  // inputs and timer inputs share one calendar time.
  std::optional<Challenge> challenge(std::string_view label, const TimerSnapshotDto& s,
                                     const std::optional<NativeSources>& n, MeasurementTime t) override {
    return producer_.challenge(label, s, n, {rig_->now.load(), t.second});
  }
  void receipt(std::string_view label, const Receipt& r, const TimerSnapshotDto& s,
               const std::optional<NativeSources>& n, MeasurementTime t) override {
    producer_.receipt(label, r, s, n, {rig_->now.load(), t.second});
  }
  void begin_withdrawal() override {}

 private:
  Producer producer_;
  std::optional<NativeSources>* sources_;
  testing_support::MeasurementRig* rig_;
};

// Runs a whole 1500 s focus twice. The runs differ only in whether the record is held during the
// poll that ends the focus.
TEST(MeasurementHarness, AManualFocusWithEveryChallengeAnsweredIsCountedAlone) {
  for (bool busy_at_end : {false, true}) {
    SCOPED_TRACE(busy_at_end ? "record held busy at the end" : "answered throughout");
    testing_support::MeasurementRig rig;
    rig.turn_on();
    auto owner = std::make_shared<ThreadOwner>();
    // The receiver can be moved but not copied; the shared pointer lets the thread's callable hold
    // it and stay copyable.
    auto rx = std::make_shared<InputReceiver>(std::move(rig.channel.second));
    owner->retain(base::spawn_named(kThreadName, owner->wrap([rx, gate = rig.gate, store = rig.store, utc = rig.utc] {
      start_recording(std::move(*rx), gate, store, false, utc);
    }),
                                    std::string(kThreadOsName)));

    auto clock = std::make_shared<testing_support::ManualClock>(Duration::from_secs(10'000));
    timer::ipc::TimerIpc ipc{clock};
    // The pair shown, normal mode, nobody present, for the first visit.
    std::optional<NativeSources> sources = native();
    ipc.observe(std::make_unique<HarnessObserver>(rig.producer, clock, &sources, &rig));
    HarnessMeasurement meas(rig.producer, &sources, &rig);

    auto started =
        ipc.start_rhythm_visit(presence::visit::RhythmSpec{Duration::from_secs(1500), Duration::from_secs(300)}, true,
                               std::nullopt, std::nullopt);
    ASSERT_TRUE(started.ok());
    // The sources were filled in before the visit existed, so their fixed generation is checked
    // against the real one.
    ASSERT_EQ(started->generation, sources->presence_visit_generation);

    // One challenge, receipt and poll for each second from 0 to 1499. The last advance brings the
    // clock to 1500 s, so the poll after the loop is the one that ends the focus.
    for (int s = 0; s < 1500; ++s) {
      // Lets the recorder catch up every 16 steps. The channel is bounded and a full one refuses
      // inputs, while the manual clock runs far faster than real time.
      if (s % 16 == 0) {
        while (rig.producer.sender().queued() > 0) std::this_thread::yield();
      }
      auto c =
          ipc.with_measurement_snapshot(meas, "overlay", ViewStamp{started->generation, started->focus_sequence, 40});
      ASSERT_TRUE(c) << s;
      // Nobody is present in the sources, so the matching answer is an empty display.
      ASSERT_TRUE(ipc.with_measurement_snapshot(meas, "overlay", Receipt{*c, DomState::Empty}));
      ASSERT_TRUE(ipc.poll().ok());
      clock->advance_secs(1);
    }
    if (busy_at_end) {
      HeldElsewhere held(*rig.producer.focus_record());
      ASSERT_TRUE(ipc.poll().ok());
    } else {
      ASSERT_TRUE(ipc.poll().ok());
    }

    // Closing the gate lets the recorder finish. The wait must come before the day is read, or
    // inputs could still be on their way to the database.
    rig.gate->closed = true;
    ASSERT_EQ(owner->wait(std::chrono::steady_clock::now() + testing_support::scaled(std::chrono::seconds(60))),
              WorkerStatus::Finished);
    auto d = rig.day();
    ASSERT_TRUE(d);
    // The counts are the same in both runs: a record held at the end loses neither the completed
    // session nor the co-presence result. Only the incomplete mark below tells the runs apart.
    EXPECT_EQ(d->counters.manual_starts, 1u);
    EXPECT_EQ(d->counters.completed_sessions, 1u);
    EXPECT_EQ(d->counters.copresent_completed_sessions, 0u);
    EXPECT_EQ(d->copresence, (daily::CopresenceCounts{0, 1, 0, 0, 0}));
    EXPECT_EQ(rig.incomplete(), busy_at_end);
  }
}

}  // namespace
}  // namespace measurement::runtime
