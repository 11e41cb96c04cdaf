#pragma once
// UTC calendar arithmetic on signed Unix seconds: proleptic Gregorian dates,
// floor division for times before 1970, no time zones, no local time.
#include <cstdint>
#include <optional>
#include <string>

namespace measurement::civil {

struct Date {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Division rounding toward negative infinity (`/` truncates toward zero).
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 -> date (H. Hinnant's algorithm).
constexpr Date date_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2 ? 1 : 0), m, d};
}

// Date -> days since 1970-01-01.
constexpr std::int64_t days_from_date(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

inline constexpr std::int64_t kMinSecond = -62'167'219'200;  // 0000-01-01T00:00:00Z
inline constexpr std::int64_t kMaxSecond = 253'402'300'799;  // 9999-12-31T23:59:59Z

constexpr bool in_range(std::int64_t t) { return t >= kMinSecond && t <= kMaxSecond; }

// "YYYY-MM-DDTHH:MM:SSZ", four-digit zero-padded year; nothing outside 0000..9999.
std::optional<std::string> rfc3339(std::int64_t t);

}  // namespace measurement::civil
