#pragma once
// Bearer texts (presence tokens, Authorization values, tickets). Every buffer
// that held the text is overwritten with zeros when it is dropped, moved from
// or replaced; the text is never printed.
#include <sodium.h>

#include <string>
#include <string_view>

namespace presence::credential {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) { s_.assign(text); }
  // Takes the text over and wipes the source buffer.
  explicit SecretText(std::string&& text) {
    s_.assign(text);
    wipe_string(text);
  }
  SecretText(const SecretText& other) : SecretText(other.view()) {}
  SecretText& operator=(const SecretText& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SecretText(SecretText&& other) noexcept {
    s_.assign(other.s_);
    other.wipe();
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      assign(other.view());
      other.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  // `prefix` followed by `text`, built in one buffer so no partial copy is left behind.
  static SecretText concat(std::string_view prefix, std::string_view text) {
    SecretText out;
    out.s_.reserve(prefix.size() + text.size());
    out.s_.append(prefix);
    out.s_.append(text);
    return out;
  }

  std::string_view view() const { return s_; }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }

  void wipe() { wipe_string(s_); }

  bool operator==(const SecretText& other) const { return s_ == other.s_; }

 private:
  static void wipe_string(std::string& s) {
    // The whole capacity: a shorter text may sit in a longer buffer.
    if (s.capacity() > 0) sodium_memzero(s.data(), s.capacity());
    s.clear();
  }
  void assign(std::string_view text) {
    wipe();
    s_.reserve(text.size());
    s_.assign(text);
  }

  std::string s_;
};

}  // namespace presence::credential
