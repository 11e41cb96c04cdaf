#pragma once
// The GTK backend's tray: an app indicator with a GtkMenu.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/loop.hpp"
#include "shell/tray.hpp"

typedef struct _AppIndicator AppIndicator;

namespace shell::gtk {

// How the item's registration with a StatusNotifierWatcher is followed: when
// none comes, the item is made again up to `remakes` times, the makings and
// the last wait spread evenly over `window`.
struct TrayRegistration {
  int remakes = 3;
  std::chrono::milliseconds window{10000};
  // Runs fn once on the main loop after delay (a GLib timeout when empty;
  // tests keep fn and run it when they choose).
  std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> after;
};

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

class GtkTray final : public Tray, public std::enable_shared_from_this<GtkTray> {
 public:
  // Main thread.
  static base::Result<std::shared_ptr<GtkTray>, std::string> create(TrayOptions options, std::shared_ptr<Loop> loop,
                                                                    TrayRegistration registration = {});
  ~GtkTray() override;
  std::shared_ptr<TrayItem> item(std::string_view id) const override;
  // Main thread: a StatusNotifierWatcher holds the current item.
  bool registered() const { return registered_; }

 private:
  GtkTray() = default;
  void make_item();
  void make_indicator();
  void retire_indicator();
  void check_registered();
  void schedule_check();
  void connection_changed(bool connected);

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GCancellable* bus_wait_ = nullptr;
  std::string id_, title_, icon_dir_;
  std::shared_ptr<std::function<void(const std::string&)>> on_menu_;
  std::function<void()> on_unregistered_;
  std::function<void()> on_registered_late_;
  TrayRegistration registration_;
  int makings_ = 0;
  bool registered_ = false;
  bool gave_up_ = false;
  bool told_late_ = false;
  std::map<std::string, std::shared_ptr<GtkTrayItem>, std::less<>> items_;
};

}  // namespace shell::gtk
