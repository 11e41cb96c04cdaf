#include "app/app.hpp"
#include "app/lifecycle.hpp"
#include "app/shell_shutdown.hpp"
#include "app/timer_wiring.hpp"
#include "app/update_wiring.hpp"
#include "base/paths.hpp"
#include "config/app_context.hpp"
#include "logging/log.hpp"
#include "measurement/managed.hpp"
#include "presence/runtime.hpp"
#include "store/database.hpp"
#include "store/ipc.hpp"
#include "timer/ipc.hpp"
#include "windows/visibility.hpp"
#include "windows/windows.hpp"

auto app::run_prepared_setup(shell::App& app, const Launch::MeasurementTransport& measurement_transport)
    -> std::optional<std::string> {
  // Log file. A directory that cannot be created leaves the log on stdout.
  auto log_dir = base::paths::app_log_dir(std::string(config::kIdentifier));
  if (!log_dir.ok()) return log_dir.error();
  (void)logging::init(log_dir.value() / kLogFileName);

  // Data directory.
  auto data_dir = base::paths::data_dir();
  if (!data_dir.ok()) return data_dir.error();

  // Earlier builds left the program's own folders readable to everyone; the
  // files in them keep their modes, the folders no longer let anyone in.
  (void)base::paths::restrict_own_dir(log_dir.value());
  (void)base::paths::restrict_own_dir(data_dir.value() / kDataFolderName);

  // Local store (the open creates the directory).
  // Nothing else runs yet: the open may wait a while for another process's lock.
  auto opened =
      store::SqliteStore::open(data_dir.value() / kDataFolderName / "pelorine.sqlite3", store::kStartupBusyTimeout);
  if (!opened.ok()) return std::string("failed to initialize local store");
  const auto store_path = opened.value().path();
  app.manage(std::make_shared<store::ipc::StoreIpc>(std::move(opened).value(),
                                                    store::ipc::PresenceCredentialDelete::secret_service()));

  // Measurement: nothing is opened yet. From here on a failure takes the
  // coordinated exit with code 1 instead of ending start-up.
  measurement::shell_commands::ManagedMeasurement::Options options;
  options.channel_capacity = kMeasurementChannelCapacity;
  auto measurement = measurement::shell_commands::make_managed_measurement(
      app, store_path.parent_path() / "measurement.sqlite3", std::move(options));
  app.manage(measurement);

  app.manage(presence::runtime::ManagedPresence::with_attempts(measurement->producer().attempts()));
  timer::ipc::shell_commands::install(app);
  lifecycle::macos::install(app);

  // The window pair and the tray exist only in a shell with windows.
  auto open_windows = [&app] { return !app.has_windows() || windows::initialize(app, update_item(app)).ok(); };
  const measurement::runtime::TransportFactory transport =
      measurement_transport ? measurement_transport : measurement::transport::HttpTransport::production;
  if (!measurement->activate_with(transport).ok() || !app.set_activation_policy(shell::ActivationPolicy::Accessory) ||
      !open_windows() || !app.set_activation_policy(shell::ActivationPolicy::Prohibited)) {
    run_setup_failure_path(app);
    return std::nullopt;
  }
  logging::write(logging::LogEvent::activation_policy_prohibited());
  return std::nullopt;
}

void app::run_setup_failure_path(shell::App& app) {
  if (auto timer = app.try_state<timer::ipc::TimerIpc>()) timer->set_focus_admission([] { return false; });
  // A pair already created is hidden so that nothing stays on screen while
  // the exit runs.
  if (auto pair = app.try_state<windows::WindowPair>()) {
    if (windows::visibility::hide_pair(*pair).ok() &&
        windows::visibility::PairState::state_of(pair->pair_state.word()) == windows::visibility::kStateHidden) {
      logging::write(logging::LogEvent::window_pair_hidden());
    }
  }
  if (auto m = app.try_state<measurement::shell_commands::ManagedMeasurement>()) {
    (void)measurement::shell_commands::request_exit(app, *m, 1);
  }
}

void app::log_page_lost(const std::string& label, shell::PageLoss why, bool reloaded) {
  const auto window = base::parse_enum<logging::PageWindow>(label);
  if (!window) return;
  const auto reason =
      why == shell::PageLoss::Memory ? logging::PageLossReason::Memory : logging::PageLossReason::Crashed;
  logging::write(logging::LogEvent::web_process_terminated(*window, reason, reloaded));
}

void app::log_page_reloaded(const std::string& label, bool user_asked) {
  const auto window = base::parse_enum<logging::PageWindow>(label);
  if (!window) return;
  logging::write(logging::LogEvent::web_page_reloaded(
      *window, user_asked ? logging::PageReloadCause::UserRequest : logging::PageReloadCause::Wait));
}
