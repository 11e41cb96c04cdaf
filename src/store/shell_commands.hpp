#pragma once
// The store's command bodies as the dispatcher calls them (gathered
// arguments in, JSON value or error out), and the local-calendar helpers behind
// the day statistics.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event.hpp"
#include "shell/json.hpp"
#include "shell/result.hpp"
#include "store/settings.hpp"
#include "store/stats.hpp"

namespace store::ipc {
class StoreIpc;
struct StoreCommandError;
}  // namespace store::ipc
namespace shell {
class App;
}  // namespace shell
namespace timer::ipc {
class TimerIpc;
}  // namespace timer::ipc
namespace presence {
class TimerPresence;
class IdentityDeleteGuard;
}  // namespace presence
namespace measurement::shell_commands {
class ManagedMeasurement;
}  // namespace measurement::shell_commands

namespace store::shell_commands {

// "invalid_setting_key" for anything but the twelve exact names.
shell::Result<SettingKey, ipc::StoreCommandError> setting_key(std::string_view name);

// Epoch seconds of local `date` ("%Y-%m-%d") at hour:00:00 in the system's
// zone as last loaded by tzset() (reading the current local date does that): the earlier instant when the time occurs twice, none when it
// does not occur at all or the date is not a date.
std::optional<std::int64_t> local_epoch_at(std::string_view date, std::uint32_t hour);
std::optional<std::int64_t> local_midnight(std::string_view date);
// The six days ending with `today`, oldest first; days without a local
// midnight at either end are skipped.
std::vector<DailyBounds> recent_day_bounds_for(std::string_view today);

// Each takes the arguments the dispatcher gathered and answers the command's
// JSON result or the store's {"code": ...} error.
using CommandAnswer = shell::Result<shell::Json, shell::Json>;
CommandAnswer store_today_stats(ipc::StoreIpc& store);
CommandAnswer store_month_stats(ipc::StoreIpc& store, std::int32_t year, std::uint32_t month);
// The key goes through setting_key first.
CommandAnswer store_settings_get(ipc::StoreIpc& store, std::string_view key);
CommandAnswer store_settings_set(ipc::StoreIpc& store, std::string_view key, std::string_view value);
CommandAnswer event_record(ipc::StoreIpc& store, events::AnalyticsEvent event);

// ---- delete-all. Each answers nothing on full success or the result code.
using DeleteResult = shell::Result<void, ipc::StoreCommandError>;

// The body of store_delete_all over the managed states; blocks for up to the
// timer's identity-delete wait, so it belongs on the blocking pool. Throws
// when one of the managed states is missing.
DeleteResult store_delete_all(shell::App& app);

// The whole sequence under the timer's delete reservation.
DeleteResult delete_all_with(timer::ipc::TimerIpc& timer, ipc::StoreIpc& store, presence::TimerPresence& presence,
                             measurement::shell_commands::ManagedMeasurement& measurement);

// What runs once presence has confirmed (or not): measurement off, the
// store's delete-all, the log line, presence's commit, and the combined code.
DeleteResult delete_all_including_measurement(measurement::shell_commands::ManagedMeasurement& measurement,
                                              presence::IdentityDeleteGuard& identity, ipc::StoreIpc& store);

}  // namespace store::shell_commands
