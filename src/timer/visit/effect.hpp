#pragma once
// What one timer operation changed, as a list in the order it happened. The
// timer's observer hands the list to measurement, the store, presence and the
// visit analytics.
#include <string_view>
#include <variant>

#include "base/timer/clock.hpp"
#include "events/session_fields.hpp"
#include "timer/timer.hpp"

namespace presence::visit {

namespace effect {

// Every focus start, right after SessionBegun: presence starts the visit's
// session and shows focus.
struct PresenceStart {
  bool operator==(const PresenceStart&) const = default;
};

// Every focus start: the store remembers the start, analytics "session_started".
struct SessionBegun {
  timer::Duration planned;  // the focus length; zero when open-ended
  events::EntrySurface entry_surface = events::EntrySurface::WaitingCard;
  events::StartTrigger start_trigger = events::StartTrigger::Manual;
  bool operator==(const SessionBegun&) const = default;
};

// The first time a focus part is seen ended: one session row, analytics
// "session_completed" or "session_abandoned". The snapshot is the ended part's
// (state Ended, with its outcome).
struct FocusFinished {
  timer::TimerSnapshot snapshot;
  bool operator==(const FocusFinished&) const = default;
};

// A focus part resumed: presence shows focus.
struct FocusResumed {
  bool operator==(const FocusResumed&) const = default;
};

// A focus part elapsed, a split, or any pause (also of a break): presence shows rest.
struct RestBegun {
  bool operator==(const RestBegun&) const = default;
};

// The visit ended: presence ends its session.
struct VisitEnded {
  bool operator==(const VisitEnded&) const = default;
};

}  // namespace effect

// Alternatives in declared order (the index is the variant number).
using VisitEffect = std::variant<effect::PresenceStart, effect::SessionBegun, effect::FocusFinished,
                                 effect::FocusResumed, effect::RestBegun, effect::VisitEnded>;

// "PresenceStart", "SessionBegun", ... (for logs and test messages)
std::string_view effect_name(const VisitEffect& e);

}  // namespace presence::visit
