/*
 * Turns calls on the store into the JSON answers of the shell commands. Each command makes one
 * store call and answers either its converted value or the error as JSON. The two settings
 * commands first resolve the key's name through setting_key, so an unknown name is answered before
 * the store is called.
 */
#include "store/shell_commands.hpp"

#include "logging/log.hpp"
#include "store/ipc.hpp"

namespace store::shell_commands {
namespace {

base::Json error_json(const ipc::StoreCommandError& e) { return e.to_json(); }

}  // namespace

}  // namespace store::shell_commands

// Gives a failed lookup the store's own error type, so callers pass it through error_json just
// like an error from the store.
auto store::shell_commands::setting_key(std::string_view name) -> base::Result<SettingKey, ipc::StoreCommandError> {
  if (auto key = parse_setting_key(name)) return *key;
  return base::err(ipc::StoreCommandError{ipc::codes::kInvalidSettingKey});
}

auto store::shell_commands::store_today_stats(ipc::StoreIpc& store) -> CommandAnswer {
  auto stats = store.today_stats();
  if (!stats.ok()) return base::err(error_json(stats.error()));
  return to_json(stats.value());
}

auto store::shell_commands::store_month_stats(ipc::StoreIpc& store, std::int32_t year, std::uint32_t month)
    -> CommandAnswer {
  auto stats = store.month_stats(year, month);
  if (!stats.ok()) return base::err(error_json(stats.error()));
  return to_json(stats.value());
}

auto store::shell_commands::store_settings_get(ipc::StoreIpc& store, std::string_view name) -> CommandAnswer {
  auto key = setting_key(name);
  if (!key.ok()) return base::err(error_json(key.error()));
  auto value = store.get_setting(key.value());
  if (!value.ok()) return base::err(error_json(value.error()));
  // A key with no stored value is a success that answers null, not an error, which lets the page
  // tell "never set" from a failed read and use its default.
  if (!value.value()) return base::Json(nullptr);
  return base::Json(*value.value());
}

auto store::shell_commands::store_settings_set(ipc::StoreIpc& store, std::string_view name, std::string_view value)
    -> CommandAnswer {
  auto key = setting_key(name);
  if (!key.ok()) return base::err(error_json(key.error()));
  // Only the name has been resolved at this point; the value goes on exactly as received, and a
  // refusal comes back as this call's error.
  auto r = store.set_setting(key.value(), value);
  if (!r.ok()) return base::err(error_json(r.error()));
  // Success has nothing to report, so it answers null.
  return base::Json(nullptr);
}

auto store::shell_commands::event_record(ipc::StoreIpc& store, events::AnalyticsEvent event) -> CommandAnswer {
  // The event was taken by value and is moved on, so it must not be read after this call.
  auto r = store.record_event(std::move(event));
  if (!r.ok()) return base::err(error_json(r.error()));
  return base::Json(nullptr);
}
