/*
 * Moves one shared phase through a blocking check and a blocking download, and answers restart
 * requests from that same phase. A run claims the phase under a new generation number, calls the
 * backend with no lock held, and after each call takes the lock again to confirm the phase is
 * still its own before writing the result. If it is not, the run ends as Superseded and writes
 * nothing. After construction every phase write goes through one helper, which also tells the
 * observer.
 */
#include "updates/coordinator.hpp"

namespace updates::coordinator {
namespace {

using measurement::attempt::AttemptResult;
using Kind = UpdateRunOutcome::Kind;

}  // namespace

UpdateCoordinator::UpdateCoordinator(std::unique_ptr<UpdateBackend> backend, std::shared_ptr<UpdateObserver> observer,
                                     std::optional<measurement::attempt::Attempts> attempts,
                                     policy::UpdatePolicy initial)
    : backend_(std::move(backend)),
      observer_(std::move(observer)),
      attempts_(std::move(attempts)),
      policy_(std::move(initial)) {}

// Takes mutex_ alone, so it answers even while the observer is still handling a delivery.
UpdatePhase UpdateCoordinator::phase() const {
  std::lock_guard lock(mutex_);
  return policy_.phase;
}

policy::UpdatePolicy UpdateCoordinator::snapshot() const {
  std::lock_guard lock(mutex_);
  return policy_;
}

// mutex_ covers only the change, order_ the delivery as well. An observer calling back into this
// would block on order_, which its own thread holds. `now` is a copy, since policy_ may change
// once mutex_ is released.
template <class F>
bool UpdateCoordinator::change_phase(F change) {
  std::lock_guard order(order_);
  UpdatePhase now;
  {
    std::lock_guard lock(mutex_);
    if (!change(policy_)) return false;
    now = policy_.phase;
  }
  if (observer_) observer_->phase_changed(now);
  return true;
}

UpdateRunOutcome UpdateCoordinator::run(UpdateTrigger trigger, std::stop_token stop) {
  std::uint64_t generation = 0;
  // The busy test and the claim share one critical section, so two callers cannot both start. The
  // generation goes from 7 to 8, and from UINT64_MAX to 1, so no run gets 0.
  const bool started = change_phase([&](policy::UpdatePolicy& p) {
    if (policy::is_busy(p.phase)) return false;
    generation = p.generation == UINT64_MAX ? 1 : p.generation + 1;
    p.generation = generation;
    p.phase = policy::Checking{trigger};
    return true;
  });
  if (!started) return {Kind::Busy, std::nullopt};
  // Made only after the claim, so a busy call starts no attempt.
  measurement::attempt::Guard guard(attempts_ && *attempts_ ? (*attempts_)(measurement::attempt::Kind::Update)
                                                            : std::nullopt);

  // Attempt reports go out with the lock released.
  auto superseded = [&]() -> UpdateRunOutcome {
    guard.finish(AttemptResult::Unknown);
    return {Kind::Superseded, std::nullopt};
  };
  // Serves both backend calls, hence either working phase is accepted.
  auto fail_at = [&](UpdateFailureStage stage) -> UpdateRunOutcome {
    const bool current = change_phase([&](policy::UpdatePolicy& p) {
      if (p.generation != generation) return false;
      if (!std::holds_alternative<policy::Checking>(p.phase) && !std::holds_alternative<policy::Downloading>(p.phase)) {
        return false;
      }
      p.phase = policy::Failed{stage};
      return true;
    });
    if (!current) return superseded();
    guard.finish(AttemptResult::Failed);
    return {Kind::Failed, stage};
  };

  CheckOutcome checked = backend_->check(stop);
  // A stopped run (the process ending) leaves the phase alone; the guard
  // reports it abandoned.
  if (stop.stop_requested()) return {Kind::Superseded, std::nullopt};
  // Read only after the stop test, so what a stopped backend answers never becomes Failed.
  if (auto* stage = std::get_if<UpdateFailureStage>(&checked)) return fail_at(*stage);

  auto still_checking = [&](const policy::UpdatePolicy& p) {
    auto* c = std::get_if<policy::Checking>(&p.phase);
    return p.generation == generation && c != nullptr && c->trigger == trigger;
  };
  if (std::holds_alternative<NoUpdate>(checked)) {
    const bool current = change_phase([&](policy::UpdatePolicy& p) {
      if (!still_checking(p)) return false;
      p.phase = policy::Idle{};
      return true;
    });
    if (!current) return superseded();
    guard.finish(AttemptResult::Succeeded);
    return {Kind::UpToDate, std::nullopt};
  }

  PendingUpdate update = std::get<PendingUpdate>(std::move(checked));
  // Taken now because `update` is moved into the backend below.
  const std::string version = base::to_string(update.version);
  if (!change_phase([&](policy::UpdatePolicy& p) {
        if (!still_checking(p)) return false;
        p.phase = policy::Downloading{version};
        return true;
      })) {
    return superseded();
  }

  std::optional<UpdateFailureStage> installed = backend_->download_and_install(std::move(update), stop);
  if (stop.stop_requested()) return {Kind::Superseded, std::nullopt};
  if (installed) return fail_at(*installed);
  if (!change_phase([&](policy::UpdatePolicy& p) {
        auto* d = std::get_if<policy::Downloading>(&p.phase);
        if (p.generation != generation || d == nullptr) return false;
        // The new value is built from d->version before the assignment destroys what `d` points
        // to.
        p.phase = policy::ReadyToRestart{d->version};
        return true;
      })) {
    return superseded();
  }
  guard.finish(AttemptResult::Succeeded);
  return {Kind::Installed, std::nullopt};
}

// The answer comes back through `decision`; RestartNow returns false from the lambda, so the phase
// stays and nobody is notified. Deferring again is accepted and notifies again.
RestartDecision UpdateCoordinator::request_restart(bool must_wait) {
  auto decision = RestartDecision::NotReady;
  change_phase([&](policy::UpdatePolicy& p) {
    std::string version;
    if (auto* r = std::get_if<policy::ReadyToRestart>(&p.phase)) {
      version = r->version;
    } else if (auto* d = std::get_if<policy::RestartDeferred>(&p.phase)) {
      version = d->version;
    } else {
      return false;
    }
    if (!must_wait) {
      decision = RestartDecision::RestartNow;
      return false;
    }
    p.phase = policy::RestartDeferred{std::move(version)};
    decision = RestartDecision::Deferred;
    return true;
  });
  return decision;
}

}  // namespace updates::coordinator
