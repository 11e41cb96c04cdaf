#pragma once
// The store's command bodies as the dispatcher calls them (gathered
// arguments in, JSON value or error out).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "events/event.hpp"
#include "store/settings.hpp"
#include "store/stats.hpp"

namespace store::ipc {
class StoreIpc;
struct StoreCommandError;
}  // namespace store::ipc

namespace store::shell_commands {

// "invalid_setting_key" for anything but the twelve exact names.
base::Result<SettingKey, ipc::StoreCommandError> setting_key(std::string_view name);

// Each takes the arguments the dispatcher gathered and answers the command's
// JSON result or the store's {"code": ...} error.
using CommandAnswer = base::Result<base::Json, base::Json>;
CommandAnswer store_today_stats(ipc::StoreIpc& store);
CommandAnswer store_month_stats(ipc::StoreIpc& store, std::int32_t year, std::uint32_t month);
// The key goes through setting_key first.
CommandAnswer store_settings_get(ipc::StoreIpc& store, std::string_view key);
CommandAnswer store_settings_set(ipc::StoreIpc& store, std::string_view key, std::string_view value);
CommandAnswer event_record(ipc::StoreIpc& store, events::AnalyticsEvent event);

}  // namespace store::shell_commands
