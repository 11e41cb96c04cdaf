#include "store/calendar.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>

namespace store::shell_commands {
namespace {

std::int64_t days_since_epoch(const CivilDate& d) {
  using namespace std::chrono;
  return sys_days{std::chrono::year(d.year) / std::chrono::month(d.month) / std::chrono::day(d.day)}
      .time_since_epoch()
      .count();
}

std::optional<long> utc_offset_at(std::int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  tm local{};
  if (localtime_r(&tt, &local) == nullptr) return std::nullopt;
  return local.tm_gmtoff;
}

bool shows_local(std::int64_t t, const CivilDate& d, std::uint32_t hour) {
  const time_t tt = static_cast<time_t>(t);
  tm local{};
  if (localtime_r(&tt, &local) == nullptr) return false;
  return local.tm_year + 1900 == d.year && static_cast<std::uint32_t>(local.tm_mon + 1) == d.month &&
         static_cast<std::uint32_t>(local.tm_mday) == d.day && static_cast<std::uint32_t>(local.tm_hour) == hour &&
         local.tm_min == 0 && local.tm_sec == 0;
}

}  // namespace

}  // namespace store::shell_commands

auto store::shell_commands::local_epoch_at(std::string_view date, std::uint32_t hour) -> std::optional<std::int64_t> {
  if (hour > 23) return std::nullopt;
  auto d = CivilDate::parse(date);
  if (!d) return std::nullopt;
  // The wall time read as if it were UTC; the instant is that minus the
  // offset in force then. Offsets a day either side cover one transition.
  const std::int64_t naive = days_since_epoch(*d) * 86'400 + static_cast<std::int64_t>(hour) * 3600;
  std::optional<std::int64_t> best;
  for (std::int64_t probe : {naive - 86'400, naive, naive + 86'400}) {
    auto offset = utc_offset_at(probe);
    if (!offset) continue;
    const std::int64_t candidate = naive - *offset;
    if (shows_local(candidate, *d, hour) && (!best || candidate < *best)) best = candidate;
  }
  return best;
}

auto store::shell_commands::local_midnight(std::string_view date) -> std::optional<std::int64_t> {
  return local_epoch_at(date, 0);
}

auto store::shell_commands::recent_day_bounds_for(std::string_view today) -> std::vector<DailyBounds> {
  std::vector<DailyBounds> out;
  auto base = CivilDate::parse(today);
  if (!base) return out;
  for (std::int64_t i = 5; i >= 0; --i) {
    auto day = base->plus_days(-i);
    if (!day) continue;
    auto next = day->plus_days(1);
    if (!next) continue;
    const std::string date = day->to_string();
    auto start = local_midnight(date);
    // A day ends where the next begins: at its midnight, or at 01:00 when the
    // clocks skip that midnight (the next day is then left out itself, but
    // this one is still whole).
    const std::string next_date = next->to_string();
    auto end = local_midnight(next_date);
    if (!end) end = local_epoch_at(next_date, 1);
    if (!start || !end) continue;
    out.push_back(DailyBounds{date, *start, *end});
  }
  return out;
}
