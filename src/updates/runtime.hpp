#pragma once
// The update coordinator at work in the running application: managed with
// the tray's "check-for-updates" item, mirrored in that item and the
// diagnostic log, and run on a schedule. The item's clicks and the restart
// are wired by the application (app/update_wiring.hpp).
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/measurement/attempt.hpp"
#include "logging/log.hpp"
#include "shell/app.hpp"
#include "shell/tray.hpp"
#include "updates/coordinator.hpp"
#include "updates/leftovers.hpp"
#include "updates/shell_backend.hpp"

namespace updates::runtime {

using coordinator::UpdateCoordinator;
using policy::UpdatePhase;
using policy::UpdateTrigger;

inline constexpr std::chrono::seconds kFirstCheckDelay{30};
inline constexpr std::chrono::seconds kCheckInterval{21'600};

// Managed by start-up: what the backend is built from (the context's plug-in
// settings, the package version, the compiled-in install path).
struct UpdateSettings {
  shell_backend::Settings backend;
};

// The one coordinator, under the shell's managed state. The stop source ends
// runs still waiting on the network when the process winds down.
struct ManagedUpdateCoordinator {
  std::shared_ptr<UpdateCoordinator> coordinator;
  std::stop_source stop;
  // Asks for the restart into an installed update (the program: measurement's
  // shutdown coordinator with the shell's shutdown work).
  std::function<void(shell::App&)> restart;
};

// One-shot timers for the scheduler; the program's runs on the shell's
// asynchronous runtime, tests use a manual one.
class SchedulerTimer {
 public:
  virtual ~SchedulerTimer() = default;
  virtual void after(std::chrono::seconds delay, std::function<void()> fn) = 0;
};
std::shared_ptr<SchedulerTimer> runtime_timer(shell::App& app);

// What an update phase shows in the item and writes to the log.
struct PhaseMirror {
  std::string_view text;
  bool enabled;
  logging::LogEvent event;
};
PhaseMirror mirror_of(const UpdatePhase& phase);

class ShellUpdateObserver final : public coordinator::UpdateObserver {
 public:
  explicit ShellUpdateObserver(std::shared_ptr<shell::TrayItem> item) : item_(std::move(item)) {}
  void phase_changed(const UpdatePhase& phase) override;

 private:
  std::shared_ptr<shell::TrayItem> item_;
};

// Takes over the tray's update item (main thread): creates and manages the
// coordinator over `backend` and starts the scheduler. `attempts`, when
// given, counts each run as an update attempt.
base::Result<void, std::string> manage_coordinator(shell::App& app, std::shared_ptr<shell::TrayItem> item,
                                                   std::unique_ptr<coordinator::UpdateBackend> backend,
                                                   std::shared_ptr<SchedulerTimer> timer,
                                                   std::function<void(shell::App&)> restart,
                                                   std::optional<measurement::attempt::Attempts> attempts);

// First run kFirstCheckDelay after the call ("startup"), then each further
// run kCheckInterval after the previous one returned ("interval"). Runs go to
// `run_blocking` (the shell's blocking pool: a download may take minutes).
void start_scheduler(std::shared_ptr<ManagedUpdateCoordinator> managed, std::shared_ptr<SchedulerTimer> timer,
                     std::function<void(std::function<void()>)> run_blocking);

void run_check(ManagedUpdateCoordinator& managed, UpdateTrigger trigger);

// How long the quit waits for a stopped update to remove its own folders.
inline constexpr std::chrono::seconds kQuitWait{2};

// At quit, after the main loop: asks the update run to stop, then removes
// this process's update folders once the run has let go of them (at most
// `wait` later). An administrator's install is not waited for past `wait`.
void stop_for_quit(shell::App& app, leftovers::Registry& registry = leftovers::Registry::process(),
                   std::chrono::milliseconds wait = kQuitWait);

}  // namespace updates::runtime
