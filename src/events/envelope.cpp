#include "events/envelope.hpp"

#include <cstdio>

namespace events {
namespace {

constexpr std::int64_t kSecsPerDay = 86'400;
// 0001-01-01T00:00:00Z
constexpr std::int64_t kMinRfc3339Secs = -62'135'596'800;

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01.
Civil civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

}  // namespace

std::optional<std::string> rfc3339_utc(std::int64_t secs) {
  if (secs < kMinRfc3339Secs || secs > kMaxRfc3339Secs) return std::nullopt;
  std::int64_t days = secs / kSecsPerDay;
  std::int64_t rem = secs % kSecsPerDay;
  if (rem < 0) {
    rem += kSecsPerDay;
    days -= 1;
  }
  const Civil c = civil_from_days(days);
  const auto hh = static_cast<unsigned>(rem / 3600);
  const auto mm = static_cast<unsigned>(rem % 3600 / 60);
  const auto ss = static_cast<unsigned>(rem % 60);
  char buf[48];
  const char* year_format = c.year > 9999 ? "+%05lld" : "%04lld";
  int n = std::snprintf(buf, sizeof buf, year_format, static_cast<long long>(c.year));
  n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), "-%02u-%02uT%02u:%02u:%02uZ", c.month, c.day,
                     hh, mm, ss);
  return std::string(buf, static_cast<std::size_t>(n));
}

base::Json to_json(const EventEnvelope& envelope) {
  base::Json out = base::Json::object();
  out["eventId"] = envelope.event_id;
  write_event_members(out, envelope.event);
  out["schemaVersion"] = envelope.schema_version;
  out["occurredAt"] = envelope.occurred_at;
  out["installId"] = envelope.install_id;
  if (envelope.session_id) out["sessionId"] = *envelope.session_id;
  out["appVersion"] = envelope.app_version;
  out["osFamily"] = std::string(to_string(envelope.os_family));
  return out;
}

std::string to_compact_json(const EventEnvelope& envelope) { return base::to_line(to_json(envelope)); }

}  // namespace events
