#include "measurement/managed.hpp"

#include "logging/log.hpp"
#include "windows/tray.hpp"

namespace measurement::shell_commands {

ManagedMeasurement::ManagedMeasurement(std::filesystem::path database_path, std::size_t channel_capacity)
    : database_path_(std::move(database_path)),
      channel_capacity_(channel_capacity),
      producer_(std::make_shared<runtime::Gate>(), runtime::InputSender{}),
      lazy_(std::make_shared<LazyMeasurement>(database_path_, std::make_shared<MacProtectedStore>())) {
  auto [tx, rx] = channel::bounded<runtime::Input>(channel_capacity);
  producer_.sender() = std::move(tx);
  pending_receiver_.lock()->emplace(std::move(rx));
}

std::optional<runtime::InputReceiver> ManagedMeasurement::take_receiver() {
  auto g = pending_receiver_.lock();
  if (g.poisoned()) return std::nullopt;
  return std::exchange(*g, std::nullopt);
}

std::optional<Challenge> ManagedMeasurement::challenge(std::string_view label,
                                                       const timer::ipc::TimerSnapshotDto& snapshot,
                                                       const std::optional<NativeSources>& sources,
                                                       MeasurementTime time) {
  return producer().challenge(label, snapshot, sources, time);
}

void ManagedMeasurement::receipt(std::string_view label, const Receipt& receipt,
                                 const timer::ipc::TimerSnapshotDto& snapshot,
                                 const std::optional<NativeSources>& sources, MeasurementTime time) {
  producer().receipt(label, receipt, snapshot, sources, time);
}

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

void ManagedMeasurement::begin_withdrawal() { producer_.gate()->advance_sequence(); }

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
