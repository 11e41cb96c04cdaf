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

UpdatePhase UpdateCoordinator::phase() const {
  std::lock_guard lock(mutex_);
  return policy_.phase;
}

policy::UpdatePolicy UpdateCoordinator::snapshot() const {
  std::lock_guard lock(mutex_);
  return policy_;
}

void UpdateCoordinator::notify_phase() {
  UpdatePhase p = phase();
  if (observer_) observer_->phase_changed(p);
}

UpdateRunOutcome UpdateCoordinator::run(UpdateTrigger trigger, std::stop_token stop) {
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    if (policy::is_busy(policy_.phase)) return {Kind::Busy, std::nullopt};
    generation = policy_.generation == UINT64_MAX ? 1 : policy_.generation + 1;
    policy_.generation = generation;
    policy_.phase = policy::Checking{trigger};
  }
  measurement::attempt::Guard guard(attempts_ && *attempts_ ? (*attempts_)(measurement::attempt::Kind::Update)
                                                            : std::nullopt);
  notify_phase();

  auto same_run = [&] { return policy_.generation == generation; };
  // Attempt reports go out with the lock released.
  auto superseded = [&]() -> UpdateRunOutcome {
    guard.finish(AttemptResult::Unknown);
    return {Kind::Superseded, std::nullopt};
  };
  auto fail_at = [&](UpdateFailureStage stage) -> UpdateRunOutcome {
    bool current;
    {
      std::lock_guard lock(mutex_);
      current = same_run() && (std::holds_alternative<policy::Checking>(policy_.phase) ||
                               std::holds_alternative<policy::Downloading>(policy_.phase));
      if (current) policy_.phase = policy::Failed{stage};
    }
    if (!current) return superseded();
    notify_phase();
    guard.finish(AttemptResult::Failed);
    return {Kind::Failed, stage};
  };

  CheckOutcome checked = backend_->check(stop);
  // A stopped run (the process ending) leaves the phase alone; the guard
  // reports it abandoned.
  if (stop.stop_requested()) return {Kind::Superseded, std::nullopt};
  if (auto* stage = std::get_if<UpdateFailureStage>(&checked)) return fail_at(*stage);

  auto still_checking = [&] {
    auto* c = std::get_if<policy::Checking>(&policy_.phase);
    return same_run() && c != nullptr && c->trigger == trigger;
  };
  if (std::holds_alternative<NoUpdate>(checked)) {
    bool current;
    {
      std::lock_guard lock(mutex_);
      current = still_checking();
      if (current) policy_.phase = policy::Idle{};
    }
    if (!current) return superseded();
    notify_phase();
    guard.finish(AttemptResult::Succeeded);
    return {Kind::UpToDate, std::nullopt};
  }

  PendingUpdate update = std::get<PendingUpdate>(std::move(checked));
  const std::string version = shell::to_string(update.version);
  bool current;
  {
    std::lock_guard lock(mutex_);
    current = still_checking();
    if (current) policy_.phase = policy::Downloading{version};
  }
  if (!current) return superseded();
  notify_phase();

  std::optional<UpdateFailureStage> installed = backend_->download_and_install(std::move(update), stop);
  if (stop.stop_requested()) return {Kind::Superseded, std::nullopt};
  if (installed) return fail_at(*installed);
  {
    std::lock_guard lock(mutex_);
    auto* d = std::get_if<policy::Downloading>(&policy_.phase);
    current = same_run() && d != nullptr;
    if (current) policy_.phase = policy::ReadyToRestart{d->version};
  }
  if (!current) return superseded();
  notify_phase();
  guard.finish(AttemptResult::Succeeded);
  return {Kind::Installed, std::nullopt};
}

RestartDecision UpdateCoordinator::request_restart(bool must_wait) {
  {
    std::lock_guard lock(mutex_);
    std::string version;
    if (auto* r = std::get_if<policy::ReadyToRestart>(&policy_.phase)) {
      version = r->version;
    } else if (auto* d = std::get_if<policy::RestartDeferred>(&policy_.phase)) {
      version = d->version;
    } else {
      return RestartDecision::NotReady;
    }
    if (!must_wait) return RestartDecision::RestartNow;
    policy_.phase = policy::RestartDeferred{std::move(version)};
  }
  notify_phase();
  return RestartDecision::Deferred;
}

}  // namespace updates::coordinator
