// The exit preparation: end the running visit and record why it ended.
#include "measurement/managed.hpp"
#include "app/abandoned_visit.hpp"

namespace measurement::shell_commands {

void ShellShutdown::prepare() { lifecycle::end_visit_recording_abandoned(app_, events::ReasonCategory::AppExit); }

}  // namespace measurement::shell_commands
