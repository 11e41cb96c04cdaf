#include "shell/gtk/window_handle.hpp"

#include <cstddef>
#include <cstdint>
#include <future>

#include "shell/gtk/keyboard_focus.hpp"
#include "shell/gtk/x11_shape.hpp"

namespace shell::gtk {

std::string gone_message(const std::string& label) { return "window not found: " + label; }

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

namespace {

// The mark the view's frame carries at its bottom-right corner, if it carries
// one: opaque, its complement on the pixel to the left. Read by drawing the
// view into two pixels of our own, which shows the frame GTK paints next.
std::optional<std::uint32_t> painted_mark(WindowState& st) {
  GtkWidget* view = GTK_WIDGET(st.view);
  if (view == nullptr || !gtk_widget_get_realized(view)) return std::nullopt;
  const int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
  const int scale = gtk_widget_get_scale_factor(view);
  if (width < 2 || height < 1 || scale < 1) return std::nullopt;
  // The view's whole size, unclipped: WebKit draws nothing into a surface
  // clipped or translated to the two pixels.
  cairo_surface_t* pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
  cairo_surface_set_device_scale(pixels, scale, scale);
  cairo_t* cr = cairo_create(pixels);
  gtk_widget_draw(view, cr);
  cairo_destroy(cr);
  cairo_surface_flush(pixels);
  const int stride = cairo_image_surface_get_stride(pixels);
  const unsigned char* data = cairo_image_surface_get_data(pixels);
  const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(stride) * ((height - 1) * scale));
  const std::uint32_t complement = row[(width - 2) * scale], own = row[(width - 1) * scale];
  cairo_surface_destroy(pixels);
  const bool opaque = (own >> 24) == 0xff && (complement >> 24) == 0xff;
  if (!opaque || ((own ^ complement) & 0xffffffu) != 0xffffffu) return std::nullopt;
  return own & 0xffffffu;
}

void set_cut(WindowState& st, std::vector<PixelRect> pixels, std::optional<std::uint32_t> mark) {
  st.cut = std::move(pixels);
  st.cut_mark = mark;
  st.cut_size = st.last_size;
  set_window_shape(st.window, &st.cut);
}

// Cuts the window to the page's last report once the frame about to be shown
// carries that report's mark. The layout runs ahead of its painted frame (by
// seconds on a loaded machine, when WebKit draws at a new size): until then
// the window keeps the frame before and that frame's own cut. Answers whether
// the cut changed; the caller has the window repainted whole.
bool cut_to_painted_report(WindowState& st) {
  if (st.gone || st.window == nullptr || !st.shaped || !st.content_rects) return false;
  if (st.cut_mark == st.content_mark) return false;
  const auto mark = painted_mark(st);
  if (!mark || *mark != st.content_mark) return false;
  set_cut(st, content_pixels(*st.content_rects, double(gtk_widget_get_scale_factor(st.window))), mark);
  return true;
}

}  // namespace

// Without a compositor the pixels a grown shape uncovers hold whatever the
// server last had there until something draws them: each new cut is
// followed by a repaint of the whole window.
void set_content_shape(WindowState& st, bool on) {
  if (st.shaped == on) return;
  st.shaped = on;
  if (on) {
    // Nothing shows until the page's frame and its report agree.
    set_cut(st, {}, std::nullopt);
    cut_to_painted_report(st);
  } else {
    st.cut.clear();
    st.cut_mark.reset();
    set_window_shape(st.window, nullptr);
  }
  gtk_widget_queue_draw(st.window);
}

void set_content_rects(WindowState& st, std::vector<ShapeRect> rects) {
  st.content_mark = shape_mark(rects);
  st.content_rects = std::move(rects);
  if (cut_to_painted_report(st)) gtk_widget_queue_draw(st.window);
}

void forget_content_rects(WindowState& st) {
  st.content_rects.reset();
  if (st.gone || st.window == nullptr || !st.shaped) return;
  set_cut(st, {}, std::nullopt);
}

int to_px(double v) { return static_cast<int>(v < 0 ? v - 0.5 : v + 0.5); }

void apply_size(WindowState& st, Size size) {
  const int width = to_px(size.width), height = to_px(size.height);
  if (!st.resizable) {
    // A window GTK itself keeps non-resizable never shrinks around a web
    // view (its hints stay min = max = the larger size). A resizable window
    // pinned by min = max hints follows every change in both directions, and
    // the user still cannot resize it.
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = width;
    fixed.min_height = fixed.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(st.window), nullptr, &fixed,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_resize(GTK_WINDOW(st.window), width, height);
}

template <class T, class F>
base::Result<T, std::string> GtkWindowHandle::query(F fn) {
  if (st_->gone) return base::err(gone_message(label_));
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
    return base::err(std::string(kLoopClosed));
  }
  try {
    auto value = future.get();
    if (!value) return base::err(gone_message(label_));
    return std::move(*value);
  } catch (const std::future_error&) {
    return base::err(std::string(kLoopClosed));
  }
}

namespace {

void raise_window(GtkWidget* window) {
  if (GdkWindow* w = gtk_widget_get_window(window)) gdk_window_raise(w);
}

// Present with the triggering event's time where there is one, so that
// focus-stealing prevention lets a window the user asked for come forward.
void present(WindowState& s) { gtk_window_present_with_time(GTK_WINDOW(s.window), gtk_get_current_event_time()); }

}  // namespace

WindowResult GtkWindowHandle::show() {
  return request([](WindowState& s) {
    if (s.focusable) {
      present(s);
    } else {
      // Presenting would activate it; windows that never take focus are
      // shown and raised instead.
      gtk_widget_show(s.window);
      raise_window(s.window);
    }
  });
}

WindowResult GtkWindowHandle::raise() {
  return request([](WindowState& s) { raise_window(s.window); });
}

WindowResult GtkWindowHandle::hide() {
  return request([](WindowState& s) {
    if (s.keyboard.held()) shell::gtk::lend_keyboard(s, false);
    gtk_widget_hide(s.window);
  });
}

WindowResult GtkWindowHandle::set_focus() {
  return request([](WindowState& s) {
    present(s);
    gtk_widget_grab_focus(GTK_WIDGET(s.view));
  });
}

WindowResult GtkWindowHandle::set_size(Size size) {
  return request([size](WindowState& s) { apply_size(s, size); });
}

WindowResult GtkWindowHandle::set_position(Point p) {
  return request([p](WindowState& s) {
    s.asked = p;
    gtk_window_move(GTK_WINDOW(s.window), to_px(p.x), to_px(p.y));
  });
}

WindowResult GtkWindowHandle::set_ignore_cursor_events(bool ignore) {
  return request([ignore](WindowState& s) { apply_input_shape(s.window, ignore); });
}

WindowResult GtkWindowHandle::set_shaped_to_content(bool on) {
  return request([on](WindowState& s) { set_content_shape(s, on); });
}

WindowResult GtkWindowHandle::set_content_rects(std::vector<ShapeRect> rects) {
  return request([rects = std::move(rects)](WindowState& s) { shell::gtk::set_content_rects(s, rects); });
}

WindowResult GtkWindowHandle::close() {
  // Always queued: the page may ask from inside one of the view's own
  // signal handlers, where destroying the view is not allowed.
  if (st_->gone) return base::err(gone_message(label_));
  auto st = st_;
  if (!loop_->post([st] {
        if (!st->gone && st->window != nullptr) gtk_widget_destroy(st->window);
      })) {
    return base::err(std::string(kLoopClosed));
  }
  return {};
}

namespace {

// The window manager's grab takes the release of a press handed to it, so
// the web view never sees the button come up and takes the next press for
// one still held (no pointerdown): it is told the button came up where it
// went down.
void release_to_view(WindowState& s, const WindowState::Press& press) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(s.view));
  if (w == nullptr) return;
  GdkEvent* e = gdk_event_new(GDK_BUTTON_RELEASE);
  e->button.window = GDK_WINDOW(g_object_ref(w));
  e->button.send_event = TRUE;
  e->button.time = press.time;
  int ox = 0, oy = 0;
  gdk_window_get_origin(w, &ox, &oy);
  e->button.x = press.x_root - ox;
  e->button.y = press.y_root - oy;
  e->button.x_root = press.x_root;
  e->button.y_root = press.y_root;
  e->button.state = GDK_BUTTON1_MASK;
  e->button.button = 1;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(s.window)));
  gdk_event_set_device(e, pointer);
  gdk_event_set_source_device(e, pointer);
  gtk_widget_event(GTK_WIDGET(s.view), e);
  gdk_event_free(e);
}

}  // namespace

WindowResult GtkWindowHandle::start_dragging() {
  auto r = query<std::optional<std::string>>([](WindowState& s) -> std::optional<std::string> {
    if (!s.press.held) return std::string("no pointer button is held on the window");
    const auto press = s.press;
    s.press.held = false;  // the window manager owns the press from here
    gtk_window_begin_move_drag(GTK_WINDOW(s.window), 1, to_px(press.x_root), to_px(press.y_root), press.time);
    release_to_view(s, press);
    return std::nullopt;
  });
  if (!r.ok()) return base::err(r.error());
  if (r.value()) return base::err(*r.value());
  return {};
}

WindowResult GtkWindowHandle::lend_keyboard(bool lent) {
  return request([st = st_, lent](WindowState&) { shell::gtk::lend_keyboard(st, lent); });
}

void GtkWindowHandle::set_events(WindowEvents events) { st_->events = std::move(events); }

base::Result<bool, std::string> GtkWindowHandle::pointer_button_held() {
  return query<bool>([](WindowState& s) {
    GdkDisplay* display = gtk_widget_get_display(s.window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkModifierType mask = GdkModifierType(0);
    // Read at the root: a window manager's grab keeps the events from the window.
    gdk_window_get_device_position(gdk_screen_get_root_window(gtk_widget_get_screen(s.window)), pointer, nullptr,
                                   nullptr, &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
  });
}

base::Result<double, std::string> GtkWindowHandle::scale_factor() {
  return query<double>([](WindowState& s) { return double(gtk_widget_get_scale_factor(s.window)); });
}

namespace {

std::shared_ptr<WindowState>* state_ref(gpointer data) { return static_cast<std::shared_ptr<WindowState>*>(data); }

// Every handler answers FALSE: WebKit and GTK still get the event.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto st = *state_ref(data);
  // The size first: a move handler clamps the window by its size.
  const Size size{double(event->width), double(event->height)};
  const bool resized = !st->last_size || st->last_size->width != size.width || st->last_size->height != size.height;
  if (resized) {
    st->last_size = size;
    // The page reports its new parts once it has laid them out; what shows
    // meanwhile is drawn afresh. A window that shrank below its cut's size
    // shows nothing until the page's frame at the new size: WebKit no longer
    // draws the frame before there, which would leave the old cut black.
    if (st->shaped) {
      if (st->cut_size && (size.width < st->cut_size->width || size.height < st->cut_size->height)) {
        // The view has not been given the new size yet: its frame is read
        // when it paints.
        set_cut(*st, {}, std::nullopt);
      }
      gtk_widget_queue_draw(st->window);
    }
    if (st->events.resized) {
      auto resized = st->events.resized;
      resized(size);
    }
  }
  Point at{double(event->x), double(event->y)};
  if (st->last_position && st->last_position->x == at.x && st->last_position->y == at.y) return FALSE;
  st->last_position = at;
  // Moved in the same step as resized: the window system's answer to the
  // resize (a window manager keeping a window that grew past the screen's
  // edge on it), never a move of the user's.
  if (resized) return FALSE;
  if (st->events.moved) {
    auto moved = st->events.moved;
    moved(at);
  }
  return FALSE;
}

// By the time the window is mapped its window manager has reparented and
// placed it. One that placed it elsewhere than asked (centred, cascaded) is
// asked once more.
gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto st = *state_ref(data);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(st->window), &x, &y);
  if (st->asked) {
    const int ax = to_px(st->asked->x), ay = to_px(st->asked->y);
    if (x != ax || y != ay) gtk_window_move(GTK_WINDOW(st->window), ax, ay);
  }
  if (st->events.placed) {
    auto placed = st->events.placed;
    placed(Point{double(x), double(y)});
  }
  return FALSE;
}

gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
  auto st = *state_ref(data);
  if (st->events.unmapped) {
    auto unmapped = st->events.unmapped;
    unmapped();
  }
  return FALSE;
}

void send_pointer(WindowState& st, PointerEvent::Kind kind, double x, double y) {
  if (!st.events.pointer || st.view == nullptr) return;
  PointerEvent e{kind, x, y, double(gtk_widget_get_allocated_width(GTK_WIDGET(st.view))),
                 double(gtk_widget_get_allocated_height(GTK_WIDGET(st.view)))};
  auto pointer = st.events.pointer;
  pointer(e);
}

// A press on the view keeps the pointer's events on it until the release
// (the server's implicit grab). The pointer leaving meanwhile is not the
// user leaving the panel: told at once, the page would fold the pill's
// controls away before a busy web process has taken the press (the grip's
// drag then never starts). The page hears of it with the release, which
// ends the grab with a crossing of its own.
bool held_on_view(GdkCrossingMode mode, guint state) {
  return mode == GDK_CROSSING_NORMAL && (state & GDK_BUTTON1_MASK) != 0;
}

gboolean on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  // Crossings into or out of a child window are not the pointer leaving, nor
  // is a grab taking the pointer where it stands: a window manager's grab of
  // a press (xfwm4's click to focus) would fold the pill's controls away
  // under the press, which then misses the grip.
  if (event->detail == GDK_NOTIFY_INFERIOR) return FALSE;
  if (event->type == GDK_LEAVE_NOTIFY && event->mode == GDK_CROSSING_GRAB) return FALSE;
  if (event->type == GDK_LEAVE_NOTIFY && held_on_view(event->mode, event->state)) return FALSE;
  send_pointer(**state_ref(data),
               event->type == GDK_ENTER_NOTIFY ? PointerEvent::Kind::Enter : PointerEvent::Kind::Leave, event->x,
               event->y);
  return FALSE;
}

gboolean on_motion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
  const bool outside = event->x < 0 || event->y < 0 || event->x >= gtk_widget_get_allocated_width(view) ||
                       event->y >= gtk_widget_get_allocated_height(view);
  if (outside && held_on_view(GDK_CROSSING_NORMAL, event->state)) return FALSE;
  send_pointer(**state_ref(data), PointerEvent::Kind::Motion, event->x, event->y);
  return FALSE;
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button != 1) return FALSE;
  auto& press = (*state_ref(data))->press;
  if (event->type == GDK_BUTTON_PRESS) {
    press = WindowState::Press{true, event->x_root, event->y_root, event->time};
  } else if (event->type == GDK_BUTTON_RELEASE) {
    press.held = false;
  }
  return FALSE;
}

void connect(gpointer instance, const char* signal, GCallback cb, const std::shared_ptr<WindowState>& st) {
  g_signal_connect_data(
      instance, signal, cb, new std::shared_ptr<WindowState>(st),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<WindowState>*>(p); }, GConnectFlags(0));
}

// Without a compositor the server exposes what a grown shape or size
// uncovers, and GDK would redraw just that: a web view that has not yet
// drawn its new frame there leaves it clear, which shows black until
// something else draws. Such a window is drawn whole instead.
GdkFilterReturn on_expose(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  if (!is_x_expose(xevent)) return GDK_FILTER_CONTINUE;
  auto& st = *static_cast<WindowState*>(data);
  if (st.shaped && !st.gone && st.window != nullptr) {
    if (GdkWindow* w = gtk_widget_get_window(st.window)) gdk_window_invalidate_rect(w, nullptr, TRUE);
  }
  return GDK_FILTER_CONTINUE;
}

// Before and after each frame GTK paints while a report waits for its frame:
// once the frame carries the report's mark, the cut changes and the window is
// painted whole with it (before: in the same frame).
void on_frame_paint(GdkFrameClock*, gpointer data) {
  auto& st = *static_cast<WindowState*>(data);
  if (!cut_to_painted_report(st)) return;
  if (GdkWindow* w = gtk_widget_get_window(st.window)) gdk_window_invalidate_rect(w, nullptr, TRUE);
}

void on_realize(GtkWidget* widget, gpointer data) {
  GdkWindow* w = gtk_widget_get_window(widget);
  if (w == nullptr) return;
  // The state outlives the GDK window and its frame clock (the widget's own
  // handlers hold it).
  WindowState* st = (*state_ref(data)).get();
  gdk_window_add_filter(w, on_expose, st);
  if (GdkFrameClock* clock = gdk_window_get_frame_clock(w)) {
    g_signal_connect(clock, "before-paint", G_CALLBACK(on_frame_paint), st);
    // A frame taken up only by the paint itself is caught after it, and the
    // window painted again at once.
    g_signal_connect(clock, "after-paint", G_CALLBACK(on_frame_paint), st);
  }
  // Cut before it is first mapped: a window shaped before it had an X window
  // would show whole, black where its page has not drawn.
  if (st->shaped) set_window_shape(st->window, &st->cut);
}

}  // namespace

void connect_window_events(const std::shared_ptr<WindowState>& st) {
  connect(st->window, "configure-event", G_CALLBACK(on_configure), st);
  connect(st->window, "realize", G_CALLBACK(on_realize), st);
  connect(st->window, "map-event", G_CALLBACK(on_map), st);
  connect(st->window, "unmap-event", G_CALLBACK(on_unmap), st);
  watch_keyboard_loan(st);
  gtk_widget_add_events(GTK_WIDGET(st->view), GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_POINTER_MOTION_MASK |
                                                  GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  connect(st->view, "enter-notify-event", G_CALLBACK(on_crossing), st);
  connect(st->view, "leave-notify-event", G_CALLBACK(on_crossing), st);
  connect(st->view, "motion-notify-event", G_CALLBACK(on_motion), st);
  connect(st->view, "button-press-event", G_CALLBACK(on_button), st);
  connect(st->view, "button-release-event", G_CALLBACK(on_button), st);
}

base::Result<Point, std::string> GtkWindowHandle::position() {
  return query<Point>([](WindowState& s) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(s.window), &x, &y);
    return Point{double(x), double(y)};
  });
}

base::Result<Size, std::string> GtkWindowHandle::inner_size() {
  return query<Size>([](WindowState& s) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(s.window), &w, &h);
    return Size{double(w), double(h)};
  });
}

base::Result<bool, std::string> GtkWindowHandle::is_visible() {
  return query<bool>([](WindowState& s) { return bool(gtk_widget_get_visible(s.window)); });
}

base::Result<std::optional<WorkArea>, std::string> GtkWindowHandle::work_area() {
  return query<std::optional<WorkArea>>([](WindowState& s) { return window_work_area(s.window); });
}

}  // namespace shell::gtk
