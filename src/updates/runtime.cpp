#include "updates/runtime.hpp"

namespace updates::runtime {

// Until the update coordinator exists the item stays at its idle text and
// choosing it does nothing.
shell::Result<void, std::string> initialize(shell::App&, std::shared_ptr<shell::TrayItem> item) {
  if (auto r = item->set_text("更新を確認"); !r.ok()) return r;
  return item->set_enabled(true);
}

void handle_menu_action(shell::App&) {}

}  // namespace updates::runtime
