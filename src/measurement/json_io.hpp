#pragma once
// Strict JSON for measurement's own formats: the reader refuses unknown,
// repeated and missing members, converts no number, refuses nesting deeper
// than 128 and anything but white space after the value. It reads from
// nlohmann's SAX interface into a flat token list (no DOM); the token list and
// its string arena are wiped when dropped, so secrets read through it (the
// keychain document) leave no copy behind. The writer appends compact JSON to
// a wiping buffer in the order it is called.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/presence/credential/secret_bytes.hpp"

namespace measurement::json {

using presence::credential::SecretBytes;

inline constexpr std::size_t kMaxDepth = 128;

class Reader {
 public:
  // Nothing when the text is not exactly one JSON value (white space around
  // it allowed) or nests deeper than kMaxDepth.
  static std::optional<Reader> parse(std::string_view text);

  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept = default;
  ~Reader();

  // Each read consumes one value and answers false when it has another type
  // or is out of range (the reader is then left in an unspecified position).
  bool null();  // consumes a null; false (consuming nothing) otherwise
  bool boolean(bool& out);
  bool u64(std::uint64_t& out, std::uint64_t max = UINT64_MAX);
  bool i64(std::int64_t& out);
  bool string(std::string& out);
  // An array of exactly `size` integers 0..255, straight into `out`.
  bool bytes(SecretBytes& out, std::size_t size);
  bool skip();

  // An object whose member names are all in `names`, none repeated. For each
  // member `member(index)` reads its value. With `ignore_unknown` other names
  // are skipped instead of refused. Answers the set of indices seen (bit i),
  // or nothing on any refusal.
  template <class F>
  std::optional<std::uint64_t> object(std::initializer_list<std::string_view> names, F&& member,
                                      bool ignore_unknown = false) {
    if (!begin(Kind::BeginObject)) return std::nullopt;
    std::uint64_t seen = 0;
    std::vector<std::string_view> unknown_seen;
    while (!peek(Kind::EndObject)) {
      std::string_view name;
      if (!key(name)) return std::nullopt;
      std::size_t i = 0;
      for (auto n : names) {
        if (n == name) break;
        ++i;
      }
      if (i == names.size()) {
        if (!ignore_unknown) return std::nullopt;
        for (auto u : unknown_seen) {
          if (u == name) return std::nullopt;
        }
        unknown_seen.push_back(name);
        if (!skip()) return std::nullopt;
        continue;
      }
      if (seen & (std::uint64_t{1} << i)) return std::nullopt;
      seen |= std::uint64_t{1} << i;
      if (!member(i)) return std::nullopt;
    }
    ++pos_;
    return seen;
  }

  // An array; `element()` reads each element.
  template <class F>
  bool array(F&& element) {
    if (!begin(Kind::BeginArray)) return false;
    while (!peek(Kind::EndArray)) {
      if (at_end() || !element()) return false;
    }
    ++pos_;
    return true;
  }

  // True once the whole value has been read.
  bool at_end() const { return pos_ >= tokens_.size(); }

  enum class Kind : std::uint8_t {
    Null,
    True,
    False,
    Negative,
    Unsigned,
    Float,
    String,
    Key,
    BeginObject,
    EndObject,
    BeginArray,
    EndArray
  };
  struct Token {
    Kind kind;
    std::uint32_t offset;  // into the arena, for strings and keys
    std::uint32_t length;
    std::uint64_t number;  // Unsigned: the value; Negative: the int64 bits
  };

 private:
  Reader() = default;
  friend class Sax;
  bool begin(Kind k) {
    if (!peek(k)) return false;
    ++pos_;
    return true;
  }
  bool peek(Kind k) const { return pos_ < tokens_.size() && tokens_[pos_].kind == k; }
  bool key(std::string_view& out);
  std::string_view text_of(const Token& t) const { return arena_.text().substr(t.offset, t.length); }
  void push(Token t);

  std::vector<Token> tokens_;
  SecretBytes arena_;
  std::size_t pos_ = 0;
};

// All members named in `required` (bits) are present in `seen`.
inline bool has_all(std::uint64_t seen, std::uint64_t required) { return (seen & required) == required; }

class Writer {
 public:
  explicit Writer(std::size_t reserve = 256) { out_.reserve(reserve); }

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view s);
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& boolean(bool v);
  Writer& null();
  Writer& bytes(std::span<const std::uint8_t> b);  // as an array of integers
  // Already-written JSON (a stored snapshot) as one value.
  Writer& raw(std::string_view json);

  SecretBytes& buffer() { return out_; }
  std::string str() const { return std::string(out_.text()); }

 private:
  void separate();
  SecretBytes out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

}  // namespace measurement::json
