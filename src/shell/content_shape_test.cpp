#include "shell/content_shape.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using shell::content_pixels;
using shell::PixelRect;
using shell::shape_mark;
using shell::ShapeRect;

bool holds(const std::vector<PixelRect>& pixels, int x, int y) {
  for (const auto& p : pixels) {
    if (x >= p.x && y >= p.y && x < p.x + p.width && y < p.y + p.height) return true;
  }
  return false;
}

// Whether the whole pixel square lies inside the rounded rectangle (exact
// geometry, the shape being convex: its four corners do).
bool wholly_inside(const ShapeRect& r, int px, int py) {
  auto inside = [&](double x, double y) {
    if (x < r.x || y < r.y || x > r.x + r.width || y > r.y + r.height) return false;
    const double cx = std::clamp(x, r.x + r.radius, r.x + r.width - r.radius);
    const double cy = std::clamp(y, r.y + r.radius, r.y + r.height - r.radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r.radius * r.radius + 1e-9;
  };
  return inside(px, py) && inside(px + 1, py) && inside(px, py + 1) && inside(px + 1, py + 1);
}

// Every pixel of the window is kept exactly when it lies wholly inside the
// page's part: the rounded corners lose their anti-aliased pixels, the
// fractional edges of a layout round inwards, and nothing outside is kept.
TEST(ContentShape, KeepsExactlyThePixelsWhollyInsideARoundedPart) {
  const std::vector<ShapeRect> cases = {
      {8, 8, 344, 104, 24},            // a card with rounded corners
      {261.4, 50.6, 92.3, 36.2, 999},  // a pill: the radius is half its height
      {10, 10, 50, 30, 0},             // square corners
      {0.5, 0.5, 3, 3, 1.5},           // smaller than a pixel's worth of corner
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(std::to_string(r.x) + "," + std::to_string(r.y) + " r" + std::to_string(r.radius));
    ShapeRect exact = r;
    exact.radius = std::min({r.radius, r.width / 2, r.height / 2});
    const auto pixels = content_pixels({r}, 1);
    int kept = 0;
    for (int y = 0; y < 130; ++y) {
      for (int x = 0; x < 370; ++x) {
        const bool want = wholly_inside(exact, x, y);
        ASSERT_EQ(holds(pixels, x, y), want) << "pixel " << x << "," << y;
        kept += want;
      }
    }
    EXPECT_GT(kept, 0);
  }
}

// Parts come together as one shape; a scale of two keeps device pixels; a
// part that is empty or not finite keeps nothing.
TEST(ContentShape, JoinsPartsScalesAndSkipsEmptyOnes) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto pixels = content_pixels(
      {{0, 0, 10, 10, 0}, {20, 0, 10, 10, 0}, {0, 0, 0, 10, 0}, {std::nan(""), 0, 10, 10, 0}, {0, 0, inf, 10, 0}}, 2);
  EXPECT_TRUE(holds(pixels, 0, 0));
  EXPECT_TRUE(holds(pixels, 19, 19));
  EXPECT_FALSE(holds(pixels, 20, 5));
  EXPECT_TRUE(holds(pixels, 40, 19));
  EXPECT_TRUE(holds(pixels, 59, 0));
  EXPECT_FALSE(holds(pixels, 60, 0));
  EXPECT_TRUE(content_pixels({{0, 0, 10, 10, 0}}, 0).empty());
  // One rectangle per run of equal rows: a square part is one.
  EXPECT_EQ(content_pixels({{0, 0, 10, 10, 0}}, 1), (std::vector<PixelRect>{{0, 0, 10, 10}}));
}

// The page marks the frame of each report with a colour it derives from the
// parts; the shell must derive the same (the page's tests hold these values).
TEST(ContentShape, MarksAReportAsThePageDoes) {
  const struct {
    std::vector<ShapeRect> rects;
    std::uint32_t mark;
  } cases[] = {
      {{}, 0x1c9d44},
      {{{0, 0, 360, 120, 20}}, 0xf50209},
      {{{8.4, 9.5, 343.6, 104, 24}, {300, 26, 40, 18, 6}}, 0xed0e9a},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_mark(c.rects), c.mark) << c.rects.size() << " parts";
  EXPECT_NE(shape_mark({{0, 0, 360, 120, 20}}), shape_mark({{0, 0, 360, 224, 20}}));
}

}  // namespace
