#include "store/shell_commands.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "events/read.hpp"
#include "store/ipc.hpp"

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

shell::Json error_json(const ipc::StoreCommandError& e) { return e.to_json(); }

}  // namespace

shell::Result<SettingKey, ipc::StoreCommandError> setting_key(std::string_view name) {
  if (auto key = parse_setting_key(name)) return *key;
  return shell::err(ipc::StoreCommandError{ipc::codes::kInvalidSettingKey});
}

std::optional<std::int64_t> local_epoch_at(std::string_view date, std::uint32_t hour) {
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

std::optional<std::int64_t> local_midnight(std::string_view date) { return local_epoch_at(date, 0); }

std::vector<DailyBounds> recent_day_bounds_for(std::string_view today) {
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
    auto end = local_midnight(next->to_string());
    if (!start || !end) continue;
    out.push_back(DailyBounds{date, *start, *end});
  }
  return out;
}

CommandAnswer store_today_stats(const shell::Json& /*args*/, ipc::StoreIpc& store) {
  auto stats = store.today_stats();
  if (!stats.ok()) return shell::err(error_json(stats.error()));
  return to_json(stats.value());
}

CommandAnswer store_month_stats(const shell::Json& args, ipc::StoreIpc& store) {
  auto year = shell::required_arg(args, "store_month_stats", "year", shell::decode::i32);
  if (!year.ok()) return shell::err(shell::Json(year.error()));
  auto month = shell::required_arg(args, "store_month_stats", "month", shell::decode::u32);
  if (!month.ok()) return shell::err(shell::Json(month.error()));
  auto stats = store.month_stats(year.value(), month.value());
  if (!stats.ok()) return shell::err(error_json(stats.error()));
  return to_json(stats.value());
}

CommandAnswer store_settings_get(const shell::Json& args, ipc::StoreIpc& store) {
  auto name = shell::required_arg(args, "store_settings_get", "key", shell::decode::string);
  if (!name.ok()) return shell::err(shell::Json(name.error()));
  auto key = setting_key(name.value());
  if (!key.ok()) return shell::err(error_json(key.error()));
  auto value = store.get_setting(key.value());
  if (!value.ok()) return shell::err(error_json(value.error()));
  if (!value.value()) return shell::Json(nullptr);
  return shell::Json(*value.value());
}

CommandAnswer store_settings_set(const shell::Json& args, ipc::StoreIpc& store) {
  auto name = shell::required_arg(args, "store_settings_set", "key", shell::decode::string);
  if (!name.ok()) return shell::err(shell::Json(name.error()));
  auto value = shell::required_arg(args, "store_settings_set", "value", shell::decode::string);
  if (!value.ok()) return shell::err(shell::Json(value.error()));
  auto key = setting_key(name.value());
  if (!key.ok()) return shell::err(error_json(key.error()));
  auto r = store.set_setting(key.value(), value.value());
  if (!r.ok()) return shell::err(error_json(r.error()));
  return shell::Json(nullptr);
}

CommandAnswer event_record(const shell::Json& args, ipc::StoreIpc& store) {
  auto event = shell::required_arg(args, "event_record", "event", events::read_event);
  if (!event.ok()) return shell::err(shell::Json(event.error()));
  auto r = store.record_event(std::move(event).value());
  if (!r.ok()) return shell::err(error_json(r.error()));
  return shell::Json(nullptr);
}

}  // namespace store::shell_commands
