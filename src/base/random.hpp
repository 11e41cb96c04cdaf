#pragma once
// The operating system's random source. Filling can fail (libsodium's
// randombytes_buf aborts the process instead), so callers decide what a
// failure means for them.
#include <cstdint>
#include <span>

namespace base {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely, or answers false (the contents are then unspecified
  // and the caller wipes them).
  virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// getrandom(2) from the kernel's pool, retried on interruption and short reads.
class SystemRandom final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override;
};

// One process-wide instance (stateless).
RandomSource& system_random();

}  // namespace base
