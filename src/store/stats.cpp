/*
 * Checks, parses, shifts and prints calendar dates, and turns day statistics into JSON. Dates go
 * through CivilDate::valid before parse or plus_days hands them out, so a returned date is a real
 * one in years 1 to 9999. The JSON functions build on each other: the today and month shapes reuse
 * the single-day shape for their lists.
 */
#include "store/stats.hpp"

#include <chrono>
#include <cstdio>

namespace store {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Has no overflow check because parse passes at most four characters. An empty text would give 0,
// but parse's length check rules that out.
std::optional<std::uint32_t> digits(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

}  // namespace

bool CivilDate::valid(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  // The month is checked before days_in_month is asked, since that needs a month from 1 to 12.
  if (year < 1 || year > 9999 || month < 1 || month > 12) return false;
  return day >= 1 && day <= days_in_month(year, month);
}

// Leap years come from the calendar library: February has 29 days in 2024 and 28 in 1900.
std::uint32_t CivilDate::days_in_month(std::int32_t year, std::uint32_t month) {
  using namespace std::chrono;
  auto last = year_month_day_last(std::chrono::year(year), month_day_last(std::chrono::month(month)));
  return static_cast<unsigned>(last.day());
}

std::optional<CivilDate> CivilDate::parse(std::string_view text) {
  // The fixed length makes the slices below stay in bounds and forces leading zeros, so
  // "2024-1-05" fails.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = digits(text.substr(0, 4));
  auto m = digits(text.substr(5, 2));
  auto d = digits(text.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  CivilDate out{static_cast<std::int32_t>(*y), *m, *d};
  // Catches well-formed texts that name no real day, such as "2023-02-29".
  if (!valid(out.year, out.month, out.day)) return std::nullopt;
  return out;
}

std::optional<CivilDate> CivilDate::plus_days(std::int64_t days) const {
  using namespace std::chrono;
  // Years 1 to 9999 span about 3.65 million days, so a larger shift could not land on a valid date
  // anyway. The limit keeps the sum and the resulting year within what chrono can hold.
  if (days > 4'000'000 || days < -4'000'000) return std::nullopt;
  // Adding on a plain day count takes care of month lengths and leap years: 2024-02-28 plus 2 days
  // is 2024-03-01.
  sys_days base{std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)};
  year_month_day ymd{base + std::chrono::days(days)};
  CivilDate out{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
  if (!valid(out.year, out.month, out.day)) return std::nullopt;
  return out;
}

std::string CivilDate::to_string() const {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", year, month, day);
  return std::string(buf, static_cast<std::size_t>(n));
}

base::Json to_json(const DailyStats& s) {
  return {{"date", s.date}, {"completedSessions", s.completed_sessions}, {"focusedMinutes", s.focused_minutes}};
}

base::Json to_json(const TodayStats& s) {
  // Starts as an array so that an empty list is written as [] and the page can loop over it.
  base::Json days = base::Json::array();
  for (const auto& d : s.recent_days) days.push_back(to_json(d));
  return {{"completedSessions", s.completed_sessions}, {"focusedMinutes", s.focused_minutes}, {"recentDays", days}};
}

base::Json to_json(const MonthStats& s) {
  base::Json days = base::Json::array();
  for (const auto& d : s.days) days.push_back(to_json(d));
  // The totals are copied from the struct, not summed from the days here.
  return {{"days", days}, {"totalSessions", s.total_sessions}, {"totalMinutes", s.total_minutes}};
}

}  // namespace store
