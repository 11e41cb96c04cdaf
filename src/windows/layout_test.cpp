/*
 * Runs the layout functions over tables of work areas, anchors and sizes and compares the results
 * with numbers worked out by hand. Each row is independent, and its name or inputs go into the
 * failure message, so a broken row can be told from the others.
 */
#include "windows/layout.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using windows::layout::PanelAnchor;
using windows::layout::WorkArea;

TEST(PairLayout, PlacesThePanelAtTheBottomRightWithRoomForTheOverlay) {
  struct Case {
    const char* name;
    WorkArea area;
    std::optional<PanelAnchor> anchor;
    double w, h;
    double px, py, ox, oy;
  };
  // The first row by hand: the anchor is 1440 - 32 = 1408 and 900 - 32 = 868, so the panel starts
  // at 1048, 748; the overlay is 40 narrower, hence 20 further right, and 264 higher at 484.
  const Case cases[] = {
      {"no monitor: the fallback area", {0, 0, 1440, 900}, std::nullopt, 360, 120, 1048, 748, 1068, 484},
      {"test screen", {0, 0, 1280, 800}, std::nullopt, 360, 120, 888, 648, 908, 384},
      {"card", {0, 0, 1280, 800}, std::nullopt, 360, 400, 888, 368, 908, 104},
      // room = min(200 - 120, 264) = 80: the top stays 80 below the area's top.
      {"200-high area keeps room 80", {0, 0, 1280, 200}, std::nullopt, 360, 120, 888, 80, 908, -184},
      {"area smaller than the panel: left and top edges", {10, 20, 300, 100}, std::nullopt, 360, 120, 10, 20, 30, -244},
      {"anchor off screen to the bottom right",
       {0, 0, 1280, 800},
       PanelAnchor{5000, 5000},
       360,
       120,
       920,
       680,
       940,
       416},
      {"anchor off screen to the top left", {0, 0, 1280, 800}, PanelAnchor{-100, -100}, 360, 120, 0, 264, 20, 0},
  };
  for (const auto& c : cases) {
    auto p = windows::layout::layout_for_surface(c.area, c.anchor, c.w, c.h);
    EXPECT_DOUBLE_EQ(p.panel.x, c.px) << c.name;
    EXPECT_DOUBLE_EQ(p.panel.y, c.py) << c.name;
    EXPECT_DOUBLE_EQ(p.overlay.x, c.ox) << c.name;
    EXPECT_DOUBLE_EQ(p.overlay.y, c.oy) << c.name;
  }
}

TEST(PairLayout, CardHeightIsClampedToWhatTheWorkAreaLeaves) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double area_height;
    std::optional<double> requested;
    double expected;
  };
  // In the last row the cap is 500 - 120 = 380, below the fixed maximum of 560, so a request for
  // 500 gives 380.
  const Case cases[] = {
      {900, 1000, 560}, {900, 50, 120},  {900, std::nullopt, 320}, {900, inf, 320},
      {900, nan, 320},  {900, 400, 400}, {100, 400, 100},          {500, 500, 380},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(windows::layout::card_height(WorkArea{0, 0, 1440, c.area_height}, c.requested), c.expected)
        << "area " << c.area_height << " requested " << c.requested.value_or(-1);
  }
}

}  // namespace
