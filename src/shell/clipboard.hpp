#pragma once
// The system clipboard, as far as the program writes to it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace shell {

class App;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Offers an 8-bit RGBA image (rows top to bottom). Waits at most about two
  // seconds; false when the image is not on the clipboard.
  virtual bool write_image(std::vector<std::uint8_t> rgba, int width, int height) = 0;
};

// Runs fn on the app's main loop and waits at most `bound` for it to start;
// a call that has not started by then never runs (nullopt). One that started
// is waited for to the end. Never call it on the main thread.
std::optional<bool> run_on_main_within(App& app, std::function<bool()> fn, std::chrono::milliseconds bound);

}  // namespace shell
