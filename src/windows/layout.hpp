#pragma once
// Where the capsule panel and the overlay go inside a work area, in logical
// points (origin top-left, y down).
#include <cmath>
#include <optional>

#include "shell/window.hpp"

namespace windows::layout {

using WorkArea = shell::WorkArea;

// The panel's bottom-right corner where the user last put it.
struct PanelAnchor {
  double x = 0, y = 0;
};

inline constexpr double kPanelWidth = 360;
inline constexpr double kPillHeight = 120;
inline constexpr double kDefaultCardHeight = 320;
inline constexpr double kMaxCardHeight = 560;
inline constexpr double kAnchorInset = 32;
inline constexpr double kOverlayWidth = 320;
inline constexpr double kOverlayHeight = 264;
inline constexpr double kTolerance = 0.5;
inline constexpr WorkArea kFallbackWorkArea{0, 0, 1440, 900};

// Two sizes the same within the tolerance, in width and height.
inline bool same_size(shell::Size a, shell::Size b) {
  return std::abs(a.width - b.width) <= kTolerance && std::abs(a.height - b.height) <= kTolerance;
}

struct Placement {
  shell::Point panel;
  shell::Point overlay;
};

// The overlay's place for a panel at `panel` of width `w`: centred above it.
shell::Point overlay_for(shell::Point panel, double w);

// Clamps a wanted panel top-left into the work area: never past the right or
// bottom edge (applied last), and with room for the overlay above.
shell::Point clamp_panel(const WorkArea& area, shell::Point wanted, double w, double h);

// Places a w x h panel by the anchor (the work area's bottom right inset by
// 32 when none) and the overlay above it. The anchor stays as it is: a panel
// clamped for a tall card goes back to the user's place with a smaller one.
Placement layout_for_surface(const WorkArea& area, const std::optional<PanelAnchor>& anchor, double w, double h);

// The card's height for a requested one (absent or not finite: 320),
// clamped to what the work area leaves.
double card_height(const WorkArea& area, std::optional<double> requested);

}  // namespace windows::layout
