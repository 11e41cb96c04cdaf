#include "app/abandoned_visit.hpp"

#include "events/event.hpp"
#include "presence/runtime.hpp"
#include "store/ipc.hpp"
#include "timer/ipc.hpp"

void lifecycle::end_visit_recording_abandoned(shell::App& app, events::ReasonCategory reason) {
  auto timer = app.try_state<timer::ipc::TimerIpc>();
  auto store = app.try_state<store::ipc::StoreIpc>();
  auto presence = app.try_state<presence::runtime::ManagedPresence>();
  if (!timer || !store || !presence) return;
  auto activity = timer->poll_activity();
  timer->end_visit(reason);
  // The store drops this when the visit's own end already closed the
  // analytics session; the result is not looked at either way.
  if (activity.kind == lifecycle::Activity::Kind::Active) {
    (void)store->record_event(
        events::AnalyticsEvent::session_abandoned({events::elapsed_bucket(activity.focused_secs), reason}));
  }
}
