#include "app/app.hpp"
#include "app/shell_shutdown.hpp"

void app::handle_run_event(shell::App& app, shell::RunEvent& event) {
  if (event.kind != shell::RunEventKind::ExitRequested) return;
  // Before measurement is under management (start-up ended early) exits pass.
  auto managed = app.try_state<measurement::shell_commands::ManagedMeasurement>();
  if (!managed) return;
  const std::int32_t code = event.exit_request->code().value_or(0);
  if (measurement::shell_commands::request_exit(app, *managed, code)) event.exit_request->prevent_exit();
}
