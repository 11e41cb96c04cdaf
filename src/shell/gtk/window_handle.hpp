#pragma once
// One GTK window with its web view: the main-thread state and the
// thread-safe handle the program holds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/content_shape.hpp"
#include "shell/gtk/loop.hpp"
#include "shell/gtk/page_crashes.hpp"
#include "shell/keyboard_loan.hpp"
#include "shell/window.hpp"

namespace shell::gtk {

// Main-thread state of one window.
struct WindowState {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool resizable = true;
  // Created to take the focus like any window; the others take it only on
  // loan (lend_keyboard).
  bool focusable = true;
  KeyboardLoan keyboard;
  // Runs while the window manager may still hand the lent focus over.
  guint loan_timer = 0;
  std::atomic<bool> gone{false};
  std::function<void(const std::string&)> on_closed;
  WindowEvents events;
  // Where the window was last known to be; a configure event elsewhere is a
  // move. Seeded at creation, so mapping the window is no move.
  std::optional<Point> last_position;
  // Likewise the size it was last known to have.
  std::optional<Size> last_size;
  // Where the program last asked the window to be.
  std::optional<Point> asked;
  // Cut to the parts its page reports showing, and the page's last report
  // (none yet: nothing is shown while shaped) with the mark its frame carries.
  bool shaped = false;
  std::optional<std::vector<ShapeRect>> content_rects;
  std::uint32_t content_mark = 0;
  // The cut on the window while shaped: the report whose frame was last seen
  // on screen (nothing before one was).
  std::vector<PixelRect> cut;
  std::optional<std::uint32_t> cut_mark;
  // The window's size when the cut was taken.
  std::optional<Size> cut_size;
  // The page the window was created with, and when it crashed lately.
  std::string page_url;
  PageCrashes crashes;
  // The last primary-button press on the web view, while it is held.
  struct Press {
    bool held = false;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  } press;
  // What the window asks of a window manager, asked again of a new one.
  bool keep_above = false;
  bool all_workspaces = false;
  bool skip_taskbar = false;
};

// Connects the window's move, pointer and button signals (creation only).
void connect_window_events(const std::shared_ptr<WindowState>& st);

std::string gone_message(const std::string& label);

GdkMonitor* primary_monitor(GdkDisplay* display);
std::optional<WorkArea> monitor_work_area(GdkMonitor* monitor);
// The work area of the window's monitor, else the primary monitor's.
std::optional<WorkArea> window_work_area(GtkWidget* window);

void apply_input_shape(GtkWidget* window, bool ignore);
void set_content_shape(WindowState& st, bool on);
void set_content_rects(WindowState& st, std::vector<ShapeRect> rects);
// Forgets the page's report: shaped, the window shows nothing until the next.
void forget_content_rects(WindowState& st);
int to_px(double v);
void apply_size(WindowState& st, Size size);

class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(std::shared_ptr<WindowState> st, std::shared_ptr<Loop> loop)
      : st_(std::move(st)), loop_(std::move(loop)), label_(st_->label) {}

  const std::string& label() const override { return label_; }

  WindowResult show() override;
  WindowResult raise() override;
  WindowResult hide() override;
  WindowResult set_focus() override;
  WindowResult set_size(Size size) override;
  WindowResult set_position(Point p) override;
  WindowResult set_ignore_cursor_events(bool ignore) override;
  WindowResult set_shaped_to_content(bool on) override;
  WindowResult set_content_rects(std::vector<ShapeRect> rects) override;
  WindowResult close() override;
  WindowResult start_dragging() override;
  WindowResult lend_keyboard(bool lent) override;
  void set_events(WindowEvents events) override;

  base::Result<Point, std::string> position() override;
  base::Result<Size, std::string> inner_size() override;
  base::Result<bool, std::string> is_visible() override;
  base::Result<double, std::string> scale_factor() override;
  base::Result<bool, std::string> pointer_button_held() override;
  base::Result<std::optional<WorkArea>, std::string> work_area() override;

 private:
  // On the main thread the request runs at once, so that a query right after
  // it sees its effect; elsewhere it is queued in order.
  template <class F>
  WindowResult request(F fn) {
    if (st_->gone) return base::err(gone_message(label_));
    if (loop_->on_main()) {
      if (st_->window != nullptr) fn(*st_);
      return {};
    }
    auto st = st_;
    if (!loop_->post([st, fn] {
          if (!st->gone && st->window != nullptr) fn(*st);
        })) {
      return base::err(std::string(kLoopClosed));
    }
    return {};
  }

  template <class T, class F>
  base::Result<T, std::string> query(F fn);

  std::shared_ptr<WindowState> st_;
  std::shared_ptr<Loop> loop_;
  std::string label_;
};

}  // namespace shell::gtk
