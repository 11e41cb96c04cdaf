#pragma once
// Real X input for desktop tests: clicks at screen points through XTest, and
// a plain window that records the presses it gets, standing for the user's
// own window below the program's.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros clash with GoogleTest's names: include this header last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace testing_support {

// A press with the button's number and the screen point it happened at.
struct Press {
  unsigned button = 0;
  int x_root = 0, y_root = 0;
};

// A click (press and release) of `button` at a screen point, as the user's
// pointer would make it: the window under the point, as the X server finds
// it through input shapes and frames, gets it.
inline void xtest_click(Display* d, int x, int y, unsigned button = 1) {
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, button, True, CurrentTime);
  XTestFakeButtonEvent(d, button, False, CurrentTime);
  XSync(d, False);
}

// A plain, managed window on its own connection that records its presses.
class PressLogWindow {
 public:
  PressLogWindow(int x, int y, int width, int height, const std::string& title = "press log")
      : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    XSetWindowAttributes a{};
    a.background_pixel = 0x3366cc;
    a.event_mask = ButtonPressMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, unsigned(width), unsigned(height), 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
    XStoreName(display_, window_, title.c_str());
    XSizeHints hints{};
    hints.flags = USPosition | PPosition;
    hints.x = x;
    hints.y = y;
    XSetWMNormalHints(display_, window_, &hints);
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  ~PressLogWindow() {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  PressLogWindow(const PressLogWindow&) = delete;
  PressLogWindow& operator=(const PressLogWindow&) = delete;

  bool valid() const { return display_ != nullptr; }
  Window id() const { return window_; }

  // Reads what has arrived, waiting up to `bound` for a press (or, with
  // `until_mapped`, for the window to be mapped).
  bool wait_for_press(std::chrono::milliseconds bound) {
    return wait(bound, [this] { return !presses.empty(); });
  }
  // A window manager that has just taken the screen can miss a map request
  // (openbox did, for a moment after it announced itself): it is asked again
  // every second.
  bool wait_until_mapped(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (wait(std::min(left, std::chrono::milliseconds(1000)), [this] { return mapped; })) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      XMapWindow(display_, window_);
      XSync(display_, False);
    }
  }

  std::vector<Press> presses;
  bool mapped = false;

 private:
  template <class F>
  bool wait(std::chrono::milliseconds bound, F done) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == ButtonPress) presses.push_back(Press{e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root});
        if (e.type == MapNotify) mapped = true;
      }
      if (done()) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&p, 1, int(std::min<long long>(left.count(), 50)));
    }
  }

  Display* display_;
  Window window_ = 0;
};

}  // namespace testing_support
