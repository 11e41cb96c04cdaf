#include "app/shell_shutdown.hpp"

#include <unistd.h>

#include <cstdio>

#include "app/abandoned_visit.hpp"
#include "logging/log.hpp"
#include "presence/runtime.hpp"
#include "store/ipc.hpp"
#include "windows/pair.hpp"
#include "windows/tray.hpp"

auto measurement::shell_commands::native_sources(shell::App& app) -> std::optional<NativeSources> {
  auto presence = app.try_state<presence::runtime::ManagedPresence>();
  if (!presence) return std::nullopt;
  auto snapshot = presence->measurement_snapshot();
  if (!snapshot) return std::nullopt;

  auto store = app.try_state<store::ipc::StoreIpc>();
  if (!store) return std::nullopt;
  const auto mode = static_cast<std::uint8_t>(store->display_mode());
  if (mode < 1 || mode > 3) return std::nullopt;

  auto pair = app.try_state<windows::pair::WindowPair>();
  if (!pair) return std::nullopt;
  const std::uint64_t word = pair->pair_state.word();
  const std::uint64_t pair_state = windows::visibility::PairState::state_of(word);

  NativeSources sources;
  sources.pair_generation = windows::visibility::PairState::epoch_of(word);
  sources.pair_visibility = pair_state == 1 || pair_state == 2 ? static_cast<std::uint8_t>(pair_state) : 0;
  sources.presence_revision = snapshot->measurement_revision;
  sources.presence_visit_generation = snapshot->visit_generation;
  sources.display_mode = static_cast<std::uint8_t>(mode - 1);
  sources.presence_attempt_failed = snapshot->attempt_failed;
  for (const auto& member : snapshot->members) {
    if (!member.stale) {
      sources.others_present = true;
      break;
    }
  }
  return sources;
}

namespace measurement::shell_commands {

void ShellShutdown::prepare() {
  lifecycle::end_visit_recording_abandoned(app_, events::ReasonCategory::AppExit);
  // Finished sessions that the store could not take yet would go with the
  // process: they get a last few tries, and a loss is told.
  auto store = app_.try_state<store::ipc::StoreIpc>();
  if (!store) return;
  const std::size_t lost = store->write_pending_sessions_at_exit(retry_);
  if (lost == 0) return;
  logging::write(logging::LogEvent::local_store_sessions_lost(static_cast<std::uint32_t>(lost)));
  std::fprintf(stderr, "PELORINE: %zu finished focus session(s) could not be saved and are lost\n", lost);
  std::fflush(stderr);
}

}  // namespace measurement::shell_commands

auto measurement::shell_commands::make_managed_measurement(shell::App& app, std::filesystem::path database_path,
                                                           MeasurementOptions options)
    -> std::shared_ptr<ManagedMeasurement> {
  options.native_sources = [&app] { return native_sources(app); };
  return std::make_shared<ManagedMeasurement>(std::move(database_path), std::move(options));
}

bool measurement::shell_commands::request_exit(shell::App& app, ManagedMeasurement& measurement, std::int32_t code) {
  return measurement.coordinator().request_exit(code, [&app] { return std::make_shared<ShellShutdown>(app); });
}

int measurement::shell_commands::exit_without_loop(shell::App& app, std::chrono::milliseconds bound) {
  // The status of a lost display, as before any of this ran.
  constexpr std::int32_t kCode = 1;
  if (auto m = app.try_state<ManagedMeasurement>()) {
    if (!m->coordinator().run_without_loop(kCode, std::make_shared<ShellShutdown>(app), bound)) {
      // The process ends with the store still writing (a disk that stopped
      // answering): the user hears of it here or not at all. A plain write,
      // as the display library's handler this runs in allows no more.
      static constexpr char kMessage[] =
          "PELORINE: the exit ended before its work was done; the running focus session may not have been saved\n";
      (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    }
  }
  return kCode;
}

namespace measurement::shell_commands {

void ShellShutdown::flush(std::chrono::milliseconds timeout) {
  if (auto m = app_.try_state<ManagedMeasurement>())
    (void)shutdown::flush_measurement(m->runtime().flush_targets(), timeout);
}

void ShellShutdown::finish(bool restart, std::int32_t code) {
  if (!restart) {
    app_.request_exit(code);
    return;
  }
  app_.post([&app = app_] { finish_restart_with(app); });
}

}  // namespace measurement::shell_commands

void measurement::shell_commands::finish_restart_with(shell::App& app) {
  // Nothing stays on screen while the program is replaced.
  windows::tray::hide_pair_before_quit(app);
  logging::write(logging::LogEvent::update_restart_requested());
  app.request_restart(shutdown::kRestartCode);
}
