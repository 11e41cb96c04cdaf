#pragma once
// Secret material read from or written to the keychain. The buffer is never
// copied and is overwritten with zeros, over its whole capacity, when it is
// dropped, replaced or outgrown.
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace presence::credential {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe_storage();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe_storage(); }

  // A deliberate copy (the type has no copy constructor so that none happens
  // by accident).
  SecretBytes clone() const { return SecretBytes(view()); }

  std::span<const std::uint8_t> view() const { return bytes_; }
  std::span<std::uint8_t> mutable_view() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::size_t capacity() const { return bytes_.capacity(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

  // Room for `n` bytes; the old storage is wiped when it moves.
  void reserve(std::size_t n) {
    if (n <= bytes_.capacity()) return;
    std::vector<std::uint8_t> bigger;
    bigger.reserve(n);
    bigger.assign(bytes_.begin(), bytes_.end());
    wipe_storage();
    bytes_ = std::move(bigger);
  }
  void append(std::span<const std::uint8_t> more) {
    if (bytes_.size() + more.size() > bytes_.capacity())
      reserve(std::max(bytes_.capacity() * 2, bytes_.size() + more.size()));
    bytes_.insert(bytes_.end(), more.begin(), more.end());
  }
  void append(std::string_view more) {
    append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(more.data()), more.size()));
  }
  void push_back(std::uint8_t b) { append(std::span<const std::uint8_t>(&b, 1)); }
  // `n` zero bytes, ready to be filled in place.
  static SecretBytes zeros(std::size_t n) {
    SecretBytes s;
    s.bytes_.assign(n, 0);
    return s;
  }

  // Zeroes and empties the buffer.
  void wipe() {
    wipe_storage();
    bytes_.clear();
  }

  bool operator==(const SecretBytes& o) const {
    return bytes_.size() == o.bytes_.size() &&
           (bytes_.empty() || sodium_memcmp(bytes_.data(), o.bytes_.data(), bytes_.size()) == 0);
  }

 private:
  void wipe_storage() {
    if (bytes_.capacity() != 0) sodium_memzero(bytes_.data(), bytes_.capacity());
  }
  std::vector<std::uint8_t> bytes_;
};

}  // namespace presence::credential
