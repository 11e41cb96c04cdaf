#pragma once
// Bytes as lower-case hexadecimal text, two zero-padded digits per byte.
#include <cstdint>
#include <span>
#include <string>

namespace base {

inline constexpr char kHexDigits[] = "0123456789abcdef";

inline void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
}

}  // namespace base
