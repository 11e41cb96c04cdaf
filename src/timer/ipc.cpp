/*
 * Runs the visit timer's operations one at a time and publishes their outcome. run, start_locked,
 * while_present and reserve_restart share a frame: lock, stop if poisoned, act on the visit,
 * publish, then answer an error or a result. An atomic flag, claimed through an AdmissionLease,
 * blocks starts during a restart or a delete; claimants take it before the lock, while starts read
 * it under the lock. An exception inside the frame poisons the state for later operations. The
 * measurement calls take the same lock but publish nothing.
 */
#include "timer/ipc.hpp"

namespace timer::ipc {

using events::ReasonCategory;
using presence::visit::VisitPhase;
using presence::visit::VisitTimer;

// ---- AdmissionLease ----

std::optional<AdmissionLease> AdmissionLease::try_take(const Flag& flag, Reservation value) {
  std::uint8_t expected = static_cast<std::uint8_t>(Reservation::Free);
  // Succeeds only from Free, in one atomic step, so a restart and a delete can never hold the flag
  // together and a second claim of the same kind fails too.
  if (!flag->compare_exchange_strong(expected, static_cast<std::uint8_t>(value), std::memory_order_acq_rel)) {
    return std::nullopt;
  }
  return AdmissionLease(flag, value);
}

void AdmissionLease::release() {
  // A lease that was moved from or already released has a null flag_, which makes this a no-op. A
  // kept lease lets go of its pointer but leaves the value set.
  if (flag_ && !kept_) {
    // Only this lease's own value is ever cleared.
    std::uint8_t expected = static_cast<std::uint8_t>(value_);
    flag_->compare_exchange_strong(expected, static_cast<std::uint8_t>(Reservation::Free), std::memory_order_acq_rel);
  }
  flag_.reset();
}

// Moving the shared pointer leaves the source null, so the source's destructor cannot free the
// flag under the new holder.
AdmissionLease::AdmissionLease(AdmissionLease&& o) noexcept
    : flag_(std::move(o.flag_)), value_(o.value_), kept_(o.kept_) {}

AdmissionLease& AdmissionLease::operator=(AdmissionLease&& o) noexcept {
  if (this != &o) {
    // The claim held so far has to be freed before flag_ is overwritten; otherwise nobody would be
    // left to clear it and starts would stay refused.
    release();
    flag_ = std::move(o.flag_);
    value_ = o.value_;
    kept_ = o.kept_;
  }
  return *this;
}

AdmissionLease::~AdmissionLease() { release(); }

// ---- TimerIpc ----

TimerIpc::TimerIpc(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)),
      flag_(std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(Reservation::Free))),
      control_(Control(*clock_)) {}

void TimerIpc::observe(std::unique_ptr<TimerObserver> observer) {
  auto g = control_.lock();
  if (g.poisoned()) return;  // the new observer is dropped
  auto previous = std::exchange(g->observer, std::move(observer));
  (void)previous;  // dropped under the lock, as its replacement is installed
}

// The admission is replaced under the lock, so a start sees either the old function or the new
// one. An empty function means that focus starts are not checked.
void TimerIpc::set_focus_admission(std::function<bool()> admission) {
  auto g = control_.lock();
  if (g.poisoned()) return;
  g->focus_admission = std::move(admission);
}

// The caller must hold the lock and must already have acted on the visit. It is called for failed
// operations as well, so a refused pause after revision 7 still publishes revision 8.
std::optional<TimerSnapshotDto> TimerIpc::publish(Guard& g, ReasonCategory reason) {
  Control& c = *g;
  c.revision += 1;
  TimerSnapshotDto snapshot = make_snapshot(c.visit, *clock_, c.revision, reason);
  // Taken even when no observer is installed, so that an observer added later is not handed
  // effects from earlier operations.
  std::vector<presence::visit::VisitEffect> effects = c.visit.take_effects();
  if (c.observer) {
    try {
      c.observer->observe(effects, snapshot);
    } catch (...) {
      // The visit has already changed but the observer may have handled only part of it. Since the
      // two can no longer be brought back in step, the state is given up.
      g.poison();
      return std::nullopt;
    }
  }
  return snapshot;
}

CommandResult<TimerSnapshotDto> TimerIpc::run(const VisitOperation& op, ReasonCategory reason) {
  auto g = control_.lock();
  if (g.poisoned()) return base::err(TimerCommandError::state_unavailable());
  try {
    TimerResult<void> result = op(g->visit);
    // Published before the result is looked at, because even a failed operation may have left
    // effects that the observer needs.
    auto snapshot = publish(g, reason);
    if (!snapshot) return base::err(TimerCommandError::state_unavailable());
    if (!result.ok()) return base::err(TimerCommandError::from(result.error()));
    return std::move(*snapshot);
  } catch (...) {
    // The operation may have stopped halfway through a change, so the visit can't be used any
    // more.
    g.poison();
    return base::err(TimerCommandError::state_unavailable());
  }
}

CommandResult<TimerSnapshotDto> TimerIpc::start_rhythm_visit(std::optional<presence::visit::RhythmSpec> spec,
                                                             bool record_session,
                                                             std::optional<std::uint64_t> generation,
                                                             std::optional<events::EntrySurface> entry_surface) {
  // start_locked has released the lock by the time it returns. The flag is atomic, so the check
  // below needs no lock.
  auto result = start_locked(spec, record_session, generation, entry_surface);
  // Whatever made a start fail, a held reservation is what the caller hears.
  if (!result.ok() && reservation() != Reservation::Free) return base::err(TimerCommandError::restart_pending());
  return result;
}

CommandResult<TimerSnapshotDto> TimerIpc::start_locked(const std::optional<presence::visit::RhythmSpec>& spec,
                                                       bool record_session, std::optional<std::uint64_t> generation,
                                                       std::optional<events::EntrySurface> entry_surface) {
  auto g = control_.lock();
  if (g.poisoned()) return base::err(TimerCommandError::state_unavailable());
  try {
    // A refused focus admission answers before anything is published.
    if (record_session && g->focus_admission && !g->focus_admission()) {
      return base::err(TimerCommandError::start_refused());
    }

    std::optional<TimerCommandError> refused;
    TimerResult<void> result;
    VisitTimer& visit = g->visit;
    // Read under the lock on purpose. reserve_restart sets the flag first and takes the lock
    // second, so either this start sees the flag and is refused, or the start finishes first and
    // reserve_restart then finds the running part.
    if (reservation() != Reservation::Free) {
      refused = TimerCommandError::restart_pending();  // no start is attempted
    } else {
      visit.set_pending_entry_surface(entry_surface);
      if (record_session) {
        if (generation) {
          // With a generation the passed spec is ignored and the visit's own rhythm is used.
          result = visit.start_rhythm(visit.rhythm(), generation);  // the visit's saved rhythm
        } else if (spec) {
          result = visit.start_rhythm(*spec, std::nullopt);
        } else {
          // A new visit without a spec has no lengths to run with. timer_start does not get here,
          // as it fills in the spec for this case.
          result = base::err(TimerError::invalid_planned_duration());
        }
      } else if (generation) {
        result = visit.start_break(*generation);
      } else {
        // A break belongs to an existing visit, so without a generation there is nothing to attach
        // it to.
        result = base::err(TimerError::stale_visit());
      }
    }

    // A start refused for the reservation is published too: the revision rises and the observer is
    // called although no start was tried.
    auto snapshot = publish(g, ReasonCategory::UserStop);
    if (!snapshot) return base::err(TimerCommandError::state_unavailable());
    // Comes before the result check because in this case result was never assigned by a start.
    if (refused) return base::err(*refused);
    if (!result.ok()) return base::err(TimerCommandError::from(result.error()));
    return std::move(*snapshot);
  } catch (...) {
    g.poison();
    return base::err(TimerCommandError::state_unavailable());
  }
}

CommandResult<TimerSnapshotDto> TimerIpc::pause_visit(std::optional<std::uint64_t> generation) {
  return run([generation](VisitTimer& v) { return v.pause(generation); }, ReasonCategory::UserStop);
}

CommandResult<TimerSnapshotDto> TimerIpc::resume_visit(std::optional<std::uint64_t> generation) {
  return run([generation](VisitTimer& v) { return v.resume(generation); }, ReasonCategory::UserStop);
}

CommandResult<TimerSnapshotDto> TimerIpc::split_visit(std::uint64_t generation) {
  return run([generation](VisitTimer& v) { return v.split(generation); }, ReasonCategory::UserStop);
}

CommandResult<TimerSnapshotDto> TimerIpc::end_visit(std::optional<std::uint64_t> generation) {
  return run([generation](VisitTimer& v) { return v.end(generation); }, ReasonCategory::UserStop);
}

// Adds only the fixed reason to run; locking, publishing and error handling all happen there.
CommandResult<TimerSnapshotDto> TimerIpc::apply_with_focus_gate(const VisitOperation& op) {
  return run(op, ReasonCategory::UserStop);
}

// Each poll publishes, so the revision rises and the observer is called even when the visit did
// not change.
CommandResult<TimerSnapshotDto> TimerIpc::poll() {
  return apply_with_focus_gate([](VisitTimer& v) { return v.poll(); });
}

CommandResult<PresentOutcome> TimerIpc::while_present(presence::TimerPresence& presence, const PresenceOperation& op) {
  auto g = control_.lock();
  if (g.poisoned()) return base::err(TimerCommandError::state_unavailable());
  try {
    VisitTimer& visit = g->visit;
    // Brings the visit up to date first, so that the phase tested below is the current one. If the
    // poll fails, presence is not called.
    TimerResult<void> result = visit.poll();
    bool answer = false;
    if (result.ok()) {
      // With no visit present the presence object is left alone and the caller gets stale_visit,
      // after the usual publish.
      if (visit.phase() == VisitPhase::Absent) {
        result = base::err(TimerError::stale_visit());
      } else if (auto* emote = std::get_if<SendEmote>(&op)) {
        answer = presence.send_emote(emote->kind);
      } else if (std::holds_alternative<ChangePresenceState>(op)) {
        // Both conditions are needed: a focus part that is paused is sent as Rest, not Focus.
        bool focusing = visit.phase() == VisitPhase::Focusing && visit.timer().state_kind() == TimerStateKind::Running;
        answer = presence.change_state(focusing ? presence::PresenceState::Focus : presence::PresenceState::Rest);
      } else {
        // Handles RetryPresenceConnection, the one alternative left. A new kind added to
        // PresenceOperation would also end up here unless it gets its own branch.
        answer = presence.retry_connection();
      }
    }
    auto snapshot = publish(g, ReasonCategory::UserStop);
    if (!snapshot) return base::err(TimerCommandError::state_unavailable());
    if (!result.ok()) return base::err(TimerCommandError::from(result.error()));
    // An answer of false is not an error; the caller still gets the snapshot.
    return PresentOutcome{std::move(*snapshot), answer};
  } catch (...) {
    g.poison();
    return base::err(TimerCommandError::state_unavailable());
  }
}

CommandResult<RestartReservation> TimerIpc::reserve_restart() {
  // Taken before the lock so that starts are refused from here on, while the state is being looked
  // at. The lock is declared later and therefore released before an unused lease is dropped.
  auto lease = AdmissionLease::try_take(flag_, Reservation::Restart);
  if (!lease) return base::err(TimerCommandError::operation_in_progress());
  // On every early return below the lease goes out of scope and frees the flag.
  auto g = control_.lock();
  if (g.poisoned()) return base::err(TimerCommandError::state_unavailable());
  try {
    // Lets a part whose time is up finish first, so that the decision below rests on the current
    // state.
    TimerResult<void> result = g->visit.poll();
    auto snapshot = publish(g, ReasonCategory::UserStop);
    if (!snapshot) return base::err(TimerCommandError::state_unavailable());
    if (!result.ok()) return base::err(TimerCommandError::from(result.error()));
    RestartReservation reservation;
    switch (snapshot->state) {
      case TimerStateKind::Running:
      case TimerStateKind::Paused:
        // The restart must wait for the session: free the flag at once.
        lease.reset();
        reservation.activity = RestartReservation::Activity::Active;
        // Tells the caller how much focus time is in progress; the other cases leave it at 0.
        reservation.focused_secs = snapshot->focused;
        break;
      case TimerStateKind::Idle:
        reservation.activity = RestartReservation::Activity::Idle;
        // The local optional still holds a lease after the move, but one with a null flag_, so its
        // destructor frees nothing. From here the flag stays set until the caller drops the
        // reservation or the lease in it.
        reservation.lease = std::move(lease);
        break;
      case TimerStateKind::Ended:
        reservation.activity = RestartReservation::Activity::Ended;
        reservation.lease = std::move(lease);
        break;
    }
    return reservation;
  } catch (...) {
    g.poison();
    return base::err(TimerCommandError::state_unavailable());
  }
}

// Called with the delete reservation already held, so no new visit can start between ending the
// current one and running the action. The order is fixed: close measurement's intake, reserve the
// identity delete, end the visit, then wait.
base::Result<std::unique_ptr<presence::IdentityDeleteGuard>, DeleteRefusal> TimerIpc::prepare_delete(
    measurement::TimerMeasurement& measurement, presence::TimerPresence& presence) {
  measurement.begin_withdrawal();
  auto reserved = presence.reserve_identity_delete();
  // Answered before the visit is touched, so a busy presence leaves the running visit as it is.
  if (!reserved.ok()) return base::err(DeleteRefusal::IdentityDeleteBusy);
  std::unique_ptr<presence::IdentityDeleteGuard> guard = std::move(reserved).value();
  // Exactly as timer_end without a generation, observer included; the
  // outcome does not matter here.
  (void)end_visit(std::optional<std::uint64_t>{});
  // No lock of the timer is held while waiting for presence. A missing
  // confirmation stays recorded in the guard as its unconfirmed error.
  (void)guard->await_confirmation(kIdentityDeleteWait);
  // The caller owns the guard from here. with_delete_reservation keeps it until the action has
  // returned and drops it before its lease frees the flag.
  return guard;
}

std::optional<measurement::Challenge> TimerIpc::with_measurement_snapshot(measurement::TimerMeasurement& measurement,
                                                                          std::string_view window_label,
                                                                          const measurement::ViewStamp& stamp) {
  // Held across the comparison and the challenge, so the visit cannot change between checking the
  // stamp and issuing the challenge for it.
  auto g = control_.lock();
  if (g.poisoned()) return std::nullopt;
  try {
    // Uses the current revision without raising it and leaves pending effects in place, since
    // looking at the state is not a change.
    TimerSnapshotDto snapshot = make_snapshot(g->visit, *clock_, g->revision, ReasonCategory::UserStop);
    std::optional<measurement::NativeSources> sources = measurement.native_sources();
    bool names_this_part =
        stamp.focus_generation == snapshot.generation && stamp.focus_sequence == snapshot.focus_sequence;
    bool presence_matches = sources && sources->presence_visit_generation == snapshot.generation &&
                            sources->presence_revision == stamp.presence_revision;
    // A stamp made for focus sequence 1 gets no challenge once the visit is at sequence 2. Missing
    // presence sources count as a mismatch.
    if (!names_this_part || !presence_matches) return std::nullopt;
    return measurement.challenge(window_label, snapshot, sources, native_clock::measurement_time(*clock_));
  } catch (...) {
    g.poison();
    return std::nullopt;
  }
}

// Unlike the overload above, it compares nothing itself but passes the receipt on with the current
// snapshot and sources. True therefore means handed over, not accepted.
bool TimerIpc::with_measurement_snapshot(measurement::TimerMeasurement& measurement, std::string_view window_label,
                                         const measurement::Receipt& receipt) {
  auto g = control_.lock();
  if (g.poisoned()) return false;
  try {
    TimerSnapshotDto snapshot = make_snapshot(g->visit, *clock_, g->revision, ReasonCategory::UserStop);
    std::optional<measurement::NativeSources> sources = measurement.native_sources();
    measurement.receipt(window_label, receipt, snapshot, sources, native_clock::measurement_time(*clock_));
    return true;
  } catch (...) {
    g.poison();
    return false;
  }
}

lifecycle::Activity TimerIpc::poll_activity() {
  auto polled = poll();
  // A failed poll gives the same default answer as an idle timer, so callers cannot tell the two
  // apart.
  if (!polled.ok()) return {};
  switch (polled->state) {
    case TimerStateKind::Running:
    case TimerStateKind::Paused:
      // A paused part counts as active and reports the focus time so far.
      return {lifecycle::Activity::Kind::Active, polled->focused};
    case TimerStateKind::Ended:
      return {lifecycle::Activity::Kind::Ended, 0};
    case TimerStateKind::Idle:
      break;
  }
  return {};
}

// Here the reason is the caller's own, where the other end_visit passes UserStop. Errors are
// dropped because the interface returns nothing. The two overloads differ only in their parameter,
// which is why prepare_delete spells out an empty optional.
void TimerIpc::end_visit(ReasonCategory reason) {
  (void)run([](VisitTimer& v) { return v.end(std::nullopt); }, reason);
}

}  // namespace timer::ipc

// Works on whole minutes for the two exact buckets, so 1530 seconds is still minute 25 and gives
// "25m". Those must be tested first: otherwise 1530 would fall into "mid" and 3000 into "long". An
// open rhythm is answered before the planned length is read.
std::string timer::ipc::shell_commands::planned_duration_bucket(const TimerSnapshotDto& s) {
  if (s.mode == RhythmMode::Open) return "open";
  const std::uint64_t minutes = s.planned / 60;
  if (minutes == 25) return "25m";
  if (minutes == 50) return "50m";
  if (s.planned < 1500) return "short";
  if (s.planned < 3000) return "mid";
  return "long";
}

auto timer::ipc::shell_commands::timer_start(TimerIpc& timer, std::uint64_t minutes, bool record_session,
                                             std::optional<std::uint64_t> generation,
                                             std::optional<events::EntrySurface> entry_surface,
                                             std::optional<std::uint64_t> break_minutes, std::optional<bool> open)
    -> CommandResult<TimerSnapshotDto> {
  std::optional<presence::visit::RhythmSpec> spec;
  // Only a focus start that opens a new visit needs lengths. For a break or a continued visit the
  // minutes are ignored and no spec is passed.
  if (record_session && !generation) {
    const std::uint64_t brk = break_minutes.value_or(5);
    // Checked for open rhythms as well, since they have breaks too. A missing value counts as 5
    // and passes.
    if (brk < 5 || brk > 30) return base::err(TimerCommandError{TimerErrorCode::InvalidPlannedDuration, {}, {}});
    std::optional<Duration> focus;
    // For an open rhythm focus stays empty and the minutes are not checked.
    if (!open.value_or(false)) {
      if (minutes < 10 || minutes > 120)
        return base::err(TimerCommandError{TimerErrorCode::InvalidPlannedDuration, {}, {}});
      // The range check above keeps the product small: 120 minutes gives 7200 seconds.
      focus = Duration::from_secs(minutes * 60);
    }
    spec = presence::visit::RhythmSpec{focus, Duration::from_secs(brk * 60)};
  }
  return timer.start_rhythm_visit(spec, record_session, generation, entry_surface);
}
