#include "store/shell_commands.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>

#include <stdexcept>

#include "logging/log.hpp"
#include "measurement/managed.hpp"
#include "presence/keychain/secret_service_keychain_store.hpp"
#include "presence/runtime.hpp"
#include "store/ipc.hpp"
#include "timer/ipc.hpp"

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

CommandAnswer store_today_stats(ipc::StoreIpc& store) {
  auto stats = store.today_stats();
  if (!stats.ok()) return shell::err(error_json(stats.error()));
  return to_json(stats.value());
}

CommandAnswer store_month_stats(ipc::StoreIpc& store, std::int32_t year, std::uint32_t month) {
  auto stats = store.month_stats(year, month);
  if (!stats.ok()) return shell::err(error_json(stats.error()));
  return to_json(stats.value());
}

CommandAnswer store_settings_get(ipc::StoreIpc& store, std::string_view name) {
  auto key = setting_key(name);
  if (!key.ok()) return shell::err(error_json(key.error()));
  auto value = store.get_setting(key.value());
  if (!value.ok()) return shell::err(error_json(value.error()));
  if (!value.value()) return shell::Json(nullptr);
  return shell::Json(*value.value());
}

CommandAnswer store_settings_set(ipc::StoreIpc& store, std::string_view name, std::string_view value) {
  auto key = setting_key(name);
  if (!key.ok()) return shell::err(error_json(key.error()));
  auto r = store.set_setting(key.value(), value);
  if (!r.ok()) return shell::err(error_json(r.error()));
  return shell::Json(nullptr);
}

CommandAnswer event_record(ipc::StoreIpc& store, events::AnalyticsEvent event) {
  auto r = store.record_event(std::move(event));
  if (!r.ok()) return shell::err(error_json(r.error()));
  return shell::Json(nullptr);
}

// ---- delete-all

DeleteResult delete_all_including_measurement(measurement::shell_commands::ManagedMeasurement& measurement,
                                              presence::IdentityDeleteGuard& identity, ipc::StoreIpc& store) {
  // A measurement failure only changes the code; the deletion goes on.
  const bool measurement_failed = !measurement.set_enabled(false).ok();

  auto deleted = store.delete_all();
  const bool local_data_gone = deleted.ok() || deleted.error().code == ipc::codes::kCredentialDeleteFailed;
  if (local_data_gone) logging::write(logging::LogEvent::local_data_deleted());

  std::optional<std::string_view> code;
  if (!deleted.ok()) {
    // The guard is dropped uncommitted by the reservation: presence keeps its
    // pending mark.
    code = deleted.error().code;
  } else if (!identity.commit().ok()) {
    code = ipc::codes::kCredentialDeleteFailed;
  }

  if (measurement_failed) {
    if (!code) {
      code = ipc::codes::kLocalDataDeletedMeasurementDeleteFailed;
    } else if (*code == ipc::codes::kCredentialDeleteFailed) {
      code = ipc::codes::kLocalDataDeletedMeasurementAndCredentialDeleteFailed;
    }
  }
  if (code) return shell::err(ipc::StoreCommandError{*code});
  return {};
}

DeleteResult delete_all_with(timer::ipc::TimerIpc& timer, ipc::StoreIpc& store, presence::TimerPresence& presence,
                             measurement::shell_commands::ManagedMeasurement& measurement) {
  // Measurement's turn-off and the store's two deletions each reach the
  // keychain, and the turn-off may first wait for a call measurement's own
  // threads are making; once any of these has waited out the limit the rest
  // fail at once.
  presence::keychain::KeychainRun keychain_run;
  auto r = timer.with_delete_reservation(measurement, presence, [&](presence::IdentityDeleteGuard& identity) {
    return delete_all_including_measurement(measurement, identity, store);
  });
  // Another delete-all or an update restart holds the reservation, or
  // presence is already deleting its identity.
  if (!r.ok()) return shell::err(ipc::StoreCommandError{ipc::codes::kLocalDeleteInProgress});
  return std::move(r).value();
}

DeleteResult store_delete_all(shell::App& app) {
  auto timer = app.try_state<timer::ipc::TimerIpc>();
  auto store = app.try_state<ipc::StoreIpc>();
  auto presence = app.try_state<presence::runtime::ManagedPresence>();
  auto measurement = app.try_state<measurement::shell_commands::ManagedMeasurement>();
  if (!timer || !store || !presence || !measurement) throw std::logic_error("delete-all before the setup hook");
  return delete_all_with(*timer, *store, *presence, *measurement);
}

}  // namespace store::shell_commands
