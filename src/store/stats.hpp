#pragma once
// Day statistics: local calendar days as half-open intervals of wall-clock
// time, and the JSON shapes the page reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace store {

// A proleptic Gregorian calendar date.
struct CivilDate {
  std::int32_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;

  // Strict "YYYY-MM-DD" (four-digit year 0001..9999, a real date).
  static std::optional<CivilDate> parse(std::string_view text);
  // None when the date leaves 0001-01-01 .. 9999-12-31.
  std::optional<CivilDate> plus_days(std::int64_t days) const;
  std::string to_string() const;  // "%Y-%m-%d"
  static bool valid(std::int32_t year, std::uint32_t month, std::uint32_t day);
  static std::uint32_t days_in_month(std::int32_t year, std::uint32_t month);
  bool operator==(const CivilDate&) const = default;
};

// One local calendar day: a session belongs to it when start <= started_at < end.
struct DailyBounds {
  std::string date;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const DailyBounds&) const = default;
};

struct DailyStats {
  std::string date;
  std::uint64_t completed_sessions = 0;
  std::uint64_t focused_minutes = 0;
  bool operator==(const DailyStats&) const = default;
};

struct TodayStats {
  std::uint64_t completed_sessions = 0;
  std::uint64_t focused_minutes = 0;
  std::vector<DailyStats> recent_days;
};

struct MonthStats {
  std::vector<DailyStats> days;
  std::uint64_t total_sessions = 0;
  std::uint64_t total_minutes = 0;
};

base::Json to_json(const DailyStats& s);
base::Json to_json(const TodayStats& s);
base::Json to_json(const MonthStats& s);

}  // namespace store
