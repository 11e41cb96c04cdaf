#pragma once
// The timer's command state: the only door to the visit rhythm. Every
// operation runs under one lock, raises the snapshot revision, builds the
// published snapshot and hands the operation's visit effects and the snapshot
// to the observer before the lock is released, so that everyone downstream
// sees every state change once and in order. It also holds what keeps focus
// from starting: the focus admission, and the reservation flag that an update
// restart or a delete-all takes. Beside it, the focus start's length checks
// and the planned duration's analytics bucket.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/sync.hpp"
#include "base/timer/clock.hpp"
#include "events/session_fields.hpp"
#include "timer/lifecycle_timer.hpp"
#include "timer/snapshot.hpp"
#include "timer/timer_measurement.hpp"
#include "timer/timer_presence.hpp"
#include "timer/visit/effect.hpp"
#include "timer/visit/visit_timer.hpp"

namespace timer::ipc {

template <class T>
using CommandResult = base::Result<T, TimerCommandError>;

// Runs inside every timer operation, on the caller's thread, while the timer's
// lock is held. It must not call back into TimerIpc. An exception thrown here
// poisons the timer's state: that operation and every later one answer
// "state_unavailable".
class TimerObserver {
 public:
  virtual ~TimerObserver() = default;
  virtual void observe(const std::vector<presence::visit::VisitEffect>& effects, const TimerSnapshotDto& snapshot) = 0;
};

// Values of the shared reservation flag.
enum class Reservation : std::uint8_t { Free = 0, Delete = 1, Restart = 2 };

// One holder's claim on the reservation flag. Dropping a lease that is not
// kept frees the flag (only if it still holds this lease's value); a kept
// lease leaves it set for the rest of the process.
class AdmissionLease {
 public:
  AdmissionLease(AdmissionLease&& o) noexcept;
  AdmissionLease& operator=(AdmissionLease&& o) noexcept;
  AdmissionLease(const AdmissionLease&) = delete;
  AdmissionLease& operator=(const AdmissionLease&) = delete;
  ~AdmissionLease();

  Reservation value() const { return value_; }
  void keep() { kept_ = true; }
  bool kept() const { return kept_; }

 private:
  friend class TimerIpc;
  using Flag = std::shared_ptr<std::atomic<std::uint8_t>>;
  AdmissionLease(Flag flag, Reservation value) : flag_(std::move(flag)), value_(value) {}
  // Takes the flag from free to `value`; none when it is held already.
  static std::optional<AdmissionLease> try_take(const Flag& flag, Reservation value);
  void release();

  Flag flag_;
  Reservation value_;
  bool kept_ = false;
};

// What reserve_restart found. Without a running or paused part it also holds
// the restart lease, which keeps every start refused until it is dropped.
struct RestartReservation {
  enum class Activity : std::uint8_t { Idle, Active, Ended };
  Activity activity = Activity::Idle;
  std::uint64_t focused_secs = 0;  // set for Active
  std::optional<AdmissionLease> lease;
};

// Why with_delete_reservation did not run its action.
enum class DeleteRefusal : std::uint8_t {
  OperationInProgress,  // the reservation flag was held
  IdentityDeleteBusy,   // presence is deleting its identity already
};
PELORINE_ENUM_TEXTS(DeleteRefusal, {OperationInProgress, "operation_in_progress"},
                    {IdentityDeleteBusy, "local_delete_in_progress"})

// Operations that pass the presence gate (run only while a visit is present).
struct SendEmote {
  presence::EmoteKind kind;
};
// The state sent follows the visit: focus while a focus part runs, rest otherwise.
struct ChangePresenceState {};
struct RetryPresenceConnection {};
using PresenceOperation = std::variant<SendEmote, ChangePresenceState, RetryPresenceConnection>;

struct PresentOutcome {
  TimerSnapshotDto snapshot;
  bool presence_answer = false;  // what presence answered (whether its work was queued)
};

class TimerIpc final : public lifecycle::LifecycleTimer {
 public:
  // How long a delete-all waits for presence to confirm its identity delete.
  static constexpr std::chrono::milliseconds kIdentityDeleteWait{2000};

  using VisitOperation = std::function<TimerResult<void>(presence::visit::VisitTimer&)>;

  // The clock is the one the visit rhythm runs on (MacClock in the program).
  explicit TimerIpc(std::shared_ptr<const Clock> clock = std::make_shared<MacClock>());
  TimerIpc(const TimerIpc&) = delete;
  TimerIpc& operator=(const TimerIpc&) = delete;

  // Install or replace, dropping the previous one; on a poisoned state the
  // new one is dropped instead.
  void observe(std::unique_ptr<TimerObserver> observer);
  void set_focus_admission(std::function<bool()> admission);

  // A focus start (record_session) or a break start. A focus start without a
  // generation begins a new visit with `spec`; with one it continues the
  // visit with its saved rhythm; a break start needs the generation.
  CommandResult<TimerSnapshotDto> start_rhythm_visit(std::optional<presence::visit::RhythmSpec> spec,
                                                     bool record_session, std::optional<std::uint64_t> generation,
                                                     std::optional<events::EntrySurface> entry_surface);
  CommandResult<TimerSnapshotDto> pause_visit(std::optional<std::uint64_t> generation);
  CommandResult<TimerSnapshotDto> resume_visit(std::optional<std::uint64_t> generation);
  CommandResult<TimerSnapshotDto> split_visit(std::uint64_t generation);
  CommandResult<TimerSnapshotDto> end_visit(std::optional<std::uint64_t> generation);

  // Runs `op` on the visit rhythm inside the operation frame.
  CommandResult<TimerSnapshotDto> apply_with_focus_gate(const VisitOperation& op);
  // apply_with_focus_gate with the visit rhythm's poll: timer_poll and the worker.
  CommandResult<TimerSnapshotDto> poll();

  // Runs a presence operation only while a visit is present ("stale_visit" otherwise).
  CommandResult<PresentOutcome> while_present(presence::TimerPresence& presence, const PresenceOperation& op);

  // For an update restart: "operation_in_progress" while another reservation
  // is held. While a part runs or is paused the lease is released at once.
  CommandResult<RestartReservation> reserve_restart();

  // For delete-all: takes the delete reservation, closes measurement's
  // intake, reserves presence's identity delete, ends the running visit,
  // waits (holding no lock) at most kIdentityDeleteWait for presence's
  // confirmation, and runs `action` with presence's guard. The reservation is
  // released afterwards in every case.
  template <class F>
  auto with_delete_reservation(measurement::TimerMeasurement& measurement, presence::TimerPresence& presence,
                               F&& action)
      -> base::Result<std::invoke_result_t<F&, presence::IdentityDeleteGuard&>, DeleteRefusal>;

  // Display challenge: issued only when the view stamp names the current
  // snapshot (focus generation and sequence) and presence's measurement
  // snapshot belongs to that visit with the stamp's revision. Neither
  // overload raises the revision or calls the observer.
  std::optional<measurement::Challenge> with_measurement_snapshot(measurement::TimerMeasurement& measurement,
                                                                  std::string_view window_label,
                                                                  const measurement::ViewStamp& stamp);
  // Display receipt: handed over (true) unless the state is poisoned.
  bool with_measurement_snapshot(measurement::TimerMeasurement& measurement, std::string_view window_label,
                                 const measurement::Receipt& receipt);

  // lifecycle::LifecycleTimer
  lifecycle::Activity poll_activity() override;
  void end_visit(events::ReasonCategory reason) override;

  Reservation reservation() const { return static_cast<Reservation>(flag_->load(std::memory_order_acquire)); }

 private:
  struct Control {
    explicit Control(const Clock& clock) : visit(clock) {}
    presence::visit::VisitTimer visit;
    std::uint64_t revision = 0;
    std::unique_ptr<TimerObserver> observer;
    std::function<bool()> focus_admission;
  };
  using Guard = base::PoisonMutex<Control>::Guard;

  // Raises the revision, builds the snapshot, drains the effects and calls
  // the observer. None when the observer threw (the state is then poisoned).
  std::optional<TimerSnapshotDto> publish(Guard& g, events::ReasonCategory reason);
  // The whole frame around `op`.
  CommandResult<TimerSnapshotDto> run(const VisitOperation& op, events::ReasonCategory reason);
  CommandResult<TimerSnapshotDto> start_locked(const std::optional<presence::visit::RhythmSpec>& spec,
                                               bool record_session, std::optional<std::uint64_t> generation,
                                               std::optional<events::EntrySurface> entry_surface);
  // Steps of the delete reservation before the action runs.
  base::Result<std::unique_ptr<presence::IdentityDeleteGuard>, DeleteRefusal> prepare_delete(
      measurement::TimerMeasurement& measurement, presence::TimerPresence& presence);

  std::shared_ptr<const Clock> clock_;
  AdmissionLease::Flag flag_;
  base::PoisonMutex<Control> control_;
};

template <class F>
auto TimerIpc::with_delete_reservation(measurement::TimerMeasurement& measurement, presence::TimerPresence& presence,
                                       F&& action)
    -> base::Result<std::invoke_result_t<F&, presence::IdentityDeleteGuard&>, DeleteRefusal> {
  auto lease = AdmissionLease::try_take(flag_, Reservation::Delete);
  if (!lease) return base::err(DeleteRefusal::OperationInProgress);
  auto guard = prepare_delete(measurement, presence);
  if (!guard.ok()) return base::err(guard.error());
  return action(*guard.value());
}

}  // namespace timer::ipc

namespace timer::ipc::shell_commands {

// "open", "25m", "50m", "short", "mid" or "long".
std::string planned_duration_bucket(const TimerSnapshotDto& snapshot);

// Checks the lengths of a focus start that begins a new visit, then starts.
CommandResult<TimerSnapshotDto> timer_start(TimerIpc& timer, std::uint64_t minutes, bool record_session,
                                            std::optional<std::uint64_t> generation,
                                            std::optional<events::EntrySurface> entry_surface,
                                            std::optional<std::uint64_t> break_minutes, std::optional<bool> open);

}  // namespace timer::ipc::shell_commands
