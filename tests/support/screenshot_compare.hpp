#pragma once
// Window screenshots as RGB pictures: PNG files, a per-pixel comparison with
// a fixed channel tolerance and a fixed largest share of differing pixels,
// and a contact sheet that puts several pictures on one.
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

namespace testing_support {

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel

  bool empty() const { return width <= 0 || height <= 0; }
  const std::uint8_t* at(int x, int y) const {
    return &rgb[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3];
  }
  std::uint8_t* at(int x, int y) { return &rgb[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3]; }
};

inline bool write_png(const std::filesystem::path& path, const Picture& p) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(p.width);
  image.height = png_uint_32(p.height);
  image.format = PNG_FORMAT_RGB;
  const bool ok = png_image_write_to_file(&image, path.c_str(), 0, p.rgb.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

inline std::optional<Picture> read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Picture p;
  p.width = int(image.width);
  p.height = int(image.height);
  p.rgb.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  return p;
}

// How far a screenshot may stray from its baseline: a pixel differs when any
// channel is off by more than kChannelTolerance (font smoothing and the
// compositor's rounding stay below it), and a screenshot matches while at
// most kMaxDifferingShare of its pixels differ (a clock's digits moving on
// stay below it; a wrapped line, a missing sheet or a cut card do not).
inline constexpr int kChannelTolerance = 40;
inline constexpr double kMaxDifferingShare = 0.01;

struct Difference {
  bool same_size = false;
  std::size_t differing = 0;
  double share = 1.0;  // of the pixels; 1 when the sizes differ

  bool matches() const { return same_size && share <= kMaxDifferingShare; }
};

inline Difference compare(const Picture& got, const Picture& want) {
  Difference d;
  d.same_size = got.width == want.width && got.height == want.height && !got.empty();
  if (!d.same_size) return d;
  for (std::size_t i = 0; i < got.rgb.size(); i += 3) {
    for (std::size_t c = 0; c < 3; ++c) {
      if (std::abs(int(got.rgb[i + c]) - int(want.rgb[i + c])) > kChannelTolerance) {
        ++d.differing;
        break;
      }
    }
  }
  d.share = double(d.differing) / (double(got.width) * double(got.height));
  return d;
}

// The pictures in rows of `columns`, top-aligned in cells as large as the
// largest, with a gap between them, on a mid grey.
inline Picture contact_sheet(const std::vector<Picture>& pictures, int columns, int gap = 16) {
  int cell_w = 0, cell_h = 0;
  for (const auto& p : pictures) {
    cell_w = std::max(cell_w, p.width);
    cell_h = std::max(cell_h, p.height);
  }
  const int n = int(pictures.size());
  const int cols = std::max(1, std::min(columns, n));
  const int rows = (n + cols - 1) / cols;
  Picture sheet;
  sheet.width = gap + cols * (cell_w + gap);
  sheet.height = gap + rows * (cell_h + gap);
  sheet.rgb.assign(std::size_t(sheet.width) * std::size_t(sheet.height) * 3, 0x80);
  for (int i = 0; i < n; ++i) {
    const int ox = gap + (i % cols) * (cell_w + gap), oy = gap + (i / cols) * (cell_h + gap);
    const Picture& p = pictures[std::size_t(i)];
    for (int y = 0; y < p.height; ++y) {
      std::copy_n(p.at(0, y), std::size_t(p.width) * 3, sheet.at(ox, oy + y));
    }
  }
  return sheet;
}

}  // namespace testing_support
