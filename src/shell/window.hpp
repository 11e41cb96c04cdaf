#pragma once
// Web-view windows as the program sees them: created by label from options,
// then reached through thread-safe handles that forward every request to the
// main loop. Coordinates are logical pixels, origin top-left of the screen.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace shell {

// Why a window's page went with its web process.
enum class PageLoss { Crashed, Memory };

struct WorkArea {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Point {
  double x = 0, y = 0;
};

struct Size {
  double width = 0, height = 0;
};

// A part of the window its page shows: logical pixels from the window's
// top-left, and the radius of its rounded corners.
struct ShapeRect {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
};

// The pointer over a window's web view, in the view's logical pixels (origin
// top-left), with the view's size at that moment.
struct PointerEvent {
  enum class Kind { Enter, Leave, Motion } kind = Kind::Motion;
  double x = 0, y = 0;
  double view_width = 0, view_height = 0;
};

// Window events the program listens to; each runs on the main thread.
struct WindowEvents {
  // The window's position changed as the window system reports it (not sent
  // for its first placement). Reports come for the program's own requests
  // too, and between a show and `placed` they can be passing states of the
  // window manager's work (reparenting, placement).
  std::function<void(Point position)> moved;
  // The window's size changed as the window system reports it (not sent for
  // its first size); a requested size can land well after the request.
  std::function<void(Size size)> resized;
  std::function<void(const PointerEvent&)> pointer;
  // The window was mapped and the window manager has placed it, where it
  // lies then. A window placed elsewhere than the program last asked has
  // been asked once more.
  std::function<void(Point position)> placed;
  // The window was unmapped.
  std::function<void()> unmapped;
  // A keyboard loan (lend_keyboard) found no way to the focus: the keys
  // still go to the window that had it.
  std::function<void()> keyboard_refused;
};

struct WindowOptions {
  std::string label;
  std::string page = "/index.html";  // path on the embedded-asset scheme
  std::string title;
  double width = 800, height = 600;
  std::optional<Point> position;  // none: centred in the primary work area
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool all_workspaces = false;
  bool focusable = true;
  bool focused = false;      // take focus when first shown
  bool transparent = false;  // RGBA visual, clear web-view background
  // Colour (0xRRGGBB) the window shows until its page paints, and wherever
  // the page paints nothing; none: the platform's (white). Not for
  // transparent windows.
  std::optional<std::uint32_t> background_rgb;
  bool ignore_cursor_events = false;
  bool visible = true;
  // Called once on the main thread when the window is gone (closed by the
  // user, by the page or by the program).
  std::function<void(const std::string& label)> on_closed;
};

using WindowResult = base::Result<void, std::string>;

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  // Requests: queued to the main loop; they fail only when the window or the
  // loop is gone.
  // Shows the window; one that does not take focus is shown and raised
  // without activating it.
  virtual WindowResult show() = 0;
  virtual WindowResult raise() = 0;
  virtual WindowResult hide() = 0;
  virtual WindowResult set_focus() = 0;
  virtual WindowResult set_size(Size size) = 0;
  virtual WindowResult set_position(Point position) = 0;
  virtual WindowResult set_ignore_cursor_events(bool ignore) = 0;
  // While on, the window shows and takes the pointer only inside the parts
  // its page last reported (set_content_rects), and is repainted whole after
  // every new shape or size: on a screen without a compositor the clear parts
  // of a transparent window show black. Nothing is shown before a report.
  virtual WindowResult set_shaped_to_content(bool on) = 0;
  // The parts the page shows now; they cut the window while it is shaped.
  virtual WindowResult set_content_rects(std::vector<ShapeRect> rects) = 0;
  virtual WindowResult close() = 0;
  // Starts a window-manager move with the primary button still held on the
  // web view; an error when no such press is held.
  virtual WindowResult start_dragging() = 0;
  // For a window created unfocusable: takes the keyboard focus while the
  // user types into the page (true), then gives it back to the window that
  // had it (false), unless the user has moved it elsewhere meanwhile. A
  // window manager that does not hand the focus over in time is passed by;
  // when even that fails, `keyboard_refused` is reported.
  virtual WindowResult lend_keyboard(bool lent) = 0;
  // Main thread only: replaces the window's event handlers.
  virtual void set_events(WindowEvents events) = 0;

  // Queries: answered by the main loop (directly when called on it).
  virtual base::Result<Point, std::string> position() = 0;
  virtual base::Result<Size, std::string> inner_size() = 0;
  virtual base::Result<bool, std::string> is_visible() = 0;
  // Device pixels per logical pixel. Positions and sizes here are already
  // logical, so callers never divide by it.
  virtual base::Result<double, std::string> scale_factor() = 0;
  // Whether the pointer's primary button is down anywhere on the screen (a
  // window manager's move of the window lasts while it is).
  virtual base::Result<bool, std::string> pointer_button_held() = 0;
  // The work area of the monitor the window is on (the primary monitor's
  // when it is on none); none when no monitor is known.
  virtual base::Result<std::optional<WorkArea>, std::string> work_area() = 0;
};

}  // namespace shell
