#include "events/event.hpp"

#include <limits>

namespace events {
namespace {

template <class E>
base::Json text(E v) {
  return std::string(to_string(v));
}

struct PropertiesWriter {
  base::Json operator()(const AppOpened& p) const { return {{"launchSource", text(p.launch_source)}}; }
  base::Json operator()(const OnboardingViewed& p) const { return {{"step", text(p.step)}}; }
  base::Json operator()(const OnboardingCompleted& p) const { return {{"durationBucket", text(p.duration_bucket)}}; }
  base::Json operator()(const SessionStarted& p) const {
    return {{"plannedMinutes", p.planned_minutes},
            {"presenceBand", text(p.presence_band)},
            {"entrySurface", text(p.entry_surface)},
            {"startTrigger", text(p.start_trigger)}};
  }
  base::Json operator()(const SessionCompleted& p) const {
    return {{"elapsedMinutes", p.elapsed_minutes}, {"presenceSeen", p.presence_seen}};
  }
  base::Json operator()(const SessionAbandoned& p) const {
    return {{"elapsedBucket", text(p.elapsed_bucket)}, {"reasonCategory", text(p.reason_category)}};
  }
  base::Json operator()(const BreakStarted& p) const { return {{"plannedMinutes", p.planned_minutes}}; }
  base::Json operator()(const PresenceVisibilityChanged& p) const { return {{"mode", text(p.mode)}}; }
  base::Json operator()(const ErrorObserved& p) const {
    return {{"errorCode", text(p.error_code)}, {"surface", text(p.surface)}};
  }
  base::Json operator()(const PresenceConnected& p) const { return {{"latencyBucket", text(p.latency_bucket)}}; }
  base::Json operator()(const PresenceBandChanged& p) const {
    return {{"previousBand", text(p.previous_band)}, {"newBand", text(p.new_band)}};
  }
  base::Json operator()(const RealPresenceSeen& p) const {
    return {{"secondsFromStart", p.seconds_from_start}, {"countBucket", text(p.count_bucket)}};
  }
  base::Json operator()(const AmbientSoundChanged& p) const { return {{"sound", text(p.sound)}}; }
  base::Json operator()(const EndChimeChanged& p) const { return {{"sound", text(p.sound)}}; }
};

}  // namespace

std::size_t record_index(EventKind kind) {
  switch (kind) {
    case EventKind::AppOpened:
      return 0;
    case EventKind::OnboardingViewed:
      return 1;
    case EventKind::OnboardingCompleted:
      return 2;
    case EventKind::SessionStarted:
      return 3;
    case EventKind::SessionCompleted:
      return 4;
    case EventKind::SessionAbandoned:
      return 5;
    case EventKind::BreakStarted:
      return 6;
    case EventKind::PresenceVisibilityChanged:
      return 7;
    case EventKind::ErrorObserved:
      return 8;
    case EventKind::PresenceConnected:
      return 9;
    case EventKind::PresenceBandChanged:
      return 10;
    case EventKind::RealPresenceSeen:
      return 11;
    case EventKind::AmbientSoundEnabled:
    case EventKind::AmbientSoundDisabled:
      return 12;
    case EventKind::EndChimeEnabled:
    case EventKind::EndChimeDisabled:
      return 13;
  }
  return std::variant_npos;
}

std::optional<AnalyticsEvent> AnalyticsEvent::make(EventKind kind, EventProperties properties) {
  if (record_index(kind) != properties.index()) return std::nullopt;
  return AnalyticsEvent(kind, properties);
}

void write_event_members(base::Json& out, const AnalyticsEvent& event) {
  out["eventName"] = std::string(event.name());
  out["properties"] = std::visit(PropertiesWriter{}, event.properties());
}

base::Json to_json(const AnalyticsEvent& event) {
  base::Json out = base::Json::object();
  write_event_members(out, event);
  return out;
}

PresenceBand presence_band(std::uint64_t visible) {
  if (visible == 0) return PresenceBand::Zero;
  if (visible <= 3) return PresenceBand::OneToThree;
  return PresenceBand::FourToSeven;
}

std::optional<CountBucket> count_bucket(std::uint64_t visible) {
  if (visible == 0) return std::nullopt;
  return visible <= 3 ? CountBucket::OneToThree : CountBucket::FourToSeven;
}

ElapsedBucket elapsed_bucket(std::uint64_t focused_secs) {
  if (focused_secs < 300) return ElapsedBucket::UnderFiveMinutes;
  if (focused_secs < 1200) return ElapsedBucket::FiveToNineteenMinutes;
  return ElapsedBucket::TwentyPlusMinutes;
}

DurationBucket duration_bucket(std::uint64_t millis) {
  if (millis < 60'000) return DurationBucket::UnderOneMinute;
  if (millis <= 180'000) return DurationBucket::OneToThreeMinutes;
  return DurationBucket::OverThreeMinutes;
}

std::uint16_t saturate_u16(std::uint64_t n) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint16_t>::max();
  return static_cast<std::uint16_t>(n > kMax ? kMax : n);
}

std::uint16_t minutes_from_secs(std::uint64_t secs) { return saturate_u16(secs / 60); }

}  // namespace events
