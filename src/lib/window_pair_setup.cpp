/*
 * Places the capsule at the bottom right of the work area with the overlay centred directly above
 * it. Both windows are created before either is shown, and the first error is returned.
 */
#include <algorithm>

#include "config/app_context.hpp"
#include "lib/app.hpp"

namespace lib {

std::optional<std::string> open_window_pair(shell::App& app) {
  if (!app.has_windows()) return std::nullopt;
  auto area = app.primary_work_area();
  if (!area.ok()) return area.error();
  shell::WorkArea wa = area.value().value_or(shell::WorkArea{0, 0, 1440, 900});

  // Bottom right of the work area, 32 in from its edges, keeping room for the
  // overlay above the panel and never leaving the work area.
  const double w = config::kPanelWidth, h = config::kPanelHeight;
  const double left = wa.x, top = wa.y, right = wa.x + wa.width, bottom = wa.y + wa.height;
  // The overlay's height, or whatever the panel leaves free in a low work area.
  const double room = std::min(std::max(wa.height - h, 0.0), config::kOverlayHeight);
  // If w were 300 in a 1440 wide area, this gives min(1108, 1140) = 1108. An area narrower than
  // the panel gives its left edge.
  const double px = std::min(std::max(right - 32 - w, left), std::max(right - w, left));
  const double py = std::min(std::max(bottom - 32 - h, top + room), std::max(bottom - h, top));

  auto capsule_options = config::window_definition("capsule").value();
  capsule_options.position = shell::Point{px, py};
  auto overlay_options = config::window_definition("overlay").value();
  overlay_options.position = shell::Point{px + (w - config::kOverlayWidth) / 2, py - config::kOverlayHeight};

  auto capsule = app.create_window(capsule_options);
  if (!capsule.ok()) return capsule.error();
  auto overlay = app.create_window(overlay_options);
  if (!overlay.ok()) return overlay.error();
  if (auto r = capsule.value()->show(); !r.ok()) return r.error();
  // Hides the capsule again so that it doesn't stay visible alone.
  if (auto r = overlay.value()->show(); !r.ok()) {
    (void)capsule.value()->hide();
    return r.error();
  }
  return std::nullopt;
}

}  // namespace lib
