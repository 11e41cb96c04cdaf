#pragma once
// The update coordinator wired into the application: the tray's update item
// (its coordinator counted by usage measurement), the item's clicks under the
// timer's restart reservation, and the restart through measurement's
// shutdown coordinator.
#include <functional>
#include <memory>
#include <string>

#include "shell/app.hpp"
#include "shell/tray.hpp"
#include "updates/runtime.hpp"
#include "windows/tray.hpp"

namespace updates::runtime {

// The program's restart request.
void request_shell_restart(shell::App& app);

// Takes over the tray's update item (main thread): creates and manages the
// coordinator over the shell backend and starts the scheduler.
base::Result<void, std::string> initialize(shell::App& app, std::shared_ptr<shell::TrayItem> item);
// The same with the backend and the timer given (tests).
base::Result<void, std::string> initialize_with(shell::App& app, std::shared_ptr<shell::TrayItem> item,
                                                std::unique_ptr<coordinator::UpdateBackend> backend,
                                                std::shared_ptr<SchedulerTimer> timer,
                                                std::function<void(shell::App&)> restart = request_shell_restart);

// The user chose the update item (main thread); returns at once.
void handle_menu_action(shell::App& app);

}  // namespace updates::runtime

namespace app {

// The tray's update item as the program wires it: initialize, then
// handle_menu_action on each click.
windows::tray::UpdateItem update_item(shell::App& app);

}  // namespace app
