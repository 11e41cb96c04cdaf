#pragma once
// The one update state of the process: at most one run at a time through the
// backend, every phase change handed to the observer, each run reported as
// one update attempt, and the decision whether a restart may happen now.
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include "base/measurement/attempt.hpp"
#include "updates/pending_update.hpp"
#include "updates/policy.hpp"

namespace updates::coordinator {

using policy::UpdateFailureStage;
using policy::UpdatePhase;
using policy::UpdateTrigger;
using updater::PendingUpdate;

struct NoUpdate {};
using CheckOutcome = std::variant<NoUpdate, PendingUpdate, UpdateFailureStage>;

// Where runs do their work. Both calls block; the stop token ends them early.
class UpdateBackend {
 public:
  virtual ~UpdateBackend() = default;
  virtual CheckOutcome check(std::stop_token stop) = 0;
  // nullopt: installed.
  virtual std::optional<UpdateFailureStage> download_and_install(PendingUpdate update, std::stop_token stop) = 0;
};

// Called from any thread, never under the lock that guards the phase, and
// in the order the changes happened: it must not call back into the
// coordinator.
class UpdateObserver {
 public:
  virtual ~UpdateObserver() = default;
  virtual void phase_changed(const UpdatePhase& phase) = 0;
};

struct UpdateRunOutcome {
  enum class Kind { Busy, UpToDate, Installed, Failed, Superseded };
  Kind kind;
  std::optional<UpdateFailureStage> stage;  // set for Failed
  bool operator==(const UpdateRunOutcome&) const = default;
};

enum class RestartDecision : std::uint8_t { NotReady, Deferred, RestartNow };

class UpdateCoordinator {
 public:
  UpdateCoordinator(std::unique_ptr<UpdateBackend> backend, std::shared_ptr<UpdateObserver> observer,
                    std::optional<measurement::attempt::Attempts> attempts, policy::UpdatePolicy initial = {});

  // One update run; blocks until it ends. A stop leaves the phase as the run
  // found it and reports the attempt abandoned.
  UpdateRunOutcome run(UpdateTrigger trigger, std::stop_token stop = {});
  UpdatePhase phase() const;
  // The phase and the generation together.
  policy::UpdatePolicy snapshot() const;
  // must_wait: a focus part runs or is paused.
  RestartDecision request_restart(bool must_wait);

 private:
  std::unique_ptr<UpdateBackend> backend_;
  std::shared_ptr<UpdateObserver> observer_;
  std::optional<measurement::attempt::Attempts> attempts_;
  // Held from a phase change until the observer has it, so two runs' changes
  // reach the observer (and the log) in the order they happened. Taken before
  // mutex_.
  std::mutex order_;
  mutable std::mutex mutex_;
  policy::UpdatePolicy policy_;

  // Applies `change` to the policy; when it returns true, hands the new phase
  // to the observer. Gives what `change` returned.
  template <class F>
  bool change_phase(F change);
};

}  // namespace updates::coordinator
