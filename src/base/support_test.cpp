// Strict decoders, the poisonable mutex and named threads.
#include <gtest/gtest.h>
#include <pthread.h>

#include <limits>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/sync.hpp"
#include "base/thread.hpp"

namespace {

using base::Json;

// Meant for literal texts that are valid JSON: the optional is dereferenced without a check, so
// refusals are tested through the readers themselves.
Json parse(const char* text) { return *base::parse_json(text); }

// Each text is parsed once and handed to all three integer decoders, so a row shows where the
// ranges part. 4294967295 fits u64 and u32 but is above the i32 maximum of 2147483647; one more
// leaves u32 as well. "1.0" is refused although its value is whole, because the written number
// kind counts, not the value.
TEST(StrictDecoders, IntegersAreNeverConverted) {
  struct Case {
    const char* json;
    bool u64_ok;
    bool u32_ok;
    bool i32_ok;
  };
  const Case cases[] = {
      {"0", true, true, true},
      {"42", true, true, true},
      {"-1", false, false, true},
      {"1.5", false, false, false},
      {"1.0", false, false, false},
      {"4294967295", true, true, false},
      {"4294967296", true, false, false},
      {"18446744073709551615", true, false, false},
      {"2147483647", true, true, true},
      {"-2147483648", false, false, true},
      {"-2147483649", false, false, false},
      {"\"5\"", false, false, false},
      {"true", false, false, false},
      {"null", false, false, false},
  };
  for (const auto& c : cases) {
    Json v = parse(c.json);
    EXPECT_EQ(base::decode::u64(v).ok(), c.u64_ok) << c.json;
    EXPECT_EQ(base::decode::u32(v).ok(), c.u32_ok) << c.json;
    EXPECT_EQ(base::decode::i32(v).ok(), c.i32_ok) << c.json;
  }
  // The table checks acceptance only. These lines pin the decoded values at the far ends of the
  // ranges and the two kinds of message: an integer out of range is an invalid value, a fraction
  // an invalid type.
  EXPECT_EQ(base::decode::u64(parse("18446744073709551615")).value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(base::decode::i32(parse("-2147483648")).value(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(base::decode::u64(parse("-1")).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(base::decode::u64(parse("1.5")).error(), "invalid type: floating point `1.5`, expected u64");
}

TEST(StrictDecoders, OtherTypes) {
  // An integer is accepted where a float is wanted, while the reverse is refused in the table
  // above. Text that looks like a number is not converted.
  EXPECT_EQ(base::decode::f64(parse("3")).value(), 3.0);
  EXPECT_FALSE(base::decode::f64(parse("\"3\"")).ok());
  EXPECT_FALSE(base::decode::boolean(parse("1")).ok());
  EXPECT_EQ(base::decode::string(parse("\"ja\"")).value(), "ja");
  // Bytes come as an array of integers from 0 to 255. 256 is out of range, 1.0 is a float, and a
  // string is refused whatever it holds.
  EXPECT_EQ(base::decode::bytes(parse("[0,255,7]")).value(), (std::vector<std::uint8_t>{0, 255, 7}));
  EXPECT_FALSE(base::decode::bytes(parse("[0,256]")).ok());
  EXPECT_FALSE(base::decode::bytes(parse("[1.0]")).ok());
  EXPECT_FALSE(base::decode::bytes(parse("\"AAE=\"")).ok());
}

TEST(StrictDecoders, ClosedEnumerations) {
  // `auto` deduces an initializer_list here, and its order matters: the decoder returns the
  // position of the matching name, so "tray_menu" gives 1.
  auto names = {std::string_view("capsule_dots"), std::string_view("tray_menu")};
  EXPECT_EQ(base::decode::variant(parse("\"tray_menu\""), names).value(), 1u);
  // An object whose single member is a variant name with a null value reads like the bare string,
  // here position 0.
  EXPECT_EQ(base::decode::variant(parse("{\"capsule_dots\":null}"), names).value(), 0u);
  auto bad = base::decode::variant(parse("\"menu\""), names);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "unknown variant `menu`, expected `capsule_dots` or `tray_menu`");
  // Names are compared case-sensitively, and a number is not taken as a position.
  EXPECT_FALSE(base::decode::variant(parse("\"Tray_menu\""), names).ok());
  EXPECT_FALSE(base::decode::variant(parse("3"), names).ok());
}

TEST(ArgumentGathering, MissingNullAndInvalid) {
  // One argument of each sort: a usable number, an explicit null and a value of the wrong type for
  // the boolean asked for below.
  Json args = parse(R"({"minutes":25,"generation":null,"open":"yes"})");
  EXPECT_EQ(base::required_arg(args, "timer_start", "minutes", base::decode::u64).value(), 25u);
  auto missing = base::required_arg(args, "timer_start", "recordSession", base::decode::boolean);
  ASSERT_FALSE(missing.ok());
  // Only the presence of the argument and command names is checked, so the rest of the message can
  // be reworded without touching this test.
  EXPECT_NE(missing.error().find("recordSession"), std::string::npos);
  EXPECT_NE(missing.error().find("timer_start"), std::string::npos);
  // Two layers are unwrapped: the outer value() says gathering succeeded, the inner has_value()
  // that no argument was given. An explicit null and an absent name both end this way.
  EXPECT_FALSE(base::optional_arg(args, "timer_pause", "generation", base::decode::u64).value().has_value());
  EXPECT_FALSE(base::optional_arg(args, "timer_start", "breakMinutes", base::decode::u64).value().has_value());
  // Optional covers absence only. A value that is present but does not decode is still an error,
  // not an empty result.
  auto invalid = base::optional_arg(args, "timer_start", "open", base::decode::boolean);
  ASSERT_FALSE(invalid.ok());
  EXPECT_NE(invalid.error().find("`open`"), std::string::npos);
  // Arguments that are not an object at all must come back as an error as well, without an
  // exception.
  EXPECT_FALSE(base::required_arg(Json(), "timer_split", "generation", base::decode::u64).ok());
}

TEST(StrictRecords, ExactMembersOrPositionalForm) {
  // The order of this list fixes the order of the decoded values. In the second row
  // presenceRevision is written first, yet slot 0 still holds focusGeneration (1) and slot 2
  // presenceRevision (3).
  auto names = {std::string_view("focusGeneration"), std::string_view("focusSequence"),
                std::string_view("presenceRevision")};
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"focusGeneration":1,"focusSequence":2,"presenceRevision":3})", nullptr},
      {R"({"presenceRevision":3,"focusGeneration":1,"focusSequence":2})", nullptr},
      {"[1,2,3]", nullptr},
      {"[1,2]", "invalid length 2, expected struct ViewStamp with 3 elements"},
      {R"({"focusGeneration":1,"focusSequence":2})", "missing field `presenceRevision`"},
      {R"({"focusGeneration":1,"focusSequence":2,"presenceRevision":3,"x":0})",
       "unknown field `x`, expected one of `focusGeneration`, `focusSequence`, `presenceRevision`"},
      {"7", "invalid type: integer `7`, expected struct ViewStamp"},
  };
  for (const auto& c : cases) {
    auto r = base::decode::record(parse(c.json), "ViewStamp", names);
    if (c.error == nullptr) {
      // The streamed r.error() is evaluated only when the assertion fails, so it is not called on
      // a successful result. ASSERT also keeps r.value() below from being reached on a refused
      // row.
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
      EXPECT_EQ(r.value()[0], 1);
      EXPECT_EQ(r.value()[2], 3);
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(StrictRecords, RepeatedMemberNamesAreRefusedAtParse) {
  // Names must differ within one object only: "b" may occur in both "a" and "c". Below, an equal
  // value does not excuse a repeat, and a repeat is found at depth too. Broken syntax gives the
  // same empty result.
  EXPECT_TRUE(base::parse_json_unique_keys(R"({"a":{"b":1},"c":{"b":2}})").has_value());
  EXPECT_FALSE(base::parse_json_unique_keys(R"({"a":1,"a":1})").has_value());
  EXPECT_FALSE(base::parse_json_unique_keys(R"({"args":{"record":{"kind":"today","kind":"today"}}})").has_value());
  EXPECT_FALSE(base::parse_json_unique_keys("{").has_value());
}

// `depth` containers in all, alternating arrays and objects, with `inner`
// at the bottom.
std::string nested(int depth, const std::string& inner = "1") {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "[" : "{\"k\":";
    // Closers go in at the front because the container opened last must close first. nested(3)
    // gives [{"k":[1]}].
    close.insert(0, i % 2 == 0 ? "]" : "}");
  }
  return open + inner + close;
}

TEST(JsonDepth, DeeperThan128LevelsIsRefusedByEveryReader) {
  struct Case {
    std::string text;
    std::optional<base::JsonFault> unique;  // none: accepted
    std::optional<base::JsonFault> plain;
  };
  const auto too_deep = base::JsonFault::TooDeep;
  // The rows with an inner container probe the count: nested(127) around an object makes 128,
  // still allowed, so its repeated name is what gets reported; nested(128) around an empty [] or
  // {} makes 129 and is refused. The 200,000 unclosed brackets must report TooDeep, not Syntax, so
  // the bound has to act before the end of the text is reached.
  const Case cases[] = {
      {nested(1), std::nullopt, std::nullopt},
      {nested(128), std::nullopt, std::nullopt},
      {nested(127, "{\"a\":1,\"a\":2}"), base::JsonFault::RepeatedName, std::nullopt},
      {nested(129), too_deep, too_deep},
      {nested(128, "[]"), too_deep, too_deep},
      {nested(128, "{}"), too_deep, too_deep},
      {nested(100'000), too_deep, too_deep},
      {std::string(200'000, '['), too_deep, too_deep},
      {"[" + nested(128) + "," + nested(1) + "]", too_deep, too_deep},
      {nested(5, "x"), base::JsonFault::Syntax, base::JsonFault::Syntax},
  };
  for (const auto& c : cases) {
    // The text is cut because some rows are hundreds of kilobytes long; the full size still tells
    // rows with the same beginning apart.
    const auto label = c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)";
    for (bool unique : {true, false}) {
      auto r = base::read_json(c.text, unique);
      const auto& want = unique ? c.unique : c.plain;
      ASSERT_EQ(r.ok(), !want.has_value()) << label;
      if (want) {
        EXPECT_EQ(r.error(), *want) << label;
      }
      // The two readers returning an optional must accept and refuse exactly what read_json does
      // with the matching flag; they merely drop the reason.
      const auto legacy = unique ? base::parse_json_unique_keys(c.text) : base::parse_json(c.text);
      EXPECT_EQ(legacy.has_value(), !want.has_value()) << label;
    }
  }
  EXPECT_EQ(base::describe(too_deep), "nested deeper than 128 levels");
}

// An object of `n` members "m0", "m1", ... with `value` as each value; with
// `repeat`, the last member takes the first one's name.
std::string object_of(std::size_t n, const std::string& value = "0", bool repeat = false) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    // With `repeat` the last index is replaced by 0, so object_of(3, "0", true) gives
    // {"m0":0,"m1":0,"m0":0}. The count stays n, which lets the count bound and the repeat check
    // be tested against each other.
    text += "\"m" + std::to_string(repeat && i + 1 == n ? 0 : i) + "\":" + value;
  }
  return text + "}";
}

// An object of 256 members whose last one holds `inner`.
std::string with_last_member(const std::string& inner) {
  const std::string first = object_of(255);
  // Drops the closing brace of a 255-member object and adds the 256th member before closing it
  // again.
  return first.substr(0, first.size() - 1) + ",\"last\":" + inner + "}";
}

// Members are counted per object, the nested ones' apart; past the bound the
// text is refused, and below it a repeated name is still found.
TEST(JsonMembers, ObjectsOfMoreThan256MembersAreRefusedByEveryReader) {
  struct Case {
    std::string label;
    std::string text;
    std::optional<base::JsonFault> unique;  // none: accepted
    std::optional<base::JsonFault> plain;
  };
  const auto too_many = base::JsonFault::TooManyMembers;
  const auto repeated = base::JsonFault::RepeatedName;
  // The last two rows fix which fault wins. With 256 members the repeat is reported, and only by
  // the reader that asks for unique names. With 257 members there are just 256 different names,
  // yet the count is what refuses the text, so members are counted and not distinct names.
  const Case cases[] = {
      {"256", object_of(256), std::nullopt, std::nullopt},
      {"257", object_of(257), too_many, too_many},
      {"200,000", object_of(200'000), too_many, too_many},
      {"257 nested in an array", "[1," + object_of(257) + "]", too_many, too_many},
      {"256 in the last member of 256", with_last_member(object_of(256)), std::nullopt, std::nullopt},
      {"257 in the last member of 256", with_last_member(object_of(257)), too_many, too_many},
      {"many objects of 256", "[" + object_of(256) + "," + object_of(256) + "," + object_of(256) + "]", std::nullopt,
       std::nullopt},
      {"the first name again as the 256th", object_of(256, "0", true), repeated, std::nullopt},
      {"the first name again as the 257th", object_of(257, "0", true), too_many, too_many},
  };
  for (const auto& c : cases) {
    for (bool unique : {true, false}) {
      // Attaches the row and the mode to each failure in this scope, which is why the assertions
      // below stream nothing themselves.
      SCOPED_TRACE(c.label + (unique ? ", unique names" : ""));
      const auto r = base::read_json(c.text, unique);
      const auto& want = unique ? c.unique : c.plain;
      ASSERT_EQ(r.ok(), !want.has_value());
      if (want) EXPECT_EQ(r.error(), *want);
      const auto legacy = unique ? base::parse_json_unique_keys(c.text) : base::parse_json(c.text);
      EXPECT_EQ(legacy.has_value(), !want.has_value());
    }
  }
  EXPECT_EQ(base::describe(too_many), "an object has more than 256 members");
}

TEST(OrderedJson, KeepsInsertionOrderCompact) {
  // The members are added in an order that is not alphabetical, so a sorting container would put
  // "awaiting" first and fail.
  Json v = Json::object();
  v["state"] = "idle";
  v["planned"] = nullptr;
  v["awaiting"] = false;
  EXPECT_EQ(base::to_line(v), R"({"state":"idle","planned":null,"awaiting":false})");
  // A lone 0xFF byte is not valid UTF-8. It is written as U+FFFD (EF BF BD) and does not make
  // serialisation fail.
  EXPECT_EQ(base::to_line(Json("\xff")), "\"\xEF\xBF\xBD\"");
}

TEST(PoisonMutex, ExceptionThroughAGuardPoisons) {
  base::PoisonMutex<int> m(1);
  {
    auto g = m.lock();
    EXPECT_FALSE(g.poisoned());
    *g = 2;
  }
  EXPECT_FALSE(m.is_poisoned());
  try {
    // The guard records the number of exceptions in flight when it takes the lock, here 0. While
    // the throw below unwinds, its destructor sees 1, which is more, and sets the flag before the
    // mutex is released.
    auto g = m.lock();
    *g = 3;
    throw std::runtime_error("observer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  // Poisoning neither blocks later holders nor rolls anything back: the lock is granted, the guard
  // reports the flag, and the half-finished write of 3 is still there.
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 3);
}

TEST(PoisonMutex, GuardTakenWhileUnwindingDoesNotPoison) {
  base::PoisonMutex<int> m;
  struct Cleanup {
    base::PoisonMutex<int>* m;
    ~Cleanup() {
      // Taken while the exception is already in flight, so the guard records 1 and finds 1 again
      // when it is destroyed. Only an increase poisons, so cleanup code that finishes normally
      // leaves the flag alone.
      auto g = m->lock();
      *g += 1;
    }
  };
  try {
    // Must be built before the throw, since unwinding is what runs its destructor.
    Cleanup c{&m};
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, TryLockTellsBusyFromPoisoned) {
  base::PoisonMutex<int> m(1);
  {
    auto held = m.lock();
    EXPECT_FALSE(m.try_lock());  // busy, not waited for
  }
  auto free = m.try_lock();
  ASSERT_TRUE(free);
  EXPECT_FALSE(free->poisoned());
  // `free` would otherwise hold the mutex to the end of the test, and the later try_lock calls
  // need it released.
  free.reset();
  try {
    auto g = m.try_lock();
    throw std::runtime_error("publisher failed");
  } catch (const std::runtime_error&) {
  }
  // An empty optional means busy and nothing else. A poisoned state is still handed out, and the
  // caller has to ask the guard.
  auto poisoned = m.try_lock();
  ASSERT_TRUE(poisoned);
  EXPECT_TRUE(poisoned->poisoned());
}

TEST(NamedThreads, FullNamesAreKeptAndEscapesContained) {
  // Written on the other thread and read here without a lock; join() orders the two, so each read
  // must come after it.
  std::optional<std::string> seen;
  auto t = base::spawn_named("pelorine-measurement-sender", [&] { seen = base::current_thread_name(); });
  t.join();
  EXPECT_EQ(seen, "pelorine-measurement-sender");
  // Two names that agree in their first 15 bytes stay apart for the OS.
  std::string os_names[2];
  const char* full[2] = {"pelorine-measurement", "pelorine-measurement-sender"};
  // Both full names would be cut to the same 15 bytes. These short forms have 13 and 14 bytes and
  // reach the OS uncut.
  const char* shown[2] = {"pelorine-meas", "pelorine-msend"};
  for (int i = 0; i < 2; ++i) {
    auto named = base::spawn_named(
        full[i],
        [&, i] {
          // Linux limits a thread name to 16 bytes with the terminating zero, so this buffer holds
          // the longest one.
          char buf[16] = {};
          pthread_getname_np(pthread_self(), buf, sizeof buf);
          os_names[i] = buf;
          seen = base::current_thread_name();
        },
        std::string(shown[i]));
    named.join();
    EXPECT_EQ(os_names[i], shown[i]);
    EXPECT_EQ(seen, full[i]);
  }
  // An exception leaving a thread's function would call std::terminate and end the whole test
  // program; getting past join() is the check.
  auto failing = base::spawn_named("pelorine-timer", [] { throw std::runtime_error("contained"); });
  failing.join();
  bool ran = false;
  // The call joins before it returns, so `ran` needs no synchronisation.
  EXPECT_TRUE(base::run_on_thread_with_stack(8 * 1024 * 1024, [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

}  // namespace
