/*
 * Turns JSON text into a flat token list that is read back one value at a time, and writes compact
 * JSON into a wiping buffer. Reader::parse runs nlohmann's SAX parser over a Sax handler, which
 * pushes tokens and copies string and key text into one arena that the tokens address by offset.
 * The read methods check the token at pos_ and step past it, so calls must follow the order of the
 * document. The writer keeps one flag per open container to decide where commas go.
 */
#include "measurement/json_io.hpp"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

namespace measurement::json {

// Fills a Reader from the parser's events. A handler that returns false makes sax_parse stop and
// answer false, which is how the depth and size limits refuse a text.
class Sax {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  explicit Sax(Reader& r) : r_(r) {}

  bool null() { return add(Reader::Kind::Null); }
  bool boolean(bool v) { return add(v ? Reader::Kind::True : Reader::Kind::False); }
  bool number_integer(std::int64_t v) {
    // nlohmann reports any integer with a minus sign here, so -0 arrives as 0 and becomes an
    // Unsigned token that u64 accepts.
    if (v >= 0) return number_unsigned(static_cast<std::uint64_t>(v));
    return add(Reader::Kind::Negative, static_cast<std::uint64_t>(v));
  }
  bool number_unsigned(std::uint64_t v) { return add(Reader::Kind::Unsigned, v); }
  // The value is dropped because no numeric read accepts a Float token. Integers beyond 64 bits
  // also arrive here, so 18446744073709551616 is refused later instead of being rounded.
  bool number_float(double, const std::string&) { return add(Reader::Kind::Float); }
  bool string(std::string& s) { return add_text(Reader::Kind::String, s); }
  bool binary(binary_t&) { return false; }
  bool key(std::string& s) { return add_text(Reader::Kind::Key, s); }
  bool start_object(std::size_t) { return open(Reader::Kind::BeginObject); }
  bool end_object() {
    --depth_;
    return add(Reader::Kind::EndObject);
  }
  bool start_array(std::size_t) { return open(Reader::Kind::BeginArray); }
  bool end_array() {
    --depth_;
    return add(Reader::Kind::EndArray);
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

 private:
  bool open(Reader::Kind k) {
    // Counts before comparing: the 128th open container passes and the 129th stops the parse.
    if (++depth_ > kMaxDepth) return false;
    return add(k);
  }
  bool add(Reader::Kind k, std::uint64_t number = 0) {
    r_.push({k, 0, 0, number});
    return true;
  }
  bool add_text(Reader::Kind k, std::string& s) {
    // Tokens hold 32-bit offsets and lengths. Testing s.size() first keeps the subtraction in the
    // second test from wrapping.
    if (s.size() > std::numeric_limits<std::uint32_t>::max() ||
        r_.arena_.size() > std::numeric_limits<std::uint32_t>::max() - s.size()) {
      return false;
    }
    const auto offset = static_cast<std::uint32_t>(r_.arena_.size());
    r_.arena_.append(std::string_view(s));
    // The lexer's copy is ours to wipe.
    if (!s.empty()) sodium_memzero(s.data(), s.size());
    r_.push({k, offset, static_cast<std::uint32_t>(s.size()), 0});
    return true;
  }

  Reader& r_;
  std::size_t depth_ = 0;
};

Reader::~Reader() {
  if (tokens_.capacity() != 0) sodium_memzero(tokens_.data(), tokens_.capacity() * sizeof(Token));
}

void Reader::push(Token t) {
  if (tokens_.size() == tokens_.capacity()) {
    // Grown by hand so the outgrown storage is wiped too.
    std::vector<Token> bigger;
    bigger.reserve(std::max<std::size_t>(16, tokens_.capacity() * 2));
    bigger.assign(tokens_.begin(), tokens_.end());
    // Must come before the move assignment, which lets go of the old block. Capacity grows 16, 32,
    // 64 and so on.
    if (tokens_.capacity() != 0) sodium_memzero(tokens_.data(), tokens_.capacity() * sizeof(Token));
    tokens_ = std::move(bigger);
  }
  tokens_.push_back(t);
}

std::optional<Reader> Reader::parse(std::string_view text) {
  Reader r;
  r.arena_.reserve(text.size());
  Sax sax(r);
  // strict: only white space may follow the value.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  if (!ok || r.tokens_.empty()) return std::nullopt;
  return r;
}

bool Reader::null() { return begin(Kind::Null); }

bool Reader::boolean(bool& out) {
  if (begin(Kind::True)) {
    out = true;
    return true;
  }
  if (begin(Kind::False)) {
    out = false;
    return true;
  }
  return false;
}

bool Reader::u64(std::uint64_t& out, std::uint64_t max) {
  if (!peek(Kind::Unsigned) || tokens_[pos_].number > max) return false;
  out = tokens_[pos_++].number;
  return true;
}

// A Negative token holds the two's complement bits, so -1 was stored as 18446744073709551615 and
// the cast restores it. Unsigned values pass only up to INT64_MAX.
bool Reader::i64(std::int64_t& out) {
  if (peek(Kind::Negative)) {
    out = static_cast<std::int64_t>(tokens_[pos_++].number);
    return true;
  }
  if (peek(Kind::Unsigned) && tokens_[pos_].number <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(tokens_[pos_++].number);
    return true;
  }
  return false;
}

bool Reader::string(std::string& out) {
  if (!peek(Kind::String)) return false;
  out.assign(text_of(tokens_[pos_++]));
  return true;
}

bool Reader::key(std::string_view& out) {
  if (!peek(Kind::Key)) return false;
  out = text_of(tokens_[pos_++]);
  return true;
}

// Reads into a local buffer and moves it to `out` only once exactly `size` elements were read, so
// a refusal leaves `out` untouched.
bool Reader::bytes(SecretBytes& out, std::size_t size) {
  SecretBytes read = SecretBytes::zeros(size);
  std::size_t n = 0;
  bool ok = array([&] {
    std::uint64_t v = 0;
    // The bound is tested before the write, so an element too many fails instead of running past
    // the buffer.
    if (n >= size || !u64(v, 255)) return false;
    read.mutable_view()[n++] = static_cast<std::uint8_t>(v);
    return true;
  });
  if (!ok || n != size) return false;
  out = std::move(read);
  return true;
}

// Steps over one whole value by tracking depth. For {"d":[1]} the depth after each token is 1, 1,
// 2, 2, 1, 0, and it stops after the sixth. A closing token at depth 0 belongs to the enclosing
// container and is refused.
bool Reader::skip() {
  if (at_end()) return false;
  std::size_t depth = 0;
  do {
    switch (tokens_[pos_].kind) {
      case Kind::BeginObject:
      case Kind::BeginArray:
        ++depth;
        break;
      case Kind::EndObject:
      case Kind::EndArray:
        if (depth == 0) return false;
        --depth;
        break;
      default:
        break;
    }
    ++pos_;
  } while (depth > 0 && !at_end());
  return depth == 0;
}

// Called before each value or key. In {"a":1,"b":2} the key a finds the flag true and clears it,
// the 1 uses up after_key_, and the key b finds false and writes the comma. Outside a container
// nothing is written.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_object() {
  out_.push_back('}');
  // Needs a matching begin_object, as pop_back on an empty vector is undefined.
  first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view name) {
  string(name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  out_.push_back('"');
  // Unsigned, so UTF-8 bytes from 0x80 up do not compare as below 0x20 and pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out_.append(std::string_view("\\\""));
        break;
      case '\\':
        out_.append(std::string_view("\\\\"));
        break;
      case '\b':
        out_.append(std::string_view("\\b"));
        break;
      case '\f':
        out_.append(std::string_view("\\f"));
        break;
      case '\n':
        out_.append(std::string_view("\\n"));
        break;
      case '\r':
        out_.append(std::string_view("\\r"));
        break;
      case '\t':
        out_.append(std::string_view("\\t"));
        break;
      default:
        if (c < 0x20) {
          char esc[7] = {'\\', 'u', '0', '0', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15], 0};
          out_.append(std::string_view(esc, 6));
        } else {
          out_.push_back(c);
        }
    }
  }
  out_.push_back('"');
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  separate();
  // The largest value has 20 digits, so to_chars cannot run out of room and its error code is not
  // checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  sodium_memzero(buf, sizeof buf);
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  return *this;
}

Writer& Writer::boolean(bool v) {
  separate();
  out_.append(std::string_view(v ? "true" : "false"));
  return *this;
}

Writer& Writer::null() {
  separate();
  out_.append(std::string_view("null"));
  return *this;
}

Writer& Writer::bytes(std::span<const std::uint8_t> b) {
  begin_array();
  for (auto x : b) u64(x);
  return end_array();
}

// The text is appended unchecked, so the caller must pass exactly one complete JSON value.
Writer& Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}

}  // namespace measurement::json
