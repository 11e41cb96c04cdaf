#pragma once
// The share card's PNG: checked and decoded under fixed limits, and encoded
// again for the saved file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace share {

inline constexpr std::uint32_t kImageWidth = 1200;
inline constexpr std::uint32_t kImageHeight = 675;
inline constexpr std::size_t kMaxPngBytes = 2'097'152;
inline constexpr std::size_t kDecoderBudgetBytes = 16 * 1024 * 1024;

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, rows top to bottom
};

// The decoded 1200x675 8-bit RGBA image, or "share_png_too_large" / "share_invalid_png".
base::Result<RgbaImage, std::string> validate_png(std::span<const std::uint8_t> bytes);

// PNG bytes (8-bit RGBA) or "share_save_failed".
base::Result<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image);

}  // namespace share
