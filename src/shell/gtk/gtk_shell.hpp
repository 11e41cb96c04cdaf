#pragma once
// The desktop backend: GTK 3 on X11 with WebKitGTK web views. The thread that
// constructs it becomes the main thread; run() drives the GTK main loop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/authority.hpp"

struct _WebKitWebView;

namespace shell::gtk {

struct GtkShellOptions {
  const assets::AssetTable* assets = nullptr;
  std::string policy;  // content security policy sent with every page
  std::string version;
  // GLib's program name (the windows' WM_CLASS) and the application's
  // name as the desktop shows it; empty leaves GLib's own.
  std::string program_name;
  std::string application_name;
  bool console_to_stdout = false;  // page console lines on stdout (test builds)
  // Decides the shell operations pages call; none is allowed without one.
  std::shared_ptr<const AccessAuthority> authority;
  // Every window's icon: 32x32 pixels of 8-bit RGBA (4096 bytes), or none.
  std::span<const std::uint8_t> default_icon_rgba;
  // A window's page went with its web process (never when the program closed
  // it): the window's label, why, and whether the page is loaded again (not
  // after crashing too often). Main thread.
  std::function<void(const std::string& label, PageLoss why, bool reloaded)> on_page_lost;
  // A page left blank was loaded again: its wait ran out, or the user asked
  // for the window (reload_blank_pages). Main thread.
  std::function<void(const std::string& label, bool user_asked)> on_page_reloaded;
  // Runs fn on the main loop after a blank page's wait (the shell's run_after
  // when empty; tests keep fn and run it when they choose).
  std::function<void(std::chrono::milliseconds wait, std::function<void()> fn)> page_wait;
};

// Thrown when GTK cannot start (no display).
class ShellStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GtkShell : public App {
 public:
  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;

  void post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn) override;

  bool has_windows() const override { return true; }
  base::Result<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& options) override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  base::Result<std::optional<WorkArea>, std::string> primary_work_area() override;
  std::optional<bool> screen_composited() override;
  void on_composited_changed(std::function<void(bool composited)> handler) override;
  base::Result<std::shared_ptr<Tray>, std::string> create_tray(TrayOptions options) override;
  bool reload_blank_pages() override;
  std::shared_ptr<Clipboard> clipboard() override;
  // The tray once created (any thread), else null.
  std::shared_ptr<Tray> tray() const;
  // A window's web view (main thread only), else null: for test programs
  // that drive the page.
  ::_WebKitWebView* web_view(std::string_view label) const;

  struct Impl;

 protected:
  void run_loop() override;
  void stop_loop() override;
  void deliver(const Emitted& e) override;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::gtk
