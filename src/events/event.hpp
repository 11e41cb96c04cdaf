#pragma once
// The closed vocabulary of UI analytics events. Every property is an
// enumeration, a small whole number or a flag: nothing that could carry free
// text, a time or an identifier (those come only from the envelope).
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "events/session_fields.hpp"

namespace events {

// EntrySurface, StartTrigger and ReasonCategory come from session_fields.hpp,
// which the timer uses without the rest of the vocabulary.
enum class LaunchSource : std::uint8_t { Direct };
PELORINE_ENUM_TEXTS(LaunchSource, {Direct, "direct"})
enum class OnboardingStep : std::uint8_t { One, Two, Three };
PELORINE_ENUM_TEXTS(OnboardingStep, {One, "one"}, {Two, "two"}, {Three, "three"})
enum class DurationBucket : std::uint8_t { UnderOneMinute, OneToThreeMinutes, OverThreeMinutes };
PELORINE_ENUM_TEXTS(DurationBucket, {UnderOneMinute, "under_one_minute"}, {OneToThreeMinutes, "one_to_three_minutes"},
                    {OverThreeMinutes, "over_three_minutes"})
enum class PresenceBand : std::uint8_t { Zero, OneToThree, FourToSeven };
PELORINE_ENUM_TEXTS(PresenceBand, {Zero, "zero"}, {OneToThree, "one_to_three"}, {FourToSeven, "four_to_seven"})
enum class ElapsedBucket : std::uint8_t { UnderFiveMinutes, FiveToNineteenMinutes, TwentyPlusMinutes };
PELORINE_ENUM_TEXTS(ElapsedBucket, {UnderFiveMinutes, "under_five_minutes"},
                    {FiveToNineteenMinutes, "five_to_nineteen_minutes"}, {TwentyPlusMinutes, "twenty_plus_minutes"})
enum class VisibilityMode : std::uint8_t { Normal, Weak, Hidden };
PELORINE_ENUM_TEXTS(VisibilityMode, {Normal, "normal"}, {Weak, "weak"}, {Hidden, "hidden"})
enum class ErrorCode : std::uint8_t { LocalStoreUnavailable, PresenceUnavailable, TimerUnavailable };
PELORINE_ENUM_TEXTS(ErrorCode, {LocalStoreUnavailable, "local_store_unavailable"},
                    {PresenceUnavailable, "presence_unavailable"}, {TimerUnavailable, "timer_unavailable"})
enum class ErrorSurface : std::uint8_t { Startup, Session, Settings, Presence };
PELORINE_ENUM_TEXTS(ErrorSurface, {Startup, "startup"}, {Session, "session"}, {Settings, "settings"},
                    {Presence, "presence"})
enum class LatencyBucket : std::uint8_t { UnderOneSecond, OneToFiveSeconds, OverFiveSeconds, Unknown };
PELORINE_ENUM_TEXTS(LatencyBucket, {UnderOneSecond, "under_one_second"}, {OneToFiveSeconds, "one_to_five_seconds"},
                    {OverFiveSeconds, "over_five_seconds"}, {Unknown, "unknown"})
enum class CountBucket : std::uint8_t { OneToThree, FourToSeven };
PELORINE_ENUM_TEXTS(CountBucket, {OneToThree, "one_to_three"}, {FourToSeven, "four_to_seven"})
enum class AmbientSoundKind : std::uint8_t { Rain, Night };
PELORINE_ENUM_TEXTS(AmbientSoundKind, {Rain, "rain"}, {Night, "night"})
enum class EndChimeKind : std::uint8_t { Wood, Bell };
PELORINE_ENUM_TEXTS(EndChimeKind, {Wood, "wood"}, {Bell, "bell"})
enum class OsFamily : std::uint8_t { Macos, Windows };
PELORINE_ENUM_TEXTS(OsFamily, {Macos, "macos"}, {Windows, "windows"})

using base::parse_enum;
using base::to_string;

// Properties records, members in declared (and written) order.
struct AppOpened {
  LaunchSource launch_source = LaunchSource::Direct;
  bool operator==(const AppOpened&) const = default;
};
struct OnboardingViewed {
  OnboardingStep step;
  bool operator==(const OnboardingViewed&) const = default;
};
struct OnboardingCompleted {
  DurationBucket duration_bucket;
  bool operator==(const OnboardingCompleted&) const = default;
};
struct SessionStarted {
  std::uint16_t planned_minutes;
  PresenceBand presence_band;
  EntrySurface entry_surface;
  StartTrigger start_trigger;
  bool operator==(const SessionStarted&) const = default;
};
struct SessionCompleted {
  std::uint16_t elapsed_minutes;
  bool presence_seen;
  bool operator==(const SessionCompleted&) const = default;
};
struct SessionAbandoned {
  ElapsedBucket elapsed_bucket;
  ReasonCategory reason_category;
  bool operator==(const SessionAbandoned&) const = default;
};
struct BreakStarted {
  std::uint16_t planned_minutes;
  bool operator==(const BreakStarted&) const = default;
};
struct PresenceVisibilityChanged {
  VisibilityMode mode;
  bool operator==(const PresenceVisibilityChanged&) const = default;
};
struct ErrorObserved {
  ErrorCode error_code;
  ErrorSurface surface;
  bool operator==(const ErrorObserved&) const = default;
};
struct PresenceConnected {
  LatencyBucket latency_bucket;
  bool operator==(const PresenceConnected&) const = default;
};
struct PresenceBandChanged {
  PresenceBand previous_band;
  PresenceBand new_band;
  bool operator==(const PresenceBandChanged&) const = default;
};
struct RealPresenceSeen {
  std::uint16_t seconds_from_start;
  CountBucket count_bucket;
  bool operator==(const RealPresenceSeen&) const = default;
};
struct AmbientSoundChanged {
  AmbientSoundKind sound;
  bool operator==(const AmbientSoundChanged&) const = default;
};
struct EndChimeChanged {
  EndChimeKind sound;
  bool operator==(const EndChimeChanged&) const = default;
};

// The 16 kinds in declared order.
enum class EventKind : std::uint8_t {
  AppOpened,
  OnboardingViewed,
  OnboardingCompleted,
  SessionStarted,
  SessionCompleted,
  SessionAbandoned,
  BreakStarted,
  PresenceVisibilityChanged,
  ErrorObserved,
  PresenceConnected,
  PresenceBandChanged,
  RealPresenceSeen,
  AmbientSoundEnabled,
  AmbientSoundDisabled,
  EndChimeEnabled,
  EndChimeDisabled,
};
inline constexpr std::size_t kEventKindCount = 16;

PELORINE_ENUM_TEXTS(EventKind, {AppOpened, "app_opened"}, {OnboardingViewed, "onboarding_viewed"},
                    {OnboardingCompleted, "onboarding_completed"}, {SessionStarted, "session_started"},
                    {SessionCompleted, "session_completed"}, {SessionAbandoned, "session_abandoned"},
                    {BreakStarted, "break_started"}, {PresenceVisibilityChanged, "presence_visibility_changed"},
                    {ErrorObserved, "error_observed"}, {PresenceConnected, "presence_connected"},
                    {PresenceBandChanged, "presence_band_changed"}, {RealPresenceSeen, "real_presence_seen"},
                    {AmbientSoundEnabled, "ambient_sound_enabled"}, {AmbientSoundDisabled, "ambient_sound_disabled"},
                    {EndChimeEnabled, "end_chime_enabled"}, {EndChimeDisabled, "end_chime_disabled"})
static_assert(base::texts_of<EventKind>().size() == kEventKindCount);

using EventProperties =
    std::variant<AppOpened, OnboardingViewed, OnboardingCompleted, SessionStarted, SessionCompleted, SessionAbandoned,
                 BreakStarted, PresenceVisibilityChanged, ErrorObserved, PresenceConnected, PresenceBandChanged,
                 RealPresenceSeen, AmbientSoundChanged, EndChimeChanged>;

// One event: its kind and the properties record that kind owns. The pairing
// is checked on construction, so a value of this type is always well formed.
class AnalyticsEvent {
 public:
  static AnalyticsEvent app_opened(AppOpened p) { return {EventKind::AppOpened, p}; }
  static AnalyticsEvent onboarding_viewed(OnboardingViewed p) { return {EventKind::OnboardingViewed, p}; }
  static AnalyticsEvent onboarding_completed(OnboardingCompleted p) { return {EventKind::OnboardingCompleted, p}; }
  static AnalyticsEvent session_started(SessionStarted p) { return {EventKind::SessionStarted, p}; }
  static AnalyticsEvent session_completed(SessionCompleted p) { return {EventKind::SessionCompleted, p}; }
  static AnalyticsEvent session_abandoned(SessionAbandoned p) { return {EventKind::SessionAbandoned, p}; }
  static AnalyticsEvent break_started(BreakStarted p) { return {EventKind::BreakStarted, p}; }
  static AnalyticsEvent presence_visibility_changed(PresenceVisibilityChanged p) {
    return {EventKind::PresenceVisibilityChanged, p};
  }
  static AnalyticsEvent error_observed(ErrorObserved p) { return {EventKind::ErrorObserved, p}; }
  static AnalyticsEvent presence_connected(PresenceConnected p) { return {EventKind::PresenceConnected, p}; }
  static AnalyticsEvent presence_band_changed(PresenceBandChanged p) { return {EventKind::PresenceBandChanged, p}; }
  static AnalyticsEvent real_presence_seen(RealPresenceSeen p) { return {EventKind::RealPresenceSeen, p}; }
  static AnalyticsEvent ambient_sound_enabled(AmbientSoundChanged p) { return {EventKind::AmbientSoundEnabled, p}; }
  static AnalyticsEvent ambient_sound_disabled(AmbientSoundChanged p) { return {EventKind::AmbientSoundDisabled, p}; }
  static AnalyticsEvent end_chime_enabled(EndChimeChanged p) { return {EventKind::EndChimeEnabled, p}; }
  static AnalyticsEvent end_chime_disabled(EndChimeChanged p) { return {EventKind::EndChimeDisabled, p}; }

  // None when the record is not the one `kind` carries.
  static std::optional<AnalyticsEvent> make(EventKind kind, EventProperties properties);

  EventKind kind() const { return kind_; }
  std::string_view name() const { return to_string(kind_); }
  const EventProperties& properties() const { return properties_; }
  // The record, when it is of type R (mutable for the store's adjustments).
  template <class R>
  R* properties_if() {
    return std::get_if<R>(&properties_);
  }

  bool operator==(const AnalyticsEvent&) const = default;

 private:
  AnalyticsEvent(EventKind kind, EventProperties properties) : kind_(kind), properties_(properties) {}
  EventKind kind_;
  EventProperties properties_;
};

// The index of the properties record that `kind` carries in EventProperties.
std::size_t record_index(EventKind kind);

// Writes `eventName` then `properties` into `out` (an object), in that order.
void write_event_members(base::Json& out, const AnalyticsEvent& event);
// {"eventName":...,"properties":{...}}
base::Json to_json(const AnalyticsEvent& event);

// Bucket and count rules shared by every producer.
PresenceBand presence_band(std::uint64_t visible);
// Only meaningful for at least one visible member.
std::optional<CountBucket> count_bucket(std::uint64_t visible);
ElapsedBucket elapsed_bucket(std::uint64_t focused_secs);
DurationBucket duration_bucket(std::uint64_t millis);
// Whole minutes of `secs`, saturating at 65535.
std::uint16_t minutes_from_secs(std::uint64_t secs);
// `n` saturating at 65535.
std::uint16_t saturate_u16(std::uint64_t n);

}  // namespace events
