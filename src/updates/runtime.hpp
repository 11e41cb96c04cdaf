#pragma once
// What the tray hands to updates: the "check-for-updates" menu item, and the
// item's action.
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace updates::runtime {

// Takes over the tray's update item: its text and enabled state from here on.
shell::Result<void, std::string> initialize(shell::App& app, std::shared_ptr<shell::TrayItem> item);

// The user chose the update item (main thread); returns at once.
void handle_menu_action(shell::App& app);

}  // namespace updates::runtime
