#pragma once
// The GTK backend's tray: an app indicator with a GtkMenu.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "shell/gtk/loop.hpp"
#include "shell/tray.hpp"

typedef struct _AppIndicator AppIndicator;

namespace shell::gtk {

// Item handles hop to the main loop, so any thread may relabel or disable.
class GtkTrayItem final : public TrayItem {
 public:
  GtkTrayItem(std::string id, GtkWidget* widget, std::shared_ptr<Loop> loop);
  ~GtkTrayItem() override;
  const std::string& id() const override { return id_; }
  base::Result<void, std::string> set_text(std::string text) override;
  base::Result<void, std::string> set_enabled(bool enabled) override;

 private:
  template <class F>
  base::Result<void, std::string> request(F fn);
  std::string id_;
  GtkWidget* widget_;
  std::shared_ptr<Loop> loop_;
};

class GtkTray final : public Tray {
 public:
  // Main thread.
  static base::Result<std::shared_ptr<GtkTray>, std::string> create(TrayOptions options, std::shared_ptr<Loop> loop);
  ~GtkTray() override;
  std::shared_ptr<TrayItem> item(std::string_view id) const override;

 private:
  GtkTray() = default;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::shared_ptr<std::function<void(const std::string&)>> on_menu_;
  std::map<std::string, std::shared_ptr<GtkTrayItem>, std::less<>> items_;
};

}  // namespace shell::gtk
