// The compiled-in default window icon is icons/32x32.png, pixel for pixel.
#include <png.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

// Has libpng decode the icon file to RGBA and compares the bytes with the array linked into the
// program.
std::span<const std::uint8_t, 4096> pelorine_default_window_icon();

namespace {

TEST(DefaultWindowIcon, EqualsTheDecodedPng) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, PELORINE_WINDOW_ICON_PNG));
  ASSERT_EQ(image.width, 32u);
  ASSERT_EQ(image.height, 32u);
  // Must come after the header read, which sets the file's own format, and before PNG_IMAGE_SIZE,
  // which depends on it: 32 * 32 * 4 = 4096 bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr));
  auto built = pelorine_default_window_icon();
  EXPECT_EQ(std::vector<std::uint8_t>(built.begin(), built.end()), decoded);
}

}  // namespace
