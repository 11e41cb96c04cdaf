/*
 * Writes a Unix second as UTC text by splitting it into whole days and seconds of the day.
 */
#include "measurement/civil.hpp"

#include <cstdio>

auto measurement::civil::rfc3339(std::int64_t t) -> std::optional<std::string> {
  if (!in_range(t)) return std::nullopt;
  // Rounding down keeps secs within 0..86399 before 1970: t = -1 gives day -1 and 23:59:59.
  const std::int64_t days = floor_div(t, 86'400);
  const std::int64_t secs = t - days * 86'400;
  const Date d = date_from_days(days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(d.year), d.month, d.day,
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return std::string(buf, 20);
}
