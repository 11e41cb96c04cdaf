#include "shell/gtk/window_handle.hpp"

#include <future>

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

int to_px(double v) { return static_cast<int>(v < 0 ? v - 0.5 : v + 0.5); }

void apply_size(WindowState& st, Size size) {
  if (!st.resizable) gtk_widget_set_size_request(GTK_WIDGET(st.view), to_px(size.width), to_px(size.height));
  gtk_window_resize(GTK_WINDOW(st.window), to_px(size.width), to_px(size.height));
}

template <class T, class F>
Result<T, std::string> GtkWindowHandle::query(F fn) {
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

WindowResult GtkWindowHandle::show() {
  return request([](WindowState& s) {
    if (gtk_window_get_accept_focus(GTK_WINDOW(s.window))) {
      gtk_window_present(GTK_WINDOW(s.window));
    } else {
      gtk_widget_show(s.window);
    }
  });
}

WindowResult GtkWindowHandle::hide() {
  return request([](WindowState& s) { gtk_widget_hide(s.window); });
}

WindowResult GtkWindowHandle::set_focus() {
  return request([](WindowState& s) {
    gtk_window_present(GTK_WINDOW(s.window));
    gtk_widget_grab_focus(GTK_WIDGET(s.view));
  });
}

WindowResult GtkWindowHandle::set_size(Size size) {
  return request([size](WindowState& s) { apply_size(s, size); });
}

WindowResult GtkWindowHandle::set_position(Point p) {
  return request([p](WindowState& s) { gtk_window_move(GTK_WINDOW(s.window), to_px(p.x), to_px(p.y)); });
}

WindowResult GtkWindowHandle::set_ignore_cursor_events(bool ignore) {
  return request([ignore](WindowState& s) { apply_input_shape(s.window, ignore); });
}

WindowResult GtkWindowHandle::close() {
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

Result<Point, std::string> GtkWindowHandle::position() {
  return query<Point>([](WindowState& s) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(s.window), &x, &y);
    return Point{double(x), double(y)};
  });
}

Result<Size, std::string> GtkWindowHandle::inner_size() {
  return query<Size>([](WindowState& s) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(s.window), &w, &h);
    return Size{double(w), double(h)};
  });
}

Result<bool, std::string> GtkWindowHandle::is_visible() {
  return query<bool>([](WindowState& s) { return bool(gtk_widget_get_visible(s.window)); });
}

Result<std::optional<WorkArea>, std::string> GtkWindowHandle::work_area() {
  return query<std::optional<WorkArea>>([](WindowState& s) { return window_work_area(s.window); });
}

}  // namespace shell::gtk
