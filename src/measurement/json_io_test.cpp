/*
 * Pins down what the strict reader accepts and refuses, what the writer emits byte for byte, and
 * that wiping a SecretBytes clears its full capacity. The reader cases mostly parse short literals
 * and try one read on each; the writer case also feeds its output back through the reader.
 */
#include "measurement/json_io.hpp"

#include <gtest/gtest.h>

#include <string>

namespace measurement::json {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictReader, DepthAndTrailingData) {
  EXPECT_TRUE(Reader::parse(nested(128)).has_value());
  EXPECT_FALSE(Reader::parse(nested(129)).has_value());
  EXPECT_TRUE(Reader::parse(" {} \n").has_value());
  // Covers trailing data, a second value, empty input, unfinished text, trailing commas, a cut-off
  // literal and a byte that is not valid UTF-8.
  for (const char* bad : {"{} x", "{}{}", "", " ", "{", "[1,]", "{\"a\":1,}", "nul", "\"\xff\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Reader::parse(bad).has_value());
  }
}

TEST(StrictReader, NumbersKeepTheirExactType) {
  struct Case {
    const char* text;
    bool as_u64;
    bool as_i64;
  };
  // The values sit on the edges of both 64-bit ranges. 1.0 and 1e3 fail both reads although they
  // are whole numbers, because their notation makes them Float tokens.
  const Case cases[] = {
      {"0", true, true},
      {"18446744073709551615", true, false},
      {"9223372036854775807", true, true},
      {"-9223372036854775808", false, true},
      {"-1", false, true},
      {"1.0", false, false},
      {"1e3", false, false},
      {"18446744073709551616", false, false},
      {"\"1\"", false, false},
      {"true", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint64_t u = 0;
    std::int64_t i = 0;
    // Parsed afresh for each read, since a successful read consumes the value.
    EXPECT_EQ(Reader::parse(c.text)->u64(u), c.as_u64);
    EXPECT_EQ(Reader::parse(c.text)->i64(i), c.as_i64);
  }
  std::uint64_t v = 0;
  EXPECT_TRUE(Reader::parse("255")->u64(v, 255));
  EXPECT_FALSE(Reader::parse("256")->u64(v, 255));
}

TEST(StrictReader, ObjectsRefuseUnknownAndRepeatedMembers) {
  auto read = [](const char* text, bool ignore_unknown) -> std::optional<std::uint64_t> {
    auto r = Reader::parse(text);
    if (!r) return std::nullopt;
    std::uint64_t a = 0;
    std::string b;
    // Index 0 is "a" and index 1 is "b", so seeing both gives 0b11 in whichever order they appear.
    auto seen = r->object(
        {"a", "b"}, [&](std::size_t i) { return i == 0 ? r->u64(a) : r->string(b); }, ignore_unknown);
    if (seen && !r->at_end()) return std::nullopt;
    return seen;
  };
  EXPECT_EQ(read(R"({"b":"x","a":1})", false), 0b11u);
  EXPECT_EQ(read(R"({"a":1})", false), 0b01u);
  EXPECT_EQ(read(R"({})", false), 0u);
  EXPECT_EQ(read(R"({"a":1,"a":2})", false), std::nullopt);
  EXPECT_EQ(read(R"({"a":1,"c":2})", false), std::nullopt);
  EXPECT_EQ(read(R"({"a":1,"c":{"d":[1]}})", true), 0b01u);
  // An ignored name still may not repeat.
  EXPECT_EQ(read(R"({"c":1,"c":2})", true), std::nullopt);
  EXPECT_EQ(read(R"({"a":"1"})", false), std::nullopt);
  EXPECT_EQ(read(R"([])", false), std::nullopt);
}

TEST(StrictReader, BytesAreExactlySizedArraysOfOctets) {
  SecretBytes out;
  EXPECT_TRUE(Reader::parse("[0,255,7]")->bytes(out, 3));
  EXPECT_EQ(std::vector<std::uint8_t>(out.view().begin(), out.view().end()), (std::vector<std::uint8_t>{0, 255, 7}));
  // In turn: one element short, one too many, above 255, negative, fractional, and two values that
  // are not arrays.
  for (const char* bad : {"[0,255]", "[0,255,7,1]", "[0,256,7]", "[0,-1,7]", "[0,1.5,7]", "\"abc\"", "null"}) {
    SCOPED_TRACE(bad);
    SecretBytes b;
    EXPECT_FALSE(Reader::parse(bad)->bytes(b, 3));
  }
}

TEST(CompactWriter, WritesInCallOrderWithEscapes) {
  Writer w;
  w.begin_object();
  w.key("z").string("a\"b\\c\n\x01é");
  // The smallest int64 is written as a subtraction because its positive digits do not fit a signed
  // 64-bit literal.
  w.key("a").begin_array().u64(18'446'744'073'709'551'615ull).i64(-9'223'372'036'854'775'807 - 1).boolean(false).null();
  w.bytes(std::vector<std::uint8_t>{1, 2}).end_array();
  w.key("r").raw("{\"x\":1}");
  w.end_object();
  EXPECT_EQ(w.str(),
            "{\"z\":\"a\\\"b\\\\c\\n\\u0001é\",\"a\":[18446744073709551615,-9223372036854775808,false,null,[1,2]],"
            "\"r\":{\"x\":1}}");
  std::string back;
  auto r = Reader::parse(w.str());
  ASSERT_TRUE(r);
  // The callback must consume each member's value, so the two not compared here are skipped.
  ASSERT_TRUE(r->object({"z", "a", "r"}, [&](std::size_t i) { return i == 0 ? r->string(back) : r->skip(); }));
  EXPECT_EQ(back, "a\"b\\c\n\x01é");
}

TEST(WipingBuffer, ZeroesItsWholeCapacity) {
  SecretBytes s;
  s.reserve(64);
  s.append(std::string_view("secret material"));
  // Taken before wipe(), so the loop below checks the very bytes that held the text and the unused
  // rest of the reservation.
  const std::uint8_t* storage = s.data();
  const std::size_t capacity = s.capacity();
  ASSERT_GE(capacity, 64u);
  // The earlier, longer contents beyond the current size go too; the storage
  // stays allocated after wipe(), so it can be inspected.
  s.wipe();
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(storage[i], 0) << i;
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace measurement::json
