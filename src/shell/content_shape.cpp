#include "shell/content_shape.hpp"

#include <algorithm>
#include <cmath>

namespace shell {

namespace {

// Float noise in a page's fractional layout never costs a whole pixel.
constexpr double kSlack = 1e-6;

void add_rect(const ShapeRect& r, double scale, std::vector<PixelRect>& out) {
  const double left = r.x * scale, top = r.y * scale;
  const double right = (r.x + r.width) * scale, bottom = (r.y + r.height) * scale;
  if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) || !std::isfinite(bottom)) return;
  if (!(right > left) || !(bottom > top)) return;
  const double radius =
      std::clamp(std::isfinite(r.radius) ? r.radius * scale : 0.0, 0.0, std::min(right - left, bottom - top) / 2);
  const int x0 = int(std::ceil(left - kSlack)), x1 = int(std::floor(right + kSlack));
  const int y0 = int(std::ceil(top - kSlack)), y1 = int(std::floor(bottom + kSlack));
  // Centres of the corner arcs.
  const double cx_left = left + radius, cx_right = right - radius;
  const double cy_top = top + radius, cy_bottom = bottom - radius;
  std::size_t band = out.size();  // the last rectangle this one added, if any
  for (int y = y0; y < y1; ++y) {
    // The shape is convex: a pixel lies inside when its corners do. Per row
    // the corner furthest from an arc's centre decides.
    double dy = 0;
    if (y < cy_top) {
      dy = cy_top - y;
    } else if (y + 1 > cy_bottom) {
      dy = y + 1 - cy_bottom;
    }
    if (dy > radius + kSlack) continue;
    const double half = std::sqrt(std::max(radius * radius - dy * dy, 0.0));
    const int from = dy > 0 ? std::max(x0, int(std::ceil(cx_left - half - kSlack))) : x0;
    const int to = dy > 0 ? std::min(x1, int(std::floor(cx_right + half + kSlack))) : x1;
    if (to <= from) continue;
    if (band < out.size() && out[band].x == from && out[band].width == to - from &&
        out[band].y + out[band].height == y) {
      ++out[band].height;
    } else {
      band = out.size();
      out.push_back(PixelRect{from, y, to - from, 1});
    }
  }
}

}  // namespace

std::vector<PixelRect> content_pixels(const std::vector<ShapeRect>& rects, double scale) {
  std::vector<PixelRect> out;
  if (!(scale > 0) || !std::isfinite(scale)) return out;
  for (const auto& r : rects) add_rect(r, scale, out);
  return out;
}

std::uint32_t shape_mark(const std::vector<ShapeRect>& rects) {
  std::uint32_t hash = 0x811c9dc5u;
  for (const auto& r : rects) {
    for (double v : {r.x, r.y, r.width, r.height, r.radius}) {
      // As the page rounds (halves up), wrapped to 32 bits.
      const double rounded = std::isfinite(v) ? std::floor(v + 0.5) : 0.0;
      const auto n = static_cast<std::uint32_t>(static_cast<std::int64_t>(std::fmod(rounded, 4294967296.0)));
      for (int i = 0; i < 4; ++i) {
        hash ^= (n >> (8 * i)) & 0xffu;
        hash *= 0x01000193u;
      }
    }
  }
  const std::uint32_t mark = (hash ^ (hash >> 24)) & 0xffffffu;
  return mark == 0 || mark == 0xffffffu ? 1 : mark;
}

}  // namespace shell
