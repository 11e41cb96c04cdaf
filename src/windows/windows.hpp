#pragma once
// The desktop surface's entry points: creating the window pair, pointer
// tracking and the tray at start-up, and the pair's two page commands.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "shell/app.hpp"
#include "windows/layout.hpp"
#include "windows/pair.hpp"
#include "windows/pointer.hpp"
#include "windows/tray.hpp"

namespace windows {

using WindowPair = pair::WindowPair;
using PointerTrackingState = pointer::PointerTrackingState;

inline constexpr std::chrono::milliseconds kOverlayRestoreDelay{200};
inline constexpr std::chrono::milliseconds kSizeCheckDelay{50};
// After the user's last move the panel is checked every 200 ms while the
// pointer button is held (at most this many times), then asked back inside
// the work area at most this many times.
inline constexpr int kReleaseWaits = 300;
inline constexpr int kClampAsks = 5;

// Told to the capsule's page when a text field's press found no way to the
// keyboard focus (no payload).
inline constexpr const char* kKeyboardRefusedEvent = "pelorine-keyboard-refused";

// Asks the capsule's page to measure its parts again.
inline constexpr const char* kSurfaceRemeasureEvent = "pelorine-surface-remeasure";

// Creates the panel, the overlay, the pointer tracking state, the pair (shown)
// and the tray, in that order; the first error ends it. Main thread, once.
base::Result<void, std::string> initialize(shell::App& app, tray::UpdateItem update_item);

// The command `set_widget_surface`: the panel shows the pill or a card of the
// given height. Errors are the window system's text.
base::Result<void, std::string> set_widget_surface(shell::App& app, WindowPair& pair, PointerTrackingState& pointer,
                                                   logging::SurfaceKind surface, std::optional<double> height);

// The command `set_widget_shape`: the parts the panel's page shows now (in
// the window's logical pixels). Without a compositor they cut the panel, for
// drawing and for the pointer, before its next paint. Answers whether they
// do, which tells the page to paint no clear pixel inside them.
bool set_widget_shape(WindowPair& pair, std::vector<shell::ShapeRect> rects);

// The command `begin_window_drag`: hides the overlay and starts moving the
// panel with the held button; the overlay returns 200 ms after the last move.
base::Result<void, std::string> begin_window_drag(shell::App& app, WindowPair& pair);

// The command `set_text_input_focus`: a text field of the calling window's
// page took the user's press (true) or was left (false). The window borrows
// the keyboard focus in between; the windows never take it otherwise.
base::Result<void, std::string> set_text_input_focus(shell::App& app, const std::string& label, bool focused);

// The overlay's return for a drag generation, 200 ms from now.
void schedule_overlay_restore(shell::App& app, std::uint64_t generation);

// The check after the user's moves of the panel (the `user_moves` count it
// was started for): a window manager may ignore the program's moves while it
// moves the panel itself, so once it has let go (the button is up) a panel
// lying outside the work area is asked back, again while it stays out.
void schedule_release_check(shell::App& app, std::uint64_t moves, int asks = kClampAsks, int waits = kReleaseWaits);

// A move of the panel reported by the window system (main thread).
void handle_panel_moved(shell::App& app, WindowPair& pair, shell::Point position);
// The panel's real size changed (see WindowPair::follow_panel_resize); a
// failed size check is run again.
void handle_panel_resized(shell::App& app, WindowPair& pair, shell::Size size);

namespace pair {
enum class SizeCheck { Match, Mismatch, Failed };
// Compares the capsule's inner size with the wanted one (within 0.5).
SizeCheck observed_size_check(shell::Window& capsule, shell::Size wanted);
// Re-checks the size 50 ms after a surface change (once more after a
// re-application), as long as no newer change has begun. A check that gives
// up is handed to the pair (WindowPair::size_check_failed); so is one on a
// panel the window system has not mapped yet, without giving up on it.
void verify_size_after_delay(shell::App& app, std::shared_ptr<shell::Window> capsule, logging::SurfaceKind surface,
                             std::shared_ptr<std::atomic<std::uint64_t>> generations, std::uint64_t generation,
                             shell::Size size);
// Runs the pair's failed size check again, if one is left: the panel's size
// changed, it was mapped or a compositor came.
void recheck_failed_size(shell::App& app, WindowPair& pair);
}  // namespace pair

}  // namespace windows
