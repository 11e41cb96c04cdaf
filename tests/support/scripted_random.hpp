#pragma once
// A random source for tests: deterministic bytes (a counter), and draws that
// can be made to fail by their position.
#include <cstdint>
#include <set>
#include <span>

#include "base/random.hpp"

namespace testing_support {

class ScriptedRandom final : public base::RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    const std::size_t draw = draws_++;
    if (fail_all_ || failing_.contains(draw)) {
      for (auto& b : out) b = 0xEE;  // garbage the caller must not use
      return false;
    }
    // splitmix64: reproducible, and no repeats over any test's draws.
    for (std::size_t i = 0; i < out.size(); i += 8) {
      std::uint64_t z = (next_ += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      z ^= z >> 31;
      for (std::size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = static_cast<std::uint8_t>(z >> (8 * j));
    }
    return true;
  }
  // Draw number `n` (counted from 0 over the source's life) fails.
  void fail_draw(std::size_t n) { failing_.insert(n); }
  void fail_from_now(std::size_t offset = 0) { failing_.insert(draws_ + offset); }
  void fail_all(bool on = true) { fail_all_ = on; }
  void clear() {
    failing_.clear();
    fail_all_ = false;
  }
  std::size_t draws() const { return draws_; }

 private:
  std::size_t draws_ = 0;
  std::uint64_t next_ = 0;
  std::set<std::size_t> failing_;
  bool fail_all_ = false;
};

}  // namespace testing_support
