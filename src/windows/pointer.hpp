#pragma once
// Pointer tracking over the capsule's web view: whether the page was told the
// pointer is over it, and the throttle for move events.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "shell/app.hpp"
#include "shell/window.hpp"

namespace windows::pointer {

// The payload of "pelorine-pointer-move": window coordinates with y growing
// upward from the bottom edge.
struct PointerPosition {
  double x = 0, y = 0;
};
base::Json to_json(const PointerPosition& p);

class PointerTrackingState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit PointerTrackingState(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Whether a move to (x, y) is sent: the first one, one more than 32 ms after
  // the last sent, or one 3 points or more away from it.
  bool should_emit_move(double x, double y);
  // Before every surface change: the next move is sent at once.
  void forget_last_move();

  std::atomic<bool> pointer_over{false};
  std::atomic<bool> observed_logged{false};

 private:
  struct LastMove {
    std::uint64_t ms;
    double x, y;
  };
  Clock clock_;
  std::chrono::steady_clock::time_point created_;
  std::mutex mutex_;
  std::optional<LastMove> last_move_;
};

inline constexpr const char* kPointerOverEvent = "pelorine-pointer-over";
inline constexpr const char* kPointerMoveEvent = "pelorine-pointer-move";

// Turns the capsule view's pointer events into page events (main thread).
void handle_pointer(shell::App& app, PointerTrackingState& state, const shell::PointerEvent& e);

// Sets the over flag to false and tells the page, whatever the flag was.
void reset_for_surface_change(shell::App& app, PointerTrackingState& state);

}  // namespace windows::pointer
