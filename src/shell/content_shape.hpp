#pragma once
// The device pixels of a window cut to the parts its page reports showing.
#include <cstdint>
#include <vector>

#include "shell/window.hpp"

namespace shell {

struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// The pixels wholly inside one of the rounded rectangles, given in logical
// pixels and scaled by `scale` (device pixels per logical one). A pixel the
// page covers only in part, an anti-aliased edge or corner, is left out: on a
// screen without a compositor it would show darkened, or black where the page
// leaves it clear. Rectangles that are empty or not finite add nothing.
// Rows of equal extent come merged; the rectangles may overlap.
std::vector<PixelRect> content_pixels(const std::vector<ShapeRect>& rects, double scale);

// The colour (0xRRGGBB) the page paints at its viewport's bottom-right corner
// in the frame laid out with these parts, the complement on the pixel to its
// left: FNV-1a over the numbers rounded to whole pixels, folded to 24 bits,
// never black or white. The page derives it the same way.
std::uint32_t shape_mark(const std::vector<ShapeRect>& rects);

}  // namespace shell
