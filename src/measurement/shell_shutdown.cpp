// The exit preparation: end the running visit and record why it ended.
#include "events/event.hpp"
#include "measurement/managed.hpp"
#include "presence/runtime.hpp"
#include "store/ipc.hpp"
#include "timer/ipc.hpp"

namespace measurement::shell_commands {

// All three managed states must exist; if one is absent, the visit is not ended here and no event
// is recorded.
void ShellShutdown::prepare() {
  auto timer = app_.try_state<timer::ipc::TimerIpc>();
  auto store = app_.try_state<store::ipc::StoreIpc>();
  auto presence = app_.try_state<presence::runtime::ManagedPresence>();
  if (!timer || !store || !presence) return;
  // Sampled before end_visit, so the kind and focused_secs used below describe the visit as it
  // stood before this exit ended it.
  auto activity = timer->poll_activity();
  timer->end_visit(events::ReasonCategory::AppExit);
  if (activity.kind == lifecycle::Activity::Kind::Active) {
    (void)store->record_event(events::AnalyticsEvent::session_abandoned(
        {events::elapsed_bucket(activity.focused_secs), events::ReasonCategory::AppExit}));
  }
}

}  // namespace measurement::shell_commands
