/*
 * Turns pointer events over the capsule view into two page events: an over flag, sent when it
 * flips or the surface changes, and a throttled position. handle_pointer keeps the flag in the
 * shared PointerTrackingState and, for motion inside the view, asks should_emit_move before
 * sending. A surface change clears both flag and throttle.
 */
#include "windows/pointer.hpp"

#include <limits>

#include "logging/log.hpp"

namespace windows::pointer {

base::Json to_json(const PointerPosition& p) {
  base::Json j = base::Json::object();
  j["x"] = p.x;
  j["y"] = p.y;
  return j;
}

PointerTrackingState::PointerTrackingState(Clock clock) : clock_(std::move(clock)), created_(clock_()) {}

bool PointerTrackingState::should_emit_move(double x, double y) {
  const auto elapsed = clock_() - created_;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // A clock reading at or before the start counts as 0, so the unsigned conversion cannot wrap.
  const std::uint64_t now = ns <= 0 ? 0 : std::uint64_t(ns) / 1'000'000;
  std::lock_guard lock(mutex_);
  bool emit = !last_move_;
  if (!emit) {
    const std::uint64_t since = now > last_move_->ms ? now - last_move_->ms : 0;
    const double dx = x - last_move_->x, dy = y - last_move_->y;
    // Squares spare the root: a step of (2, 2) gives 8 and is held back, (3, 0) gives 9 and is
    // sent.
    emit = since > 32 || dx * dx + dy * dy >= 9;
  }
  // A held-back move leaves the reference alone, so slow drift adds up until it reaches the limit.
  if (emit) last_move_ = LastMove{now, x, y};
  return emit;
}

void PointerTrackingState::forget_last_move() {
  std::lock_guard lock(mutex_);
  last_move_.reset();
}

namespace {

void send_over(shell::App& app, bool over) { app.emit_to("capsule", kPointerOverEvent, base::Json(over)); }

}  // namespace

void handle_pointer(shell::App& app, PointerTrackingState& state, const shell::PointerEvent& e) {
  using Kind = shell::PointerEvent::Kind;
  switch (e.kind) {
    case Kind::Enter:
      if (!state.observed_logged.exchange(true)) logging::write(logging::LogEvent::pointer_tracking_observed());
      if (!state.pointer_over.exchange(true)) send_over(app, true);
      return;
    case Kind::Leave:
      if (state.pointer_over.exchange(false)) send_over(app, false);
      return;
    case Kind::Motion: {
      const bool inside = e.x >= 0 && e.y >= 0 && e.x < e.view_width && e.y < e.view_height;
      // The page takes y growing upward from the view's bottom edge.
      const double x = e.x, y = e.view_height - e.y;
      // exchange returns the old flag, so a motion also corrects it when no Enter or Leave came.
      if (state.pointer_over.exchange(inside) != inside) send_over(app, inside);
      if (inside && state.should_emit_move(x, y)) {
        app.emit_to("capsule", kPointerMoveEvent, to_json(PointerPosition{x, y}));
      }
      return;
    }
  }
}

void reset_for_surface_change(shell::App& app, PointerTrackingState& state) {
  state.pointer_over.store(false);
  send_over(app, false);
  state.forget_last_move();
}

}  // namespace windows::pointer
