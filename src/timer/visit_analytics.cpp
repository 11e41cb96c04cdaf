/*
 * Walks through one operation's effects in order and turns focus starts and ends into analytics
 * events, then checks whether someone has become visible during a running focus part. The mark
 * kept between calls says that presence was already reported for the current part, so calls must
 * follow the order of the operations.
 */
#include "timer/visit_analytics.hpp"

#include <algorithm>
#include <optional>

namespace timer::visit_analytics {
namespace {

// Saturates instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464.
std::uint16_t clamp16(std::uint64_t v) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 65535)); }

}  // namespace

std::vector<events::AnalyticsEvent> VisitAnalytics::events(const std::vector<presence::visit::VisitEffect>& effects,
                                                           const SnapshotView& snapshot, std::uint64_t visible_count,
                                                           const std::function<bool()>& presence_visible) {
  namespace fx = presence::visit::effect;
  std::optional<bool> visible_setting;
  const auto visible = [&] {
    if (!visible_setting) visible_setting = presence_visible();
    return *visible_setting;
  };
  std::vector<events::AnalyticsEvent> out;
  // Takes over the mark from earlier calls, since a part usually ends in a later operation than
  // its start.
  bool working = mark_;
  auto count_bucket = events::count_bucket(visible_count);

  for (const auto& e : effects) {
    if (const auto* begun = std::get_if<fx::SessionBegun>(&e)) {
      mark_ = false;
      out.push_back(events::AnalyticsEvent::session_started({clamp16(begun->planned.whole_secs() / 60),
                                                             events::presence_band(visible_count), begun->entry_surface,
                                                             begun->start_trigger}));
      if (visible_count > 0 && count_bucket && visible()) {
        mark_ = true;
        working = true;
        out.push_back(events::AnalyticsEvent::real_presence_seen({0, *count_bucket}));
      } else {
        working = false;
      }
    } else if (const auto* finished = std::get_if<fx::FocusFinished>(&e)) {
      if (!finished->snapshot.outcome) continue;
      const auto& outcome = *finished->snapshot.outcome;
      const std::uint64_t focused = outcome.focused.whole_secs();
      // An app exit or system sleep makes even a completed part count as abandoned.
      const bool interrupted = snapshot.end_reason == events::ReasonCategory::AppExit ||
                               snapshot.end_reason == events::ReasonCategory::SystemSleep;
      if (outcome.completed && !interrupted) {
        out.push_back(events::AnalyticsEvent::session_completed({clamp16(focused / 60), working}));
      } else {
        // A pause timeout outranks the snapshot's reason, even system sleep.
        auto reason = outcome.reason == timer::EndReason::PauseTimeout ? events::ReasonCategory::PauseTimeout
                                                                       : snapshot.end_reason;
        out.push_back(events::AnalyticsEvent::session_abandoned({events::elapsed_bucket(focused), reason}));
      }
    }
  }

  // Catches presence that appears after the start. The setting is asked last, once all cheaper
  // conditions hold.
  if (snapshot.visit == presence::visit::VisitPhase::Focusing && visible_count > 0 && !mark_ && count_bucket &&
      visible()) {
    mark_ = true;
    out.push_back(events::AnalyticsEvent::real_presence_seen({clamp16(snapshot.focused_secs), *count_bucket}));
  }
  return out;
}

}  // namespace timer::visit_analytics
