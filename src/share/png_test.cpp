/*
 * Builds PNG files in memory and runs them through share::validate_png and share::encode_png,
 * checking pixels, error strings and peak memory. make_png writes well-formed images with libpng;
 * the refusal tests alter or cut its bytes, and the bomb test keeps its first 33 bytes and adds
 * chunks made with chunk(). Encoding is checked by a round trip through the decoder. The tests
 * share no variables, but the peak memory figure belongs to the whole process.
 */
#include "share/png.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstring>
#include <vector>

namespace {

// Writes a PNG with libpng. `pixel(x, y)` gives the sample values of one
// pixel for the colour type (1 for grey/palette, 3 for RGB, ...).
std::vector<std::uint8_t> make_png(std::uint32_t w, std::uint32_t h, int color, int depth, bool interlaced = false) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands `&out` back through png_get_io_ptr, so the callback needs no captures and
  // converts to a C function pointer.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), d, d + n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, w, h, depth, color, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The palette must be set before png_write_info, which writes the PLTE chunk. Pixels use index
  // 1, hence the expected colour 200, 100, 50 in the kinds test.
  if (color == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[2] = {{10, 20, 30}, {200, 100, 50}};
    png_set_PLTE(png, info, palette, 2);
  }
  png_write_info(png, info);
  int channels = color == PNG_COLOR_TYPE_RGB          ? 3
                 : color == PNG_COLOR_TYPE_RGBA       ? 4
                 : color == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                      : 1;
  // Bits are rounded up to whole bytes: 1200 RGB pixels at depth 8 take 3600 bytes, 1200 grey
  // pixels at depth 1 take 150.
  std::size_t row_bytes = (std::size_t{w} * channels * depth + 7) / 8;
  std::vector<std::uint8_t> row(row_bytes);
  // Gives 7 for Adam7 and 1 otherwise. Each pass must be handed every full-width row; libpng picks
  // out the pixels that belong to the pass.
  int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < h; ++y) {
      // Every sample byte 0x80 (palette index 1 at depth 8; for low depths the
      // packed bits vary, which only matters to pixel checks we do not make).
      std::fill(row.begin(), row.end(), color == PNG_COLOR_TYPE_PALETTE ? 0x01 : 0x80);
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Lays out one PNG chunk: big-endian data length, four type letters, data, CRC. `type` must have
// at least four characters.
std::vector<std::uint8_t> chunk(const char* type, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> c;
  std::uint32_t n = static_cast<std::uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<std::uint8_t>(n >> s));
  c.insert(c.end(), type, type + 4);
  c.insert(c.end(), data.begin(), data.end());
  // The CRC covers type and data but not the length, so the first four bytes are skipped.
  std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, c.data() + 4, static_cast<uInt>(c.size() - 4)));
  for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<std::uint8_t>(crc >> s));
  return c;
}

TEST(ValidatePng, DecodesEveryPngKindTo8BitRgba) {
  const struct {
    const char* name;
    int color, depth;
    bool interlaced;
    // The image is one flat colour, so the last pixel is compared with this too. Grey fills three
    // channels, absent alpha becomes 0xFF, and a 16-bit sample 0x8080 becomes 0x80.
    std::array<std::uint8_t, 4> first_pixel;
  } cases[] = {
      {"rgba8", PNG_COLOR_TYPE_RGBA, 8, false, {0x80, 0x80, 0x80, 0x80}},
      {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, {0x80, 0x80, 0x80, 0xFF}},
      {"palette", PNG_COLOR_TYPE_PALETTE, 8, false, {200, 100, 50, 0xFF}},
      {"grey8", PNG_COLOR_TYPE_GRAY, 8, false, {0x80, 0x80, 0x80, 0xFF}},
      {"grey-alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {0x80, 0x80, 0x80, 0x80}},
      {"rgba16", PNG_COLOR_TYPE_RGBA, 16, false, {0x80, 0x80, 0x80, 0x80}},
      {"interlaced rgb", PNG_COLOR_TYPE_RGB, 8, true, {0x80, 0x80, 0x80, 0xFF}},
  };
  for (const auto& c : cases) {
    auto png = make_png(1200, 675, c.color, c.depth, c.interlaced);
    auto image = share::validate_png(png);
    ASSERT_TRUE(image.ok()) << c.name;
    EXPECT_EQ(image->width, 1200u);
    EXPECT_EQ(image->height, 675u);
    // A wrong size must stop the test here, since the copies below read the first and last four of
    // these 3,240,000 bytes.
    ASSERT_EQ(image->pixels.size(), 1200u * 675u * 4u) << c.name;
    std::array<std::uint8_t, 4> first;
    std::memcpy(first.data(), image->pixels.data(), 4);
    EXPECT_EQ(first, c.first_pixel) << c.name;
    std::array<std::uint8_t, 4> last;
    std::memcpy(last.data(), image->pixels.data() + image->pixels.size() - 4, 4);
    EXPECT_EQ(last, c.first_pixel) << c.name;
  }
  // Grey at 1 bit: expanded, whatever the bits were.
  EXPECT_TRUE(share::validate_png(make_png(1200, 675, PNG_COLOR_TYPE_GRAY, 1)).ok());
}

TEST(ValidatePng, RefusesWhatIsNotA1200By675Png) {
  auto valid = make_png(1200, 675, PNG_COLOR_TYPE_RGB, 8);
  auto corrupt = valid;
  // Flip a byte inside the first IDAT's data (its CRC then fails).
  for (std::size_t i = 8; i + 8 < corrupt.size();) {
    std::uint32_t len =
        (std::uint32_t{corrupt[i]} << 24) | (corrupt[i + 1] << 16) | (corrupt[i + 2] << 8) | corrupt[i + 3];
    if (std::memcmp(&corrupt[i + 4], "IDAT", 4) == 0) {
      corrupt[i + 8 + len / 2] ^= 0xFF;
      break;
    }
    // Steps over length, type and CRC (12 bytes) plus the data: the 13-byte IHDR takes `i` from 8
    // to 33.
    i += 12 + len;
  }
  auto truncated = std::vector<std::uint8_t>(valid.begin(), valid.begin() + static_cast<long>(valid.size() / 2));
  auto wrong_ihdr = valid;
  wrong_ihdr[16 + 3] ^= 0x01;  // 1200 -> 1201 in IHDR, so only the byte check catches it
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,
                                          0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xD9,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"1200x676", make_png(1200, 676, PNG_COLOR_TYPE_RGB, 8)},
      {"675x1200", make_png(675, 1200, PNG_COLOR_TYPE_RGB, 8)},
      {"jpeg", jpeg},
      {"32 bytes of a valid png", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 32)},
      {"empty", {}},
      {"corrupt IDAT", corrupt},
      {"truncated", truncated},
      {"IHDR says 1201", wrong_ihdr},
  };
  for (const auto& c : cases) {
    auto r = share::validate_png(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), "share_invalid_png") << c.name;
  }
}

TEST(ValidatePng, SizeLimitIsTwoMebibytesInclusive) {
  auto png = make_png(1200, 675, PNG_COLOR_TYPE_RGB, 8);
  // The resize below must lengthen the file; on a larger one it would cut off real data.
  ASSERT_LT(png.size(), share::kMaxPngBytes);
  png.resize(share::kMaxPngBytes, 0);  // trailing bytes after IEND are never read
  EXPECT_TRUE(share::validate_png(png).ok());
  png.push_back(0);
  auto r = share::validate_png(png);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "share_png_too_large");
  // Too large is decided before anything is looked at.
  auto r2 = share::validate_png(std::vector<std::uint8_t>(share::kMaxPngBytes + 1, 0));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "share_png_too_large");
}

// Peak resident memory so far, in KiB on Linux. It never falls, so two readings give the rise of
// the peak between them.
long max_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(ValidatePng, ADecompressionBombStaysBounded) {
  // IHDR 1200x675 RGB, then one IDAT whose zlib stream inflates to 256 MiB
  // (far past the 1200x675 image), and a 64 MiB-inflating zTXt before it.
  auto header_png = make_png(1200, 675, PNG_COLOR_TYPE_RGB, 8);
  std::vector<std::uint8_t> bomb(header_png.begin(), header_png.begin() + 33);  // signature + IHDR
  // Compresses `n` zero bytes while holding only one 1 MiB input block, which is fed again and
  // again; an `n` between multiples is rounded up.
  auto deflate_zeros = [](std::size_t n) {
    z_stream z{};
    deflateInit(&z, 9);
    std::vector<std::uint8_t> zeros(1 << 20, 0), out;
    std::vector<std::uint8_t> buf(1 << 16);
    for (std::size_t done = 0; done < n; done += zeros.size()) {
      z.next_in = zeros.data();
      z.avail_in = static_cast<uInt>(zeros.size());
      // Only the last block asks for the stream's end; finishing earlier would end it short of
      // `n`.
      int flush = done + zeros.size() >= n ? Z_FINISH : Z_NO_FLUSH;
      // A full output buffer means deflate may have more to give for the same input, so it is
      // called again until some space is left.
      do {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        deflate(&z, flush);
        out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
  };
  std::vector<std::uint8_t> ztxt = {'k', 0, 0};
  auto text = deflate_zeros(std::size_t{64} << 20);
  ztxt.insert(ztxt.end(), text.begin(), text.end());
  auto c1 = chunk("zTXt", ztxt);
  bomb.insert(bomb.end(), c1.begin(), c1.end());
  auto c2 = chunk("IDAT", deflate_zeros(std::size_t{256} << 20));
  bomb.insert(bomb.end(), c2.begin(), c2.end());
  auto c3 = chunk("IEND", {});
  bomb.insert(bomb.end(), c3.begin(), c3.end());
  // Above the limit the file would be refused for its size and never reach the decoder.
  ASSERT_LE(bomb.size(), share::kMaxPngBytes);

  long before = max_rss_kib();
  auto r = share::validate_png(bomb);
  long grown_mib = (max_rss_kib() - before) / 1024;
  // Whatever the verdict, the decoder never holds more than its budget.
  EXPECT_LT(grown_mib, 32) << (r.ok() ? "decoded" : r.error());
}

TEST(EncodePng, RoundTripsThePixels) {
  share::RgbaImage image{1200, 675, std::vector<std::uint8_t>(1200 * 675 * 4)};
  // Neighbouring bytes differ by 7 and each 4800-byte row is shifted against the one before: row 0
  // starts with 0, row 1 with 65. Swapped channels or misplaced rows would therefore show.
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 4800);
  auto encoded = share::encode_png(image);
  ASSERT_TRUE(encoded.ok());
  auto decoded = share::validate_png(encoded.value());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->pixels, image.pixels);

  share::RgbaImage broken{1200, 675, std::vector<std::uint8_t>(10)};
  auto r = share::encode_png(broken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "share_save_failed");
}

}  // namespace
