#pragma once
// The store's command bodies as the dispatcher calls them (decoded argument
// object in, JSON value or error out), and the local-calendar helpers behind
// the day statistics.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/json.hpp"
#include "shell/result.hpp"
#include "store/settings.hpp"
#include "store/stats.hpp"

namespace store::ipc {
class StoreIpc;
struct StoreCommandError;
}  // namespace store::ipc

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

// Each answers the command's JSON result, or its error: a {"code": ...}
// object from the store, or the shell's text for arguments that cannot be
// gathered.
using CommandAnswer = shell::Result<shell::Json, shell::Json>;
CommandAnswer store_today_stats(const shell::Json& args, ipc::StoreIpc& store);
CommandAnswer store_month_stats(const shell::Json& args, ipc::StoreIpc& store);
CommandAnswer store_settings_get(const shell::Json& args, ipc::StoreIpc& store);
CommandAnswer store_settings_set(const shell::Json& args, ipc::StoreIpc& store);
CommandAnswer event_record(const shell::Json& args, ipc::StoreIpc& store);

}  // namespace store::shell_commands
