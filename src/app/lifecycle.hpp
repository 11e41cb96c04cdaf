#pragma once
// The system's sleep and wake, as the application reacts to them.
#include "shell/app.hpp"

namespace lifecycle::macos {

// Watches logind's sleep notifications (no system bus: no notifications,
// start-up goes on). Called once by the setup hook.
void install(shell::App& app);

// Ends the running visit; a session that was running or paused is recorded
// as abandoned by "system_sleep". Main thread.
void on_will_sleep(shell::App& app);

// Tells presence that the system woke, lets the timer catch up and sends the
// presence snapshot to every window once. Main thread.
void on_did_wake(shell::App& app);

}  // namespace lifecycle::macos
