#include "shell/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "config/app_context.hpp"
#include "shell/bridge.hpp"

namespace shell::gtk {
namespace {

std::string gone_message(const std::string& label) { return "window not found: " + label; }
constexpr const char* kLoopClosed = "the event loop is closed";

void run_guarded(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "main-loop task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "main-loop task failed\n");
  }
}

// The main loop's work queue. Handles and responders keep it alive, so
// posting stays safe from any thread after the shell is gone: work posted
// then is dropped. Queued work holds raw WebKit pointers and releases them
// only when it runs, so dropping it anywhere is safe.
struct Loop : std::enable_shared_from_this<Loop> {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  bool scheduled = false;
  bool closed = false;
  std::thread::id main_thread;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  bool post(std::function<void()> fn) {
    std::unique_lock lock(mutex);
    if (closed) {
      lock.unlock();
      return false;
    }
    queue.push_back(std::move(fn));
    if (!scheduled) {
      scheduled = true;
      auto* self = new std::shared_ptr<Loop>(shared_from_this());
      g_idle_add_full(G_PRIORITY_DEFAULT, &Loop::drain, self,
                      [](gpointer p) { delete static_cast<std::shared_ptr<Loop>*>(p); });
    }
    return true;
  }

  static gboolean drain(gpointer p) {
    auto& loop = *static_cast<std::shared_ptr<Loop>*>(p);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(loop->mutex);
      batch.swap(loop->queue);
      loop->scheduled = false;
    }
    for (auto& fn : batch) run_guarded(fn);
    return G_SOURCE_REMOVE;
  }

  void close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex);
    closed = true;
    dropped.swap(queue);
  }
};

// Main-thread state of one window.
struct WindowState {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool resizable = true;
  std::atomic<bool> gone{false};
  std::function<void(const std::string&)> on_closed;
};

GdkMonitor* primary_monitor(GdkDisplay* display) {
  if (display == nullptr) return nullptr;
  if (GdkMonitor* m = gdk_display_get_primary_monitor(display)) return m;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

std::optional<WorkArea> monitor_work_area(GdkMonitor* monitor) {
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_workarea(monitor, &r);
  return WorkArea{double(r.x), double(r.y), double(r.width), double(r.height)};
}

std::optional<WorkArea> window_work_area(GtkWidget* window) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  if (window != nullptr && gtk_widget_get_window(window) != nullptr) {
    monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(window));
  }
  if (monitor == nullptr) monitor = primary_monitor(display);
  return monitor_work_area(monitor);
}

void apply_input_shape(GtkWidget* window, bool ignore) {
  if (ignore) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(window, empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(window, nullptr);
  }
}

int to_px(double v) { return static_cast<int>(v < 0 ? v - 0.5 : v + 0.5); }

void apply_size(WindowState& st, Size size) {
  if (!st.resizable) gtk_widget_set_size_request(GTK_WIDGET(st.view), to_px(size.width), to_px(size.height));
  gtk_window_resize(GTK_WINDOW(st.window), to_px(size.width), to_px(size.height));
}

class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(std::shared_ptr<WindowState> st, std::shared_ptr<Loop> loop)
      : st_(std::move(st)), loop_(std::move(loop)), label_(st_->label) {}

  const std::string& label() const override { return label_; }

  WindowResult show() override {
    return request([](WindowState& s) {
      if (gtk_window_get_accept_focus(GTK_WINDOW(s.window))) {
        gtk_window_present(GTK_WINDOW(s.window));
      } else {
        gtk_widget_show(s.window);
      }
    });
  }
  WindowResult hide() override {
    return request([](WindowState& s) { gtk_widget_hide(s.window); });
  }
  WindowResult set_focus() override {
    return request([](WindowState& s) {
      gtk_window_present(GTK_WINDOW(s.window));
      gtk_widget_grab_focus(GTK_WIDGET(s.view));
    });
  }
  WindowResult set_size(Size size) override {
    return request([size](WindowState& s) { apply_size(s, size); });
  }
  WindowResult set_position(Point p) override {
    return request([p](WindowState& s) { gtk_window_move(GTK_WINDOW(s.window), to_px(p.x), to_px(p.y)); });
  }
  WindowResult set_ignore_cursor_events(bool ignore) override {
    return request([ignore](WindowState& s) { apply_input_shape(s.window, ignore); });
  }
  WindowResult close() override {
    // Always queued: the page may ask from inside one of the view's own
    // signal handlers, where destroying the view is not allowed.
    if (st_->gone) return err(gone_message(label_));
    auto st = st_;
    if (!loop_->post([st] {
          if (!st->gone && st->window != nullptr) gtk_widget_destroy(st->window);
        })) {
      return err(std::string(kLoopClosed));
    }
    return {};
  }

  Result<Point, std::string> position() override {
    return query<Point>([](WindowState& s) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(s.window), &x, &y);
      return Point{double(x), double(y)};
    });
  }
  Result<Size, std::string> inner_size() override {
    return query<Size>([](WindowState& s) {
      int w = 0, h = 0;
      gtk_window_get_size(GTK_WINDOW(s.window), &w, &h);
      return Size{double(w), double(h)};
    });
  }
  Result<bool, std::string> is_visible() override {
    return query<bool>([](WindowState& s) { return bool(gtk_widget_get_visible(s.window)); });
  }
  Result<std::optional<WorkArea>, std::string> work_area() override {
    return query<std::optional<WorkArea>>([](WindowState& s) { return window_work_area(s.window); });
  }

 private:
  // On the main thread the request runs at once, so that a query right after
  // it sees its effect; elsewhere it is queued in order.
  template <class F>
  WindowResult request(F fn) {
    if (st_->gone) return err(gone_message(label_));
    if (loop_->on_main()) {
      if (st_->window != nullptr) fn(*st_);
      return {};
    }
    auto st = st_;
    if (!loop_->post([st, fn] {
          if (!st->gone && st->window != nullptr) fn(*st);
        })) {
      return err(std::string(kLoopClosed));
    }
    return {};
  }

  template <class T, class F>
  Result<T, std::string> query(F fn) {
    if (st_->gone) return err(gone_message(label_));
    if (loop_->on_main()) return T(fn(*st_));
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    auto future = promise->get_future();
    auto st = st_;
    if (!loop_->post([st, fn, promise] {
          if (st->gone || st->window == nullptr) {
            promise->set_value(std::nullopt);
          } else {
            promise->set_value(T(fn(*st)));
          }
        })) {
      return err(std::string(kLoopClosed));
    }
    try {
      auto value = future.get();
      if (!value) return err(gone_message(label_));
      return std::move(*value);
    } catch (const std::future_error&) {
      return err(std::string(kLoopClosed));
    }
  }

  std::shared_ptr<WindowState> st_;
  std::shared_ptr<Loop> loop_;
  std::string label_;
};

// Answers one page message. Main thread only; `reply` and `context` are
// borrowed.
void return_reply(WebKitScriptMessageReply* reply, JSCContext* context, const Json& body) {
  std::string text = to_line(body);
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  GtkShellOptions options;
  std::shared_ptr<Loop> loop = std::make_shared<Loop>();
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  WebKitWebsitePolicies* policies = nullptr;
  guint signal_sources[2] = {0, 0};

  // Main thread only.
  std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;
  // Any thread.
  mutable std::mutex handles_mutex;
  std::map<std::string, std::shared_ptr<GtkWindowHandle>, std::less<>> handles;

  struct MessageTarget {
    Impl* impl;
    std::weak_ptr<WindowState> window;
  };

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_window_destroyed(GtkWidget*, gpointer data);

  void handle_message(WindowState& st, JSCValue* value, WebKitScriptMessageReply* reply);
  void forget(const std::string& label);
};

void GtkShell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  assets::Response r;
  r.status = 404;
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (uri != nullptr && g_strcmp0(g_uri_get_host(uri), "localhost") == 0 && g_uri_get_port(uri) == -1 &&
      impl->options.assets != nullptr) {
    r = assets::serve(*impl->options.assets, impl->options.policy, g_uri_get_path(uri));
  }
  if (uri != nullptr) g_uri_unref(uri);

  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  const char* reason = r.status == 200 ? "OK" : r.status == 404 ? "Not Found" : "Internal Server Error";
  webkit_uri_scheme_response_set_status(response, guint(r.status), reason);
  if (!r.mime.empty()) webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
  // With custom headers WebKit takes the MIME type from this map only.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && bridge::is_own_page(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  return FALSE;
}

gboolean GtkShell::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                           gpointer data) {
  auto* target = static_cast<MessageTarget*>(data);
  auto st = target->window.lock();
  if (!st || st->gone || st->view == nullptr) {
    return_reply(reply, jsc_value_get_context(value), bridge::reply(false, Json("window is closed")));
    return TRUE;
  }
  target->impl->handle_message(*st, value, reply);
  return TRUE;
}

void GtkShell::Impl::handle_message(WindowState& st, JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(value);
  auto refuse = [&](std::string why) { return_reply(reply, js, bridge::reply(false, Json(std::move(why)))); };

  const char* uri = webkit_web_view_get_uri(st.view);
  if (uri == nullptr || !bridge::is_own_page(uri)) {
    refuse("messages are accepted only from the application's own pages");
    return;
  }
  std::optional<Json> parsed;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    parsed = parse_json(text);
    g_free(text);
  }
  if (!parsed) {
    refuse("invalid bridge message: expected JSON text");
    return;
  }
  auto message = bridge::parse_message(*parsed);
  if (!message) {
    refuse(message.error());
    return;
  }

  if (auto* inv = std::get_if<bridge::InvokeMessage>(&message.value())) {
    // Answered later, from any thread: keep the reply and its context until
    // the answer runs on the main loop.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    auto loop = this->loop;
    self->invoke(st.label, std::move(inv->name), std::move(inv->args), [loop, reply, js](bool ok, Json v) {
      auto body = std::make_shared<Json>(bridge::reply(ok, std::move(v)));
      loop->post([reply, js, body] {
        return_reply(reply, js, *body);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
    return;
  }

  if (!config::is_granted_window(st.label)) {
    refuse("operation not allowed for window " + st.label);
    return;
  }
  if (auto* emit = std::get_if<bridge::EmitToMessage>(&message.value())) {
    self->emit_to(std::move(emit->target), std::move(emit->event), std::move(emit->payload));
    return_reply(reply, js, bridge::reply(true, Json()));
    return;
  }
  // close_window
  return_reply(reply, js, bridge::reply(true, Json()));
  if (auto handle = self->window(st.label)) (void)handle->close();
}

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

void GtkShell::Impl::forget(const std::string& label) {
  windows.erase(label);
  std::lock_guard lock(handles_mutex);
  handles.erase(label);
}

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->options = std::move(options);
  impl_->loop->main_thread = std::this_thread::get_id();

  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) throw ShellStartError("cannot open the X11 display");
  g_set_prgname(std::string(config::kPackageName).c_str());
  g_set_application_name(std::string(config::kProductName).c_str());

  // No page state is kept on disk, so the web context is ephemeral.
  impl_->context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_sandbox_enabled(impl_->context, TRUE);
  webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(impl_->context, std::string(bridge::kScheme).c_str(),
                                         &Impl::on_scheme_request, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(bridge::kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(bridge::kScheme).c_str());

  impl_->settings = webkit_settings_new();
  // Software compositing measured lighter here than the GL path (bench/).
  webkit_settings_set_hardware_acceleration_policy(impl_->settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(impl_->settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(impl_->settings, FALSE);
  webkit_settings_set_enable_page_cache(impl_->settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(impl_->settings, impl_->options.console_to_stdout);
  // The page plays ambient sound without a user gesture.
  impl_->policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

  auto on_signal = [](gpointer p) -> gboolean {
    static_cast<GtkShell*>(p)->request_exit(std::nullopt);
    return G_SOURCE_CONTINUE;
  };
  impl_->signal_sources[0] = g_unix_signal_add(SIGTERM, on_signal, this);
  impl_->signal_sources[1] = g_unix_signal_add(SIGINT, on_signal, this);
}

GtkShell::~GtkShell() {
  shutdown_runtime();
  for (guint id : impl_->signal_sources) {
    if (id != 0) g_source_remove(id);
  }
  impl_->loop->close();
  auto windows = impl_->windows;
  for (auto& [label, st] : windows) {
    if (!st->gone && st->window != nullptr) gtk_widget_destroy(st->window);
  }
  if (impl_->policies != nullptr) g_object_unref(impl_->policies);
  if (impl_->settings != nullptr) g_object_unref(impl_->settings);
  if (impl_->context != nullptr) g_object_unref(impl_->context);
}

void GtkShell::post(std::function<void()> fn) { impl_->loop->post(std::move(fn)); }

bool GtkShell::is_main_thread() const { return impl_->loop->on_main(); }

void GtkShell::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, guint(std::max<std::int64_t>(0, delay.count())),
      [](gpointer p) -> gboolean {
        run_guarded(*static_cast<std::function<void()>*>(p));
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkShell::run_loop() { gtk_main(); }

void GtkShell::stop_loop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

Result<std::shared_ptr<Window>, std::string> GtkShell::create_window(const WindowOptions& o) {
  if (!is_main_thread()) return err(std::string("windows are created on the main thread"));
  if (impl_->windows.count(o.label) != 0) return err("a window labelled " + o.label + " already exists");

  auto st = std::make_shared<WindowState>();
  st->label = o.label;
  st->resizable = o.resizable;
  st->on_closed = o.on_closed;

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
  g_signal_connect_data(ucm, ("script-message-with-reply-received::" + handler).c_str(),
                        G_CALLBACK(&Impl::on_script_message), new Impl::MessageTarget{impl_.get(), st},
                        [](gpointer p, GClosure*) { delete static_cast<Impl::MessageTarget*>(p); },
                        GConnectFlags(0));

  // Later windows share the first window's web process.
  WebKitWebView* related = nullptr;
  for (auto& [label, other] : impl_->windows) {
    if (!other->gone && other->view != nullptr) {
      related = other->view;
      break;
    }
  }
  GObject* view_obj = related != nullptr
                          ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                  ucm, "settings", impl_->settings, "website-policies",
                                                  impl_->policies, nullptr))
                          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                                  "user-content-manager", ucm, "settings", impl_->settings,
                                                  "website-policies", impl_->policies, nullptr));
  g_object_unref(ucm);
  auto* view = WEBKIT_WEB_VIEW(view_obj);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), nullptr);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(win), o.decorations);
  gtk_window_set_resizable(GTK_WINDOW(win), o.resizable);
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
  if (o.ignore_cursor_events) apply_input_shape(win, true);

  g_signal_connect_data(win, "destroy", G_CALLBACK(&Impl::on_window_destroyed), new Impl::MessageTarget{impl_.get(), st},
                        [](gpointer p, GClosure*) { delete static_cast<Impl::MessageTarget*>(p); },
                        GConnectFlags(0));

  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, bridge::page_url(o.page).c_str());
  if (o.visible) {
    if (o.focused) {
      gtk_window_present(GTK_WINDOW(win));
      gtk_widget_grab_focus(GTK_WIDGET(view));
    } else {
      gtk_widget_show(win);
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

Result<std::optional<WorkArea>, std::string> GtkShell::primary_work_area() {
  if (is_main_thread()) return monitor_work_area(primary_monitor(gdk_display_get_default()));
  auto promise = std::make_shared<std::promise<std::optional<WorkArea>>>();
  auto future = promise->get_future();
  if (!impl_->loop->post([promise] { promise->set_value(monitor_work_area(primary_monitor(gdk_display_get_default()))); })) {
    return err(std::string(kLoopClosed));
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return err(std::string(kLoopClosed));
  }
}

void GtkShell::deliver(const Emitted& e) {
  if (!g_utf8_validate(e.event.data(), gssize(e.event.size()), nullptr)) return;
  std::string payload = to_line(e.payload);
  for (auto& [label, st] : impl_->windows) {
    if (e.target && *e.target != label) continue;
    if (st->gone || st->view == nullptr) continue;
    const char* uri = webkit_web_view_get_uri(st->view);
    if (uri == nullptr || !bridge::is_own_page(uri)) continue;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "event", "s", e.event.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
    GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
    webkit_web_view_call_async_javascript_function(st->view, bridge::kDeliverBody, -1, args, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    g_variant_unref(args);
  }
}

}  // namespace shell::gtk
