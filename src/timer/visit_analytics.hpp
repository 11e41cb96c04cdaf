#pragma once
// Turns what one timer operation did into the session analytics events:
// "session_started", "session_completed", "session_abandoned" and
// "real_presence_seen".
#include <cstdint>
#include <functional>
#include <vector>

#include "events/event.hpp"
#include "timer/visit/effect.hpp"
#include "timer/visit/visit_timer.hpp"

namespace timer::visit_analytics {

// What the events need of the operation's timer snapshot.
struct SnapshotView {
  std::uint64_t focused_secs = 0;  // of the current focus part
  presence::visit::VisitPhase visit = presence::visit::VisitPhase::Absent;
  events::ReasonCategory end_reason = events::ReasonCategory::UserStop;  // user_stop, app_exit or system_sleep
};

class VisitAnalytics {
 public:
  // Called once per timer operation (also with no effects) while the
  // caller holds this object's lock; updates the real-presence-seen mark.
  // `presence_visible` reads the user's setting; it is asked at most once,
  // and only when an event depends on it (most operations record nothing).
  std::vector<events::AnalyticsEvent> events(const std::vector<presence::visit::VisitEffect>& effects,
                                             const SnapshotView& snapshot, std::uint64_t visible_count,
                                             const std::function<bool()>& presence_visible);

  bool presence_seen_mark() const { return mark_; }

 private:
  bool mark_ = false;
};

}  // namespace timer::visit_analytics
