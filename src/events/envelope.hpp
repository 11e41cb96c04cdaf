#pragma once
// The record one analytics event is queued under: the event plus who, when and
// in which build it happened.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "events/event.hpp"

namespace events {

inline constexpr std::uint16_t kEnvelopeSchemaVersion = 2;

// The wire format reserves `participantId` between `occurredAt` and
// `installId`; this build never has one, so the record does not carry it.
struct EventEnvelope {
  std::string event_id;
  AnalyticsEvent event;
  std::uint16_t schema_version = kEnvelopeSchemaVersion;
  std::string occurred_at;  // RFC 3339, UTC, whole seconds, "Z"
  std::string install_id;
  std::optional<std::string> session_id;
  std::string app_version;
  OsFamily os_family = OsFamily::Macos;
};

// Members in wire order; absent optionals are left out, never null.
base::Json to_json(const EventEnvelope& envelope);
std::string to_compact_json(const EventEnvelope& envelope);

// The latest second whose date can be written.
inline constexpr std::int64_t kMaxRfc3339Secs = 185'480'451'503'999;

// "YYYY-MM-DDTHH:MM:SSZ" for whole seconds since the Unix epoch (years past
// 9999 carry a "+" and as many digits as they need). None outside
// 0001-01-01T00:00:00Z .. kMaxRfc3339Secs.
std::optional<std::string> rfc3339_utc(std::int64_t secs);

}  // namespace events
