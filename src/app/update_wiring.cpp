/*
 * Connects the update coordinator to the tray item, the timer and usage measurement.
 * Initialization collects the backend settings, scheduler timer and attempt counter and hands them
 * to the coordinator. A later click either starts a check on the blocking pool or, once an update
 * is installed, asks the timer for a restart reservation before the coordinator decides. The
 * update settings must be managed before initialization, and measurement too if runs are to be
 * counted, because it is looked up just once there.
 */
#include "app/update_wiring.hpp"

#include "app/shell_shutdown.hpp"
#include "measurement/managed.hpp"
#include "timer/ipc.hpp"

auto updates::runtime::initialize(shell::App& app, std::shared_ptr<shell::TrayItem> item)
    -> base::Result<void, std::string> {
  auto settings = app.try_state<UpdateSettings>();
  if (!settings) return base::err(std::string("update settings are not managed"));
  return initialize_with(app, std::move(item), std::make_unique<shell_backend::ShellUpdateBackend>(settings->backend),
                         runtime_timer(app), request_shell_restart);
}

auto updates::runtime::initialize_with(shell::App& app, std::shared_ptr<shell::TrayItem> item,
                                       std::unique_ptr<coordinator::UpdateBackend> backend,
                                       std::shared_ptr<SchedulerTimer> timer, std::function<void(shell::App&)> restart)
    -> base::Result<void, std::string> {
  // Usage measurement counts each run as an update attempt while it records.
  std::optional<measurement::attempt::Attempts> attempts;
  // Measurement is optional: without it attempts stays empty and the coordinator is still created.
  if (auto measurement = app.try_state<measurement::shell_commands::ManagedMeasurement>()) {
    attempts = measurement->producer().attempts();
  }
  return manage_coordinator(app, std::move(item), std::move(backend), std::move(timer), std::move(restart),
                            std::move(attempts));
}

void updates::runtime::handle_menu_action(shell::App& app) {
  auto managed = app.try_state<ManagedUpdateCoordinator>();
  if (!managed) return;
  UpdatePhase phase = managed->coordinator->phase();
  if (!std::holds_alternative<policy::ReadyToRestart>(phase) &&
      !std::holds_alternative<policy::RestartDeferred>(phase)) {
    // The task captures managed by value, so it holds its own handle while the check runs and the
    // main thread returns at once.
    app.spawn_blocking([managed] { run_check(*managed, UpdateTrigger::Manual); });
    return;
  }
  auto timer = app.try_state<timer::ipc::TimerIpc>();
  if (!timer) return;
  auto reservation = timer->reserve_restart();
  // Refused (a delete-all or an earlier restart holds the admission): nothing happens.
  if (!reservation.ok()) return;
  // An active focus makes must_wait true. The coordinator then answers with something other than
  // RestartNow, and the early return below drops the reservation so the timer keeps taking
  // commands.
  bool must_wait = reservation->activity == timer::ipc::RestartReservation::Activity::Active;
  auto decision = managed->coordinator->request_restart(must_wait);
  if (decision != coordinator::RestartDecision::RestartNow) return;  // the reservation is released
  // Focus starts stay refused until the process ends.
  if (reservation->lease) reservation->lease->keep();
  managed->restart(app);
}

void updates::runtime::request_shell_restart(shell::App& app) {
  auto measurement = app.try_state<measurement::shell_commands::ManagedMeasurement>();
  if (!measurement) {
    app.request_restart();
    return;
  }
  // With measurement managed, the restart goes through its shutdown coordinator, which receives
  // the restart code and the shell steps, instead of asking the application directly.
  measurement->coordinator().request_with(true, measurement::shutdown::kRestartCode,
                                          std::make_shared<measurement::shell_commands::ShellShutdown>(app));
}

auto app::update_item(shell::App& app) -> windows::tray::UpdateItem {
  return {[&app](std::shared_ptr<shell::TrayItem> item) { return updates::runtime::initialize(app, std::move(item)); },
          [&app] { updates::runtime::handle_menu_action(app); }};
}
