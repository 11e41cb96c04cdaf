#pragma once
// The tray icon and its six-item menu, quitting, and the two secondary
// windows (history and feedback) with the activation policy around them.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logging/log.hpp"
#include "shell/app.hpp"

namespace windows::tray {

inline constexpr const char* kTrayId = "pelorine";
inline constexpr const char* kTrayTitle = "PELORINE";
inline constexpr const char* kOpenSettingsEvent = "pelorine-open-settings";

// The menu in order: id and text.
struct MenuEntry {
  std::string_view id;
  std::string_view text;
};
inline constexpr MenuEntry kMenu[] = {
    {"toggle-visibility", "表示/非表示"},      {"open-settings", "設定…"},          {"open-history", "きろく…"},
    {"open-feedback", "フィードバックを送る"}, {"check-for-updates", "更新を確認"}, {"quit-pelorine", "PELORINEを終了"},
};

// The built-in menu-bar glyph (44 x 44 PNG, black on transparent).
std::string_view icon_png();

// The "check-for-updates" item belongs to the update coordinator, which the
// application wires in: `attach` takes the item once the tray exists (its
// error ends the tray's creation), `chosen` runs on each click (main thread).
struct UpdateItem {
  std::function<base::Result<void, std::string>(std::shared_ptr<shell::TrayItem>)> attach;
  std::function<void()> chosen;
};

base::Result<void, std::string> create_tray(shell::App& app, UpdateItem update_item);

// The menu handler (main thread); ids not in the menu are ignored.
void handle_menu(shell::App& app, std::string_view id, const UpdateItem& update_item);

// Hides the pair (when there is one) before the process ends, logging the
// hidden pair or the failed hide.
void hide_pair_before_quit(shell::App& app);
// Hides the pair (when there is one) and asks for exit code 0, whatever the
// hide did.
void quit_app(shell::App& app);
// The command `app_quit`.
void app_quit(shell::App& app);

}  // namespace windows::tray

namespace windows::secondary {

// Switches the activation policy to accessory for a secondary window.
base::Result<void, std::string> activate(shell::App& app);
// Back to prohibited (logged) when no other secondary window stays open.
void restore_if_last_closed(shell::App& app, std::string_view closing_label);

}  // namespace windows::secondary

namespace windows::history {
base::Result<void, std::string> open_history_window(shell::App& app, logging::HistoryEntrySurface entry);
}  // namespace windows::history

namespace windows::feedback {
base::Result<void, std::string> open_feedback_window(shell::App& app);
}  // namespace windows::feedback

namespace windows {
// The two window commands.
base::Result<void, std::string> open_history_window_command(shell::App& app, logging::HistoryEntrySurface entry);
base::Result<void, std::string> open_feedback_window_command(shell::App& app);
}  // namespace windows
