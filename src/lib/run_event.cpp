#include "lib/app.hpp"

namespace lib {

void handle_run_event(shell::App& app, shell::RunEvent& event) {
  (void)app;
  if (event.kind != shell::RunEventKind::ExitRequested) return;
  // Until an exit gate is under management, exits pass untouched.
}

}  // namespace lib
