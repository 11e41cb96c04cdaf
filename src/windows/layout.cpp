/*
 * Stateless arithmetic: an anchor's bottom-right corner becomes a panel top-left, is clamped, and
 * the overlay hangs off the clamped point, so both stay together.
 */
#include "windows/layout.hpp"

#include <algorithm>
#include <cmath>

namespace windows::layout {

shell::Point overlay_for(shell::Point panel, double w) {
  return {panel.x + (w - kOverlayWidth) / 2, panel.y - kOverlayHeight};
}

shell::Point clamp_panel(const WorkArea& area, shell::Point wanted, double w, double h) {
  const double left = area.x, top = area.y, right = area.x + area.width, bottom = area.y + area.height;
  const double room = std::min(std::max(area.height - h, 0.0), kOverlayHeight);
  // The inner max lets left and top win for an oversized panel: left 10, right 310, w 360 gives
  // max(-50, 10) = 10.
  return {std::min(std::max(wanted.x, left), std::max(right - w, left)),
          std::min(std::max(wanted.y, top + room), std::max(bottom - h, top))};
}

Placement layout_for_surface(const WorkArea& area, const std::optional<PanelAnchor>& anchor, double w, double h) {
  const PanelAnchor a =
      anchor.value_or(PanelAnchor{area.x + area.width - kAnchorInset, area.y + area.height - kAnchorInset});
  const shell::Point panel = clamp_panel(area, {a.x - w, a.y - h}, w, h);
  return {panel, overlay_for(panel, w)};
}

double card_height(const WorkArea& area, std::optional<double> requested) {
  const double height = requested && std::isfinite(*requested) ? *requested : kDefaultCardHeight;
  const double avail = std::max(area.height, 0.0);
  // Low shrinks with the area so that std::clamp never gets low above high: with 100 available
  // both are 100.
  const double low = std::min(avail, kPillHeight);
  const double high = std::min(std::max(avail - kPillHeight, low), kMaxCardHeight);
  return std::clamp(height, low, high);
}

}  // namespace windows::layout
