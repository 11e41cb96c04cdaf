#include "store/clock.hpp"

#include "store/shell_commands.hpp"

#include <time.h>

#include <chrono>

namespace store {

std::int64_t SystemEpochClock::now_epoch_secs() const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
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
  std::vector<DailyBounds> out;
  const std::uint32_t days = CivilDate::days_in_month(year, month);
  for (std::uint32_t i = 0; i < days; ++i) {
    auto d = first.plus_days(i);
    auto next = first.plus_days(static_cast<std::int64_t>(i) + 1);
    if (!d || !next) return {};
    auto start = day_start(*d);
    auto end = day_start(*next);
    if (!start || !end) return {};
    out.push_back(DailyBounds{d->to_string(), *start, *end});
  }
  return out;
}

std::string SystemLocalDayClock::current_local_date() const {
  tzset();
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

}  // namespace store
