// GtkShell owns the backend's parts: the GTK main loop, the web context and
// its settings, and the windows by label. The parts live in loop.*,
// window_handle.*, pages.cpp and messages.cpp.
#include "shell/gtk/gtk_shell.hpp"

#include <glib-unix.h>

#include <csignal>
#include <future>
#include <thread>

#include "shell/bridge.hpp"
#include "shell/gtk/display_lost.hpp"
#include "shell/gtk/impl.hpp"
#include "shell/gtk/keyboard_focus.hpp"
#include "shell/process.hpp"

namespace shell::gtk {

void GtkShell::Impl::on_window_destroyed(GtkWidget*, gpointer data) {
  auto* target = static_cast<MessageTarget*>(data);
  auto st = target->window.lock();
  if (!st || st->gone.exchange(true)) return;
  st->window = nullptr;
  st->view = nullptr;
  std::string label = st->label;
  auto on_closed = std::move(st->on_closed);
  target->impl->forget(label);
  if (on_closed) on_closed(label);
}

void GtkShell::Impl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
  // The program's own termination of a process is no loss.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* target = static_cast<MessageTarget*>(data);
  auto st = target->window.lock();
  if (!st || st->gone || st->view == nullptr) return;
  target->impl->page_lost(st,
                          reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageLoss::Memory : PageLoss::Crashed);
}

void GtkShell::Impl::page_lost(const std::shared_ptr<WindowState>& st, PageLoss why) {
  // A field of the lost page held the keyboard; nothing there gives it back now.
  if (st->keyboard.held()) lend_keyboard(*st, false);
  // The old report describes a page that is gone: shaped, the window shows
  // nothing until the new page reports its parts, as after creation.
  forget_content_rects(*st);
  // Answers to the lost page's commands still arrive; WebKit drops them.
  const bool reload = st->crashes.crashed(PageCrashes::Clock::now());
  if (reload) {
    // After the signal's emission has finished, not inside it.
    std::weak_ptr<WindowState> weak = st;
    loop->post([weak] {
      auto s = weak.lock();
      if (!s || s->gone || s->view == nullptr) return;
      webkit_web_view_load_uri(s->view, s->page_url.c_str());
    });
  }
  if (options.on_page_lost) options.on_page_lost(st->label, why, reload);
}

void GtkShell::Impl::forget(const std::string& label) {
  windows.erase(label);
  std::lock_guard lock(handles_mutex);
  handles.erase(label);
}

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->options = std::move(options);
  impl_->loop->main_thread = std::this_thread::get_id();

  // Without a GPU, Mesa's software rasterizer splits every frame over one thread per core.
  // Our surfaces are small (the capsule, the field), so on eight cores the hand-offs cost more
  // than the drawing: a walking companion took about a fifth less CPU on two threads
  // (bench/README.md). WebKit's processes inherit it; a value the user set wins, and a GPU
  // driver ignores it.
  g_setenv("LP_NUM_THREADS", "2", FALSE);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) throw ShellStartError("cannot open the X11 display");
  if (!impl_->options.program_name.empty()) g_set_prgname(impl_->options.program_name.c_str());
  if (!impl_->options.application_name.empty()) g_set_application_name(impl_->options.application_name.c_str());
  if (const auto& pixels = impl_->options.default_icon_rgba; pixels.size() == 32 * 32 * 4) {
    // The pixels are program data and outlive every window, so no copy.
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  // No page state is kept on disk, so the web context is ephemeral.
  impl_->context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_sandbox_enabled(impl_->context, TRUE);
  webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(impl_->context, std::string(bridge::kScheme).c_str(), &Impl::on_scheme_request,
                                         impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(bridge::kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(bridge::kScheme).c_str());

  auto make_settings = [this](WebKitHardwareAccelerationPolicy policy) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, policy);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, impl_->options.console_to_stdout);
    return settings;
  };
  // Software compositing measured lighter here than the GL path (bench/). But on a transparent
  // view the software path repaints damaged areas without clearing them, so anything that moves
  // leaves a smear on the desktop behind it; those views take the GL path.
  impl_->settings = make_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  impl_->transparent_settings = make_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  // The page plays ambient sound without a user gesture.
  impl_->policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

  auto on_signal = [](gpointer p) -> gboolean {
    static_cast<GtkShell*>(p)->request_exit(std::nullopt);
    return G_SOURCE_CONTINUE;
  };
  impl_->signal_sources[0] = g_unix_signal_add(SIGTERM, on_signal, this);
  impl_->signal_sources[1] = g_unix_signal_add(SIGINT, on_signal, this);
  if (!ignored_since_start(SIGHUP)) impl_->signal_sources[2] = g_unix_signal_add(SIGHUP, on_signal, this);
  // GLib does not take SIGQUIT.
  static constexpr int kQuit[] = {SIGQUIT};
  route_termination_signals(*this, kQuit);
}

GtkShell::~GtkShell() {
  unroute_termination_signals(*this);
  forget_display_lost_handler(*impl_);
  shutdown_runtime();
  std::set<GSource*> timers;
  {
    std::lock_guard lock(impl_->timers_mutex);
    timers.swap(impl_->timers);
    for (GSource* s : timers) g_source_ref(s);
  }
  for (GSource* s : timers) {
    g_source_destroy(s);
    g_source_unref(s);
  }
  for (guint id : impl_->signal_sources) {
    if (id != 0) g_source_remove(id);
  }
  if (impl_->composited_signal != 0) g_signal_handler_disconnect(gdk_screen_get_default(), impl_->composited_signal);
  impl_->loop->close();
  if (impl_->flush_source != 0) g_source_remove(impl_->flush_source);
  auto windows = impl_->windows;
  for (auto& [label, st] : windows) {
    if (!st->gone && st->window != nullptr) gtk_widget_destroy(st->window);
  }
  {
    std::lock_guard lock(impl_->handles_mutex);
    impl_->tray.reset();
  }
  if (impl_->policies != nullptr) g_object_unref(impl_->policies);
  if (impl_->settings != nullptr) g_object_unref(impl_->settings);
  if (impl_->transparent_settings != nullptr) g_object_unref(impl_->transparent_settings);
  if (impl_->context != nullptr) g_object_unref(impl_->context);
}

void GtkShell::post(std::function<void()> fn) { impl_->loop->post(std::move(fn)); }

bool GtkShell::is_main_thread() const { return impl_->loop->on_main(); }

void GtkShell::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  struct Timer {
    Impl* impl;
    GSource* source;
    std::function<void()> fn;
  };
  GSource* source = g_timeout_source_new(guint(std::max<std::int64_t>(0, delay.count())));
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        run_guarded(static_cast<Timer*>(p)->fn);
        return G_SOURCE_REMOVE;
      },
      new Timer{impl_.get(), source, std::move(fn)},
      [](gpointer p) {
        // Runs when the source is destroyed (fired or removed), before it is freed.
        auto* timer = static_cast<Timer*>(p);
        {
          std::lock_guard lock(timer->impl->timers_mutex);
          timer->impl->timers.erase(timer->source);
        }
        delete timer;
      });
  {
    std::lock_guard lock(impl_->timers_mutex);
    impl_->timers.insert(source);
  }
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void GtkShell::run_loop() { gtk_main(); }

void GtkShell::stop_loop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

base::Result<std::shared_ptr<Window>, std::string> GtkShell::create_window(const WindowOptions& o) {
  if (!is_main_thread()) return base::err(std::string("windows are created on the main thread"));
  if (impl_->windows.count(o.label) != 0) return base::err("a window labelled " + o.label + " already exists");

  auto st = std::make_shared<WindowState>();
  st->label = o.label;
  st->resizable = o.resizable;
  st->focusable = o.focusable;
  st->on_closed = o.on_closed;
  st->page_url = bridge::page_url(o.page);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script = bridge::bridge_script(o.label, impl_->options.version);
  std::string allowed = std::string(bridge::kOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, user_script);
  webkit_user_script_unref(user_script);
  std::string handler(bridge::kHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler.c_str(), nullptr);
  g_signal_connect_data(
      ucm, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(&Impl::on_script_message),
      new Impl::MessageTarget{impl_.get(), st},
      [](gpointer p, GClosure*) { delete static_cast<Impl::MessageTarget*>(p); }, GConnectFlags(0));

  // Later windows share the first window's web process.
  WebKitWebView* related = nullptr;
  for (auto& [label, other] : impl_->windows) {
    if (!other->gone && other->view != nullptr) {
      related = other->view;
      break;
    }
  }
  WebKitSettings* settings = o.transparent ? impl_->transparent_settings : impl_->settings;
  GObject* view_obj =
      related != nullptr
          ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", ucm,
                                  "settings", settings, "website-policies", impl_->policies, nullptr))
          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager", ucm,
                                  "settings", settings, "website-policies", impl_->policies, nullptr));
  g_object_unref(ucm);
  auto* view = WEBKIT_WEB_VIEW(view_obj);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), nullptr);
  g_signal_connect_data(
      view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated),
      new Impl::MessageTarget{impl_.get(), st},
      [](gpointer p, GClosure*) { delete static_cast<Impl::MessageTarget*>(p); }, GConnectFlags(0));

  // A window manager frames the windows it manages, and a frame takes the
  // clicks that the window's empty input shape lets through (openbox,
  // xfwm4). A click-through window is therefore never managed: it places,
  // stacks and keeps itself on every workspace, and no task bar, pager or
  // switcher lists it.
  GtkWidget* win = gtk_window_new(o.ignore_cursor_events ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(win), o.decorations);
  // Fixed-size windows are pinned by their geometry hints (apply_size).
  gtk_window_set_resizable(GTK_WINDOW(win), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(win), o.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), o.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(win), o.skip_taskbar);
  if (o.all_workspaces) gtk_window_stick(GTK_WINDOW(win));
  gtk_window_set_accept_focus(GTK_WINDOW(win), o.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(win), o.focusable && o.focused);
  if (!o.focusable) gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_UTILITY);
  if (o.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else if (o.background_rgb) {
    // No white flash before the page's first paint.
    const std::uint32_t rgb = *o.background_rgb;
    GdkRGBA colour{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1};
    webkit_web_view_set_background_color(view, &colour);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  st->window = win;
  st->view = view;

  gtk_window_set_default_size(GTK_WINDOW(win), to_px(o.width), to_px(o.height));
  apply_size(*st, Size{o.width, o.height});
  Point at;
  if (o.position) {
    at = *o.position;
  } else if (auto wa = window_work_area(nullptr)) {
    at = Point{wa->x + (wa->width - o.width) / 2, wa->y + (wa->height - o.height) / 2};
  }
  gtk_window_move(GTK_WINDOW(win), to_px(at.x), to_px(at.y));
  st->last_position = Point{double(to_px(at.x)), double(to_px(at.y))};
  st->asked = at;
  st->last_size = Size{double(to_px(o.width)), double(to_px(o.height))};
  if (o.ignore_cursor_events) apply_input_shape(win, true);
  connect_window_events(st);

  g_signal_connect_data(
      win, "destroy", G_CALLBACK(&Impl::on_window_destroyed), new Impl::MessageTarget{impl_.get(), st},
      [](gpointer p, GClosure*) { delete static_cast<Impl::MessageTarget*>(p); }, GConnectFlags(0));

  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, st->page_url.c_str());
  // GTK and a web view have started, so nothing of theirs sets a handler
  // after this one.
  install_display_lost_handler(*impl_);
  if (o.visible) {
    if (o.focused) {
      gtk_window_present_with_time(GTK_WINDOW(win), gtk_get_current_event_time());
      gtk_widget_grab_focus(GTK_WIDGET(view));
    } else {
      gtk_widget_show(win);
      if (GdkWindow* w = gtk_widget_get_window(win)) gdk_window_raise(w);
    }
  }

  impl_->windows[o.label] = st;
  auto handle = std::make_shared<GtkWindowHandle>(st, impl_->loop);
  {
    std::lock_guard lock(impl_->handles_mutex);
    impl_->handles[o.label] = handle;
  }
  return std::shared_ptr<Window>(handle);
}

std::shared_ptr<Window> GtkShell::window(std::string_view label) const {
  std::lock_guard lock(impl_->handles_mutex);
  auto it = impl_->handles.find(label);
  return it == impl_->handles.end() ? nullptr : it->second;
}

base::Result<std::optional<WorkArea>, std::string> GtkShell::primary_work_area() {
  if (is_main_thread()) return monitor_work_area(primary_monitor(gdk_display_get_default()));
  auto promise = std::make_shared<std::promise<std::optional<WorkArea>>>();
  auto future = promise->get_future();
  if (!impl_->loop->post(
          [promise] { promise->set_value(monitor_work_area(primary_monitor(gdk_display_get_default()))); })) {
    return base::err(std::string(kLoopClosed));
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return base::err(std::string(kLoopClosed));
  }
}

std::optional<bool> GtkShell::screen_composited() {
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return std::nullopt;
  return bool(gdk_screen_is_composited(screen));
}

void GtkShell::on_composited_changed(std::function<void(bool composited)> handler) {
  impl_->composited_changed = std::move(handler);
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr || impl_->composited_signal != 0) return;
  impl_->composited_signal =
      g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen* s, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         if (impl->composited_changed) {
                           auto changed = impl->composited_changed;
                           changed(gdk_screen_is_composited(s));
                         }
                       }),
                       impl_.get());
}

base::Result<std::shared_ptr<Tray>, std::string> GtkShell::create_tray(TrayOptions options) {
  if (!is_main_thread()) return base::err(std::string("the tray is created on the main thread"));
  if (impl_->tray) return base::err(std::string("the tray already exists"));
  auto tray = GtkTray::create(std::move(options), impl_->loop);
  if (!tray.ok()) return base::err(tray.error());
  {
    std::lock_guard lock(impl_->handles_mutex);
    impl_->tray = tray.value();
  }
  return std::shared_ptr<Tray>(tray.value());
}

std::shared_ptr<Tray> GtkShell::tray() const {
  std::lock_guard lock(impl_->handles_mutex);
  return impl_->tray;
}

WebKitWebView* GtkShell::web_view(std::string_view label) const {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end() || it->second->gone) return nullptr;
  return it->second->view;
}

void GtkShell::deliver(const Emitted& e) { impl_->deliver(e); }

}  // namespace shell::gtk
