#pragma once
// The end of a visit that the user did not choose (sleep, exit): the timer
// ends it and the store records the session as abandoned.
#include "events/session_fields.hpp"
#include "shell/app.hpp"

namespace lifecycle {

// Polls the timer, ends the running visit for `reason` and, when a session was
// running or paused, records it as abandoned for that reason. Does nothing
// until the timer, the store and presence are all under management.
void end_visit_recording_abandoned(shell::App& app, events::ReasonCategory reason);

}  // namespace lifecycle
