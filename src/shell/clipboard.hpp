#pragma once
// The system clipboard, as far as the program writes to it.
#include <cstdint>
#include <vector>

namespace shell {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Offers an 8-bit RGBA image (rows top to bottom). Waits at most about two
  // seconds; false when the image is not on the clipboard.
  virtual bool write_image(std::vector<std::uint8_t> rgba, int width, int height) = 0;
};

}  // namespace shell
