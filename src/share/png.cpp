/*
 * Turns untrusted PNG bytes into a fixed-size RGBA image and turns RGBA images back into PNG
 * bytes, both through libpng. The two public functions own the buffers and build a table of row
 * pointers into the pixels; the internal decode and encode functions run libpng over those rows
 * and return a bool. Callbacks connect libpng to memory: input comes from a bounded cursor, output
 * grows a vector, and decoder allocations are charged to a budget. A libpng error jumps back into
 * decode or encode, which frees the libpng structs and returns false, and the caller maps that to
 * an error string.
 */
#include "share/png.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace share {
namespace {

// libpng reports errors by longjmp, so the functions that call it keep only
// trivially destructible locals; everything with a destructor lives outside.

struct Budget {
  // Counts requested bytes only, not the size headers, and never exceeds the limit, so the
  // subtraction in budget_malloc cannot wrap.
  std::size_t used = 0;
  std::size_t limit = kDecoderBudgetBytes;
};

// Each block carries its size in front so that frees can be counted.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// Returning null makes libpng treat the request as out of memory. The caller's pixel buffer, 1200
// * 675 * 4 = 3,240,000 bytes, is allocated elsewhere and not charged here.
png_voidp budget_malloc(png_structp png, png_alloc_size_t size) {
  auto* budget = static_cast<Budget*>(png_get_mem_ptr(png));
  if (size > budget->limit - budget->used) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  budget->used += size;
  // Skipping a full max_align_t alignment keeps the pointer libpng gets as aligned as malloc's
  // own.
  return block + kHeader;
}

void budget_free(png_structp png, png_voidp ptr) {
  if (ptr == nullptr) return;
  auto* budget = static_cast<Budget*>(png_get_mem_ptr(png));
  auto* block = static_cast<unsigned char*>(ptr) - kHeader;
  std::size_t size;
  std::memcpy(&size, block, sizeof size);
  budget->used -= size;
  std::free(block);
}

// libpng requires that an error handler does not return; the value 1 makes setjmp take its cleanup
// branch.
void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

struct Source {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
};

// The callback cannot report a short read, so running out of input has to be an error. Comparing
// with the remainder avoids the overflow that at + n could have.
void read_source(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (n > src->size - src->at) png_error(png, "truncated");
  std::memcpy(out, src->data + src->at, n);
  src->at += n;
}

// Decodes into rows (height pointers to width*4 bytes). True on success.
bool decode(Source* src, Budget* budget, png_bytepp rows) {
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning, budget,
                                             budget_malloc, budget_free);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // Errors raised below resume here, including those from read_source. The cleanup calls
  // budget_free, so the budget must outlive the png struct.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Limits must be set before png_read_info, which already parses chunks and allocates for them.
  png_set_user_limits(png, kImageWidth, kImageHeight);
  png_set_chunk_malloc_max(png, kMaxPngBytes);
  png_set_read_fn(png, src, read_source);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &color, &interlace, nullptr, nullptr);
  if (width != kImageWidth || height != kImageHeight) png_error(png, "size");
  // These transforms bring every PNG color type to 8-bit RGBA. For example, 4-bit gray is expanded
  // to 8 bits, then to RGB, then gets an alpha channel.
  if (depth == 16) png_set_strip_16(png);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // color still holds the file's own type, so tRNS is checked separately: its transparency already
  // becomes the alpha channel. Otherwise opaque 0xFF is appended.
  if (!(color & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Each row pointer has room for exactly 1200 * 4 = 4800 bytes; any other layout would make
  // png_read_image write outside its row.
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(kImageWidth) * 4 || png_get_bit_depth(png, info) != 8 ||
      png_get_channels(png, info) != 4) {
    png_error(png, "layout");
  }
  png_read_image(png, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

void write_sink(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  try {
    out->insert(out->end(), data, data + n);
  } catch (...) {
    png_error(png, "out of memory");
  }
}
// Nothing is buffered, but a callback must be given: with null, libpng would use its default
// flush, which expects a FILE pointer.
void flush_sink(png_structp) {}

bool encode(const RgbaImage* image, std::vector<std::uint8_t>* out, png_bytepp rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, write_sink, flush_sink);
  png_set_IHDR(png, info, image->width, image->height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Reads 24 bytes unconditionally, so the caller must check the length first.
bool header_matches(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kExpected[24] = {
      0x89, 'P', 'N',  'G',  0x0D, 0x0A, 0x1A, 0x0A,  // signature
      0,    0,   0,    13,   'I',  'H',  'D',  'R',   // IHDR, 13 bytes
      0,    0,   0x04, 0xB0,                          // width 1200
      0,    0,   0x02, 0xA3,                          // height 675
  };
  return std::memcmp(b.data(), kExpected, sizeof kExpected) == 0;
}

}  // namespace

base::Result<RgbaImage, std::string> validate_png(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxPngBytes) return base::err(std::string("share_png_too_large"));
  // 33 bytes is the 8-byte signature plus a whole IHDR chunk: 4 length, 4 type, 13 data and 4 CRC.
  if (bytes.size() < 33 || !header_matches(bytes)) return base::err(std::string("share_invalid_png"));
  RgbaImage image{kImageWidth, kImageHeight, std::vector<std::uint8_t>(std::size_t{kImageWidth} * kImageHeight * 4)};
  std::vector<png_bytep> rows(kImageHeight);
  for (std::uint32_t y = 0; y < kImageHeight; ++y) rows[y] = image.pixels.data() + std::size_t{y} * kImageWidth * 4;
  Source src{bytes.data(), bytes.size(), 0};
  Budget budget;
  if (!decode(&src, &budget, rows.data())) return base::err(std::string("share_invalid_png"));
  return image;
}

base::Result<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image) {
  // Zero sides need their own test, since an empty pixel vector would satisfy the size equation.
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return base::err(std::string("share_save_failed"));
  }
  std::vector<std::uint8_t> out;
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // libpng's row type is not const, though writing only reads the rows.
    rows[y] = const_cast<png_bytep>(image.pixels.data() + std::size_t{y} * image.width * 4);
  }
  if (!encode(&image, &out, rows.data())) return base::err(std::string("share_save_failed"));
  return out;
}

}  // namespace share
