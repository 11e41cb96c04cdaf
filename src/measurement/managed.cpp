#include "measurement/managed.hpp"

#include "logging/log.hpp"
#include "windows/tray.hpp"

namespace measurement::shell_commands {

ManagedMeasurement::ManagedMeasurement(std::filesystem::path database_path, std::size_t channel_capacity)
    : database_path_(std::move(database_path)), channel_capacity_(channel_capacity) {}

shell::Result<void, std::string> ManagedMeasurement::activate() {
  std::uint8_t expected = kReadinessNew;
  if (!readiness_.compare_exchange_strong(expected, kReadinessStarting)) {
    return shell::err(std::string("measurement activation failed"));
  }
  expected = kReadinessStarting;
  if (!readiness_.compare_exchange_strong(expected, kReadinessReady)) {
    readiness_.store(kReadinessFailed);
    return shell::err(std::string("measurement activation failed"));
  }
  return {};
}

void ManagedMeasurement::observe_native(const std::vector<presence::visit::VisitEffect>&,
                                        const timer::ipc::TimerSnapshotDto&, MeasurementTime, const NativeSources&) {}

void ManagedMeasurement::begin_withdrawal() {
  // Odd values mean a withdrawal is in flight; never above 2^32 - 1.
  std::uint64_t v = withdrawal_.load();
  for (;;) {
    std::uint64_t next = (v | 1u) + 2;
    if (next > 4'294'967'295u) return;
    if (withdrawal_.compare_exchange_weak(v, next)) return;
  }
}

shell::Result<MeasurementStatus, MeasurementError> ManagedMeasurement::set_enabled(bool enabled) {
  if (!enabled) begin_withdrawal();
  // Only the exact ready value admits it: a shutdown in progress does not.
  if (readiness_.load() != kReadinessReady) return shell::err(MeasurementError{"measurement_not_ready"});
  if (enabled) return shell::err(MeasurementError{"measurement_unavailable"});
  return MeasurementStatus{};
}

bool ManagedMeasurement::request_exit(shell::App& app, std::int32_t code) {
  return coordinator_.request_exit(code, [&app] { return std::make_shared<ShellShutdown>(app); });
}

void ShellShutdown::flush(std::chrono::milliseconds timeout) {
  (void)timeout;
  if (auto m = app_.try_state<ManagedMeasurement>()) m->mark_shutting_down();
}

void ShellShutdown::finish(bool restart, std::int32_t code) {
  if (!restart) {
    app_.request_exit(code);
    return;
  }
  app_.post([&app = app_] { finish_restart_with(app); });
}

void finish_restart_with(shell::App& app) {
  // Nothing stays on screen while the program is replaced.
  windows::tray::hide_pair_before_quit(app);
  logging::write(logging::LogEvent::update_restart_requested());
  app.request_restart(shutdown::kRestartCode);
}

}  // namespace measurement::shell_commands
