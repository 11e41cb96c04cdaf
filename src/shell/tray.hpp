#pragma once
// The tray icon with its menu, as the program sees it. Items are reached by
// id through handles that may be used from any thread.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace shell {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayOptions {
  std::string id;
  std::string title;                // stands in for a tooltip where the host shows none
  std::string icon_png;             // the icon's PNG bytes
  std::vector<TrayMenuItem> items;  // in menu order
  // Main thread: the chosen item's id.
  std::function<void(const std::string& id)> on_menu;
  // Main thread, at most once: no tray host took the item, however often it
  // was made again. The program runs on; a host that comes later still gets it.
  std::function<void()> on_unregistered;
  // Main thread, at most once: after on_unregistered, a host that came
  // later took the item.
  std::function<void()> on_registered_late;
};

class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual const std::string& id() const = 0;
  // Queued to the main loop; fail only when the loop is gone.
  virtual base::Result<void, std::string> set_text(std::string text) = 0;
  virtual base::Result<void, std::string> set_enabled(bool enabled) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual std::shared_ptr<TrayItem> item(std::string_view id) const = 0;
};

}  // namespace shell
