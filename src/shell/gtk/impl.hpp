#pragma once
// What GtkShell owns, shared by the files that make up the backend: the main
// loop (loop.*), windows (window_handle.*), page serving and navigation
// (pages.cpp) and the page bridge with event delivery (messages.cpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/loop.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/window_handle.hpp"

namespace shell::gtk {

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  GtkShellOptions options;
  std::shared_ptr<Loop> loop = std::make_shared<Loop>();
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  // The same, composited on the GL path: for transparent windows.
  WebKitSettings* transparent_settings = nullptr;
  WebKitWebsitePolicies* policies = nullptr;
  guint signal_sources[3] = {0, 0, 0};
  // run_after's timers that have not fired: the shell removes them when it
  // goes, so that none runs against what it took down. Any thread.
  std::mutex timers_mutex;
  std::set<GSource*> timers;

  // Main thread only.
  std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;
  // Any thread.
  mutable std::mutex handles_mutex;
  std::map<std::string, std::shared_ptr<GtkWindowHandle>, std::less<>> handles;
  std::shared_ptr<GtkTray> tray;  // kept until exit
  // Main thread only: the screen's "composited-changed" handler.
  std::function<void(bool)> composited_changed;
  gulong composited_signal = 0;
  // Main thread only: the X11 screen's "window-manager-changed" handler.
  gulong window_manager_signal = 0;

  struct MessageTarget {
    Impl* impl;
    std::weak_ptr<WindowState> window;
  };

  // pages.cpp: the embedded assets on our scheme, and where a view may go.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // messages.cpp: page messages in, events out.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  void handle_message(WindowState& st, JSCValue* value, WebKitScriptMessageReply* reply);
  void deliver(const Emitted& e);
  // Events of this main-loop turn by window label, sent as one call per window
  // once the turn's work is done. Each entry is serialised once per emission
  // and shared by the windows it goes to.
  std::map<std::string, std::vector<std::shared_ptr<const std::string>>, std::less<>> outbox;
  guint flush_source = 0;
  void flush();

  // A page gone with its web process: what it held is given back, and it is
  // loaded again unless it keeps crashing.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
  void page_lost(const std::shared_ptr<WindowState>& st, PageLoss why);
  // Loads a page left blank again; answers whether it was blank.
  bool reload_blank_page(const std::shared_ptr<WindowState>& st, bool user_asked);

  // A new window manager is asked again what the one before was asked.
  void follow_window_manager();

  static void on_window_destroyed(GtkWidget*, gpointer data);
  void forget(const std::string& label);
};

}  // namespace shell::gtk
