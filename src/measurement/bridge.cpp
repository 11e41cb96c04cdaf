/*
 * Translates each timer snapshot and its visit effects into inputs for the recorder's channel.
 * observe_native drops stale revisions, runs begin or finish for the effects in their given order,
 * then runs update. The current-focus record sits behind a lock that is tried and not waited for.
 * A failed try is counted on the gate, and losses_changed later moves that count into the focus's
 * permit. The bridge keeps the permit captured at the start, so a focus ends under the permit it
 * began with.
 */
#include "measurement/bridge.hpp"

#include <variant>

namespace measurement::runtime {
namespace {

namespace fx = presence::visit::effect;

// What finish reports when the record was busy, empty or held another focus.
constexpr Coverage kUnknown{2, 0};

daily::StartTrigger trigger_of(events::StartTrigger t) {
  switch (t) {
    case events::StartTrigger::Manual:
      return daily::StartTrigger::Manual;
    case events::StartTrigger::Automatic:
      return daily::StartTrigger::Automatic;
    default:
      return daily::StartTrigger::Unknown;
  }
}

// 0 completed, 2 abandoned (also a completed focus cut short by the exit or
// sleep), 3 no outcome.
std::uint8_t session_result(const fx::FocusFinished& e, const timer::ipc::TimerSnapshotDto& snapshot) {
  if (!e.snapshot.outcome) return 3;
  if (!e.snapshot.outcome->completed) return 2;
  const auto reason = snapshot.end_reason_category;
  return reason == events::ReasonCategory::AppExit || reason == events::ReasonCategory::SystemSleep ? 2 : 0;
}

// Moves the gate's busy-lock losses into the focus's permit; answers whether
// the permit lost anything since the focus started.
bool losses_changed(Gate& gate, CurrentFocus& f) {
  // The gate's losses have to move first: the load below would otherwise miss a loss that is still
  // waiting there.
  gate.collect_gate_losses(*f.permit);
  return f.permit->total_losses.load(std::memory_order_acquire) != f.losses_at_start;
}

}  // namespace

void TimerBridge::observe_native(Producer& producer, const std::vector<presence::visit::VisitEffect>& effects,
                                 const timer::ipc::TimerSnapshotDto& snapshot, MeasurementTime time,
                                 const std::optional<NativeSources>& native) {
  // Equal revisions are dropped too, and since last_revision starts at 0, so is a snapshot with
  // revision 0.
  if (snapshot.revision <= last_revision) return;
  last_revision = snapshot.revision;
  for (const auto& effect : effects) {
    if (const auto* begun = std::get_if<fx::SessionBegun>(&effect)) {
      begin(producer, *begun, snapshot, time, native);
    } else if (const auto* finished = std::get_if<fx::FocusFinished>(&effect)) {
      finish(producer, *finished, snapshot, time, native);
    }
  }
  // Runs for every accepted revision, even one without effects, because the co-presence window
  // falls due by elapsed time. Coming after finish, it finds the record already emptied and sends
  // no window for an ended focus.
  update(producer, time, native);
}

void TimerBridge::begin(Producer& producer, const fx::SessionBegun& e, const timer::ipc::TimerSnapshotDto& snapshot,
                        MeasurementTime time, const std::optional<NativeSources>& native) {
  const FocusId focus{snapshot.generation, snapshot.focus_sequence};
  // Refuses the same focus again as well as an older one, even when the revision is new.
  if (!(last_started < focus)) return;
  last_started = focus;
  Gate& gate = *producer.gate();
  // The permit can be null. The bridge still becomes active then, and finish returns on the null
  // permit.
  PermitRef permit = gate.capture_with_loss(true);
  active = true;
  active_focus = focus;
  active_permit = permit;
  if (auto g = producer.focus_record()->try_lock(); !g || g->poisoned()) {
    gate.count_gate_loss();
  } else if (permit) {
    **g = CurrentFocus{display::Tracker(time.second, native, focus),         time.second, permit, focus,
                       permit->total_losses.load(std::memory_order_acquire), std::nullopt};
  } else {
    (**g).reset();
  }
  if (permit)
    producer.send(Input{input::FocusStarted{trigger_of(e.start_trigger)}, focus, time.first, permit, time.second});
}

void TimerBridge::finish(Producer& producer, const fx::FocusFinished& e, const timer::ipc::TimerSnapshotDto& snapshot,
                         MeasurementTime time, const std::optional<NativeSources>& native) {
  // Cleared before any early return, so a second finish for the same focus sends nothing.
  const bool was_active = std::exchange(active, false);
  if (!was_active || !active_permit) return;
  Gate& gate = *producer.gate();
  // The pessimistic values stand unless the record proves to be this focus's own.
  bool incomplete = true;
  Coverage coverage = kUnknown;
  if (auto g = producer.focus_record()->try_lock(); !g || g->poisoned()) {
    gate.count_gate_loss();
  } else {
    auto taken = std::exchange(**g, std::nullopt);
    // When begin found the record busy, an earlier focus can still be in it; its tracker says
    // nothing about this one.
    if (taken && taken->focus == active_focus) {
      const bool changed = losses_changed(gate, *taken);
      coverage = taken->tracker.coverage(native, time.second, changed);
      incomplete = taken->tracker.observation_incomplete(native, time.second, changed, true);
    }
  }
  producer.send(Input{input::FocusEnded{incomplete, coverage, session_result(e, snapshot)}, active_focus, time.first,
                      active_permit, time.second});
}

void TimerBridge::update(Producer& producer, MeasurementTime time, const std::optional<NativeSources>& native) {
  Gate& gate = *producer.gate();
  // Filled under the record's lock and sent after the block has released it.
  std::optional<Input> window;
  {
    auto g = producer.focus_record()->try_lock();
    if (!g || g->poisoned()) {
      gate.count_gate_loss();
      return;
    }
    if (!**g) return;
    CurrentFocus& f = ***g;
    const bool changed = losses_changed(gate, f);
    const Coverage coverage = f.tracker.coverage(native, time.second, changed);
    const bool incomplete = f.tracker.observation_incomplete(native, time.second, changed, false);
    // Empty when the time lies before the start, which sends no window. Fractions are cut off: a
    // start at 100 s and a snapshot at 129.9 s give 29 whole seconds, still short of 30.
    auto since = time.second.checked_sub(f.started);
    if (!f.window && since && since->whole_secs() >= copresence::kWindow.whole_secs()) {
      // Marks the window as taken, so later updates of this focus skip it.
      f.window = coverage;
      window = Input{input::CopresenceWindow{incomplete, coverage}, f.focus, time.first, f.permit, time.second};
    }
  }
  if (window) producer.send(std::move(*window));
}

}  // namespace measurement::runtime
