/*
 * Reads the system clock in whole seconds and turns a calendar month into local-day bounds,
 * looking up each date's start through the calendar helpers. Those bounds follow the zone last
 * loaded by tzset(), which here happens in the read of the current date, so that read comes first
 * when the zone may have changed.
 */
#include "store/clock.hpp"

#include "store/calendar.hpp"

#include <time.h>

#include <chrono>

namespace store {

std::int64_t SystemEpochClock::now_epoch_secs() const {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::vector<DailyBounds> LocalDayClock::month_day_bounds(std::int32_t year, std::uint32_t month) const {
  if (!CivilDate::valid(year, month, 1)) return {};
  const CivilDate first{year, month, 1};
  auto day_start = [](const CivilDate& d) -> std::optional<std::int64_t> {
    const std::string text = d.to_string();
    if (auto t = shell_commands::local_epoch_at(text, 0)) return t;
    return shell_commands::local_epoch_at(text, 1);
  };
  // Day i ends where day i + 1 starts: one lookup per date.
  const std::uint32_t days = CivilDate::days_in_month(year, month);
  std::vector<std::int64_t> starts;
  starts.reserve(days + 1);
  // One start more than there are days: a 30-day month gives 31, the last being the 1st of the
  // next month, so neighbouring days share a boundary without gap or overlap.
  for (std::uint32_t i = 0; i <= days; ++i) {
    auto d = first.plus_days(i);
    if (!d) return {};
    auto start = day_start(*d);
    if (!start) return {};
    starts.push_back(*start);
  }
  std::vector<DailyBounds> out;
  out.reserve(days);
  for (std::uint32_t i = 0; i < days; ++i) {
    out.push_back(DailyBounds{first.plus_days(i)->to_string(), starts[i], starts[i + 1]});
  }
  return out;
}

std::string SystemLocalDayClock::current_local_date() const {
  // Picks up a changed zone; the day bounds computed after this use it too.
  tzset();
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

}  // namespace store
