/*
 * Checks how a start time becomes a day, a deadline and a grouping key, which version texts a
 * build may carry, and how snapshots and operation states survive a trip through JSON. Most inputs
 * come from operation_at or from kGolden, the expected text of golden_snapshot, and the tables
 * then change one detail per row. Expected days begin at midnight nine hours ahead of UTC, which
 * is 15:00 UTC. The time test changes TZ for the whole process through ScopedTz, so it must not
 * share the process with threads that read the environment.
 */
#include "measurement/daily.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "measurement/consent.hpp"
#include "support/scripted_random.hpp"

namespace measurement::daily {
namespace {

// Later than any day start in the table plus 691,200 seconds, so deadline() returns the eight-day
// limit there and not the interval end.
constexpr std::int64_t kFarFuture = 400'000'000'000;

// Varies just the start time. The interval name "m" and the build stay fixed, which is why the
// expected keys begin with "m:" and contain 1.4.0.
OperationData operation_at(std::int64_t t) {
  return {"0f8e4c2a-1b3d-4e5f-8a6b-7c8d9e0f1a2b", "m", t, this_build(), OperationKind::session(StartTrigger::Manual)};
}

// Sets TZ for one scope and puts the earlier state back in the destructor, so an ASSERT that
// returns early from the test still restores it. tzset must follow each change for the C library
// to take it up.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The text is copied at once because setenv may invalidate the pointer that getenv returned.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty text; the destructor
  // then unsets it.
  std::optional<std::string> old_;
};

// The same answers whatever the process's time zone: nothing here may read
// local time, and times before 1970 need floor division.
TEST(DailyTime, DayStartDeadlineKeyAndUtcInEveryTimeZone) {
  struct Case {
    std::int64_t t;
    std::int64_t day_start;
    const char* jst_day;  // nullptr: out of range
    const char* utc;      // nullptr: out of range
  };
  // Rows sit on either side of a boundary. For 1,704,121,199, adding 32,400 gives 1,704,153,599,
  // flooring to a multiple of 86,400 gives 1,704,067,200, and taking 32,400 off again gives
  // 1,704,034,800; one second later the next day starts. The two texts leave the range at
  // different times: at 253,402,268,400 UTC is still in year 9999 while the day nine hours ahead
  // is in year 10000, and at -62,167,219,201 it is the UTC text that falls before year 0.
  const Case cases[] = {
      {1'704'121'199, 1'704'034'800, "2024-01-01", "2024-01-01T14:59:59Z"},
      {1'704'121'200, 1'704'121'200, "2024-01-02", "2024-01-01T15:00:00Z"},
      {-1, -32'400, "1970-01-01", "1969-12-31T23:59:59Z"},
      {0, -32'400, "1970-01-01", "1970-01-01T00:00:00Z"},
      // Truncating division would give -32,400 and 1970-01-01.
      {-32'401, -118'800, "1969-12-31", "1969-12-31T14:59:59Z"},
      {253'402'300'799, 253'402'268'400, nullptr, "9999-12-31T23:59:59Z"},
      {253'402'300'800, 253'402'268'400, nullptr, nullptr},
      {-62'167'219'200, -62'167'251'600, "0000-01-01", "0000-01-01T00:00:00Z"},
      {-62'167'219'201, -62'167'251'600, "0000-01-01", nullptr},
      {-62'167'251'601, -62'167'338'000, nullptr, nullptr},
      {253'402'268'399, 253'402'182'000, "9999-12-31", "9999-12-31T14:59:59Z"},
      {253'402'268'400, 253'402'268'400, nullptr, "9999-12-31T15:00:00Z"},
  };
  // Tokyo alone would hide a function that reads local time, since its offset is the nine hours
  // expected anyway. UTC and the half-hour offset of St John's would expose it.
  for (const char* tz : {"UTC", "Asia/Tokyo", "America/St_Johns"}) {
    ScopedTz scoped(tz);
    for (const Case& c : cases) {
      // Names the zone and the time in a failure, as the same rows run once per zone.
      SCOPED_TRACE(std::string(tz) + " t=" + std::to_string(c.t));
      EXPECT_EQ(day_start(c.t), c.day_start);
      EXPECT_EQ(deadline(day_start(c.t), kFarFuture), c.day_start + 691'200);
      // The key holds the day start and not the time itself, so operations of one day share it: t
      // = -1 and t = 0 both give "m:-32400:1.4.0:1".
      EXPECT_EQ(key(operation_at(c.t)), "m:" + std::to_string(c.day_start) + ":1.4.0:1");
      auto day = jst_day(c.t);
      if (c.jst_day) {
        // ASSERT ends the test here, so value() is not read from a failed result.
        ASSERT_TRUE(day.ok());
        EXPECT_EQ(day.value(), c.jst_day);
      } else {
        ASSERT_FALSE(day.ok());
        EXPECT_EQ(day.error(), codes::kInvalidTime);
      }
      auto u = utc(c.t);
      if (c.utc) {
        ASSERT_TRUE(u.ok());
        EXPECT_EQ(u.value(), c.utc);
      } else {
        ASSERT_FALSE(u.ok());
        EXPECT_EQ(u.error(), codes::kInvalidTime);
      }
    }
  }
}

// The first case has both limits equal, as 1,704,034,800 + 691,200 is 1,704,726,000. In the second
// the interval ends sooner and wins.
TEST(DailyTime, DeadlineIsTheIntervalEndWhenEarlierAndNeverOverflows) {
  EXPECT_EQ(deadline(1'704'034'800, 1'704'726'000), 1'704'726'000);
  EXPECT_EQ(deadline(1'704'034'800, 1'704'100'000), 1'704'100'000);
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Adding 691,200 to max - 10 does not fit in 64 signed bits, so the sum cannot simply be formed
  // and compared with the interval end.
  EXPECT_EQ(deadline(max - 10, max), max);
  // Shifting max by 32,400 before flooring would overflow too. The result still has to lie at or
  // before the time and less than one day behind it.
  EXPECT_LE(day_start(max), max);
  EXPECT_GT(day_start(max), max - 86'400);
  // A day start can lie up to 86,399 seconds before its time, so the 100,000 seconds above the
  // minimum keep the true answer representable.
  EXPECT_LE(day_start(std::numeric_limits<std::int64_t>::min() + 100'000),
            std::numeric_limits<std::int64_t>::min() + 100'000);
}

// The accepted form is three dotted numbers with an optional suffix after a hyphen. Leading zeros
// pass but a five-digit number does not, and a suffix may hold inner hyphens but no empty part,
// final hyphen or non-ASCII letter. The length limit is 64 bytes: "1.4.0-" has 6, so 58 more
// letters pass and 59 fail.
TEST(BuildContext, ValidByVersionText) {
  const std::pair<std::string, bool> cases[] = {
      {"1.4.0", true},
      {"0.0.0", true},
      {"01.002.0003", true},
      {"1.4.0-beta.2", true},
      {"1.4.0-rc-1", true},
      {"1.4", false},
      {"1.4.0.1", false},
      {"10000.0.0", false},
      {"1.4.", false},
      {"1.4.0-", false},
      {"1.4.0-beta..2", false},
      {"1.4.0+5", false},
      {"v1.4.0", false},
      {"1.4.0-beta-", false},
      {"1.4.0-bé", false},
      {"", false},
      {"1.4.0-" + std::string(58, 'a'), true},
      {"1.4.0-" + std::string(59, 'a'), false},
  };
  for (const auto& [version, valid] : cases) {
    SCOPED_TRACE(version);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((BuildContext{version, OsFamily::Windows, Architecture::Unknown}.valid()), valid);
  }
  EXPECT_TRUE(this_build().valid());
}

// Compared byte for byte, so member order and spacing count. The counters run from 1 to 17 without
// repeats, so two swapped members change the text.
constexpr std::string_view kGolden =
    R"({"schemaVersion":1,"eventName":"usage_day_updated","eventId":"5d3c1a2b-9e8f-4a7b-b6c5-d4e3f2a1b0c9",)"
    R"("measurementId":"0f8e4c2a-1b3d-4e5f-8a6b-7c8d9e0f1a2b","consentVersion":"v1","revision":3,)"
    R"("jstDay":"2024-01-02","appVersion":"1.4.0","osFamily":"macos","architecture":"x64","channel":"pilot",)"
    R"("subject":{"startedAt":"2024-01-01T00:00:00Z","expiresAt":"2024-03-31T00:00:00Z",)"
    R"("entryAppVersion":"1.3.9","entryOsFamily":"windows","origin":"reset"},)"
    R"("counters":{"manualStarts":1,"automaticStarts":2,"unknownStarts":3,"completedSessions":4,)"
    R"("abandonedSessions":5,"copresentCompletedSessions":6},)"
    R"("copresence":{"within30s":7,"notReached":8,"hidden":9,"connectionFailed":10,"unknown":11},)"
    R"("connection":{"attempts":12,"succeeded":13,"failed":14},"update":{"attempts":15,"succeeded":16,"failed":17},)"
    R"("quality":{"droppedCount":9007199254740991,"incomplete":true}})";

// Builds the value that kGolden spells out. Members not assigned here, such as the channel and
// architecture, keep their defaults, which must match "pilot" and "x64" in the text.
UsageDaySnapshot golden_snapshot() {
  UsageDaySnapshot s;
  s.event_id = "5d3c1a2b-9e8f-4a7b-b6c5-d4e3f2a1b0c9";
  s.measurement_id = "0f8e4c2a-1b3d-4e5f-8a6b-7c8d9e0f1a2b";
  s.consent_version = "v1";
  s.revision = 3;
  s.jst_day = "2024-01-02";
  s.app_version = "1.4.0";
  s.subject = {"2024-01-01T00:00:00Z", "2024-03-31T00:00:00Z", "1.3.9", OsFamily::Windows, Origin::Reset};
  s.counters = {1, 2, 3, 4, 5, 6};
  s.copresence = {7, 8, 9, 10, 11};
  s.connection = {12, 13, 14};
  s.update = {15, 16, 17};
  // Too large for 32 bits, so a narrower count anywhere on the way would change the text.
  s.quality = {9'007'199'254'740'991, true};
  return s;
}

TEST(Snapshot, EncodesInMemberOrderAndDecodesBack) {
  auto text = encode(golden_snapshot());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), kGolden);
  auto back = decode_snapshot(text.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), golden_snapshot());

  // The upload body is a JSON array of the encoded snapshots, joined without spaces; no snapshots
  // give an empty array and not an error.
  const UsageDaySnapshot two[] = {golden_snapshot(), golden_snapshot()};
  EXPECT_EQ(upload_body(two).value(), "[" + std::string(kGolden) + "," + std::string(kGolden) + "]");
  EXPECT_EQ(upload_body({}).value(), "[]");
}

// Changes the first match in the golden text. It returns a value, so it cannot use ASSERT; if the
// text is not found, EXPECT records the failure and replace then throws on npos.
std::string replaced(std::string_view from, std::string_view to) {
  std::string s(kGolden);
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(Snapshot, DecodeRefusals) {
  // Each row spoils the golden text in one way. 3.0 is refused although it is whole,
  // 18446744073709551616 is one more than 64 unsigned bits hold, and 256 is one more than 8 bits
  // hold.
  const std::pair<const char*, std::string> refused[] = {
      {"extra member", replaced(R"("schemaVersion":1,)", R"("schemaVersion":1,"extra":0,)")},
      {"repeated member", replaced(R"("revision":3,)", R"("revision":3,"revision":4,)")},
      {"missing quality", replaced(R"(,"quality":{"droppedCount":9007199254740991,"incomplete":true})", "")},
      {"unknown architecture", replaced(R"("x64")", R"("x86")")},
      {"negative revision", replaced(R"("revision":3)", R"("revision":-1)")},
      {"fractional revision", replaced(R"("revision":3)", R"("revision":3.0)")},
      {"revision as text", replaced(R"("revision":3)", R"("revision":"3")")},
      {"revision beyond 64 bits", replaced(R"("revision":3)", R"("revision":18446744073709551616)")},
      {"schemaVersion above 255", replaced(R"("schemaVersion":1)", R"("schemaVersion":256)")},
      {"null member", replaced(R"("jstDay":"2024-01-02")", R"("jstDay":null)")},
      {"unknown nested member", replaced(R"("failed":14})", R"("failed":14,"x":1})")},
      {"boolean as number", replaced(R"("incomplete":true)", R"("incomplete":1)")},
      {"trailing data", std::string(kGolden) + " {}"},
      {"not an object", "[]"},
      {"empty", ""},
      {"deep nesting", replaced(R"("revision":3)", R"("revision":)" + std::string(200, '[') + std::string(200, ']'))},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    auto r = decode_snapshot(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), codes::kStoreUnavailable);
  }
  // The decoder hands over a version other than 1 as it finds it, so a caller that cares about the
  // version has to compare it.
  EXPECT_EQ(decode_snapshot(replaced(R"("schemaVersion":1)", R"("schemaVersion":2)")).value().schema_version, 2);
  EXPECT_TRUE(decode_snapshot(" \n" + std::string(kGolden) + "\t\r\n ").ok());
}

TEST(OperationStateJson, RoundTripAndTolerance) {
  OperationState s{operation_at(1'704'121'199), true, false, true};
  auto text = encode(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(),
            R"({"operation":{"id":"0f8e4c2a-1b3d-4e5f-8a6b-7c8d9e0f1a2b","interval":"m","started_at":1704121199,)"
            R"("build":{"appVersion":"1.4.0","osFamily":"macos","architecture":"x64"},"kind":{"Session":"manual"}},)"
            R"("finished":true,"diagnosed":false,"interrupted":true})");
  EXPECT_EQ(decode_state(text.value()).value(), s);

  // Covers the kinds that carry no start trigger, a trigger other than manual, and a start time
  // before 1970.
  for (auto kind :
       {OperationKind::connection(), OperationKind::update(), OperationKind::session(StartTrigger::Unknown)}) {
    OperationState k{operation_at(-5), false, true, false};
    k.operation.kind = kind;
    EXPECT_EQ(decode_state(encode(k).value()).value(), k);
  }

  // Unknown members are skipped, except inside the build context.
  std::string extra = text.value();
  // One unknown member goes into the outer object and one into the operation. The first holds a
  // nested object and array, so skipping has to pass over a whole value.
  extra.insert(extra.find(R"("finished")"), R"("later":{"a":[1,2]},)");
  extra.insert(extra.find(R"("build")"), R"("note":"x",)");
  EXPECT_EQ(decode_state(extra).value(), s);

  // A session needs its trigger, so the bare text "Session" is refused as well as an unknown
  // trigger or kind. Repeated and missing members are refused here too, despite the tolerance for
  // unknown ones.
  const std::pair<std::string, std::string> refused[] = {
      {R"("architecture":"x64")", R"("architecture":"x64","x":1)"},
      {R"({"Session":"manual"})", R"({"Session":"sometimes"})"},
      {R"({"Session":"manual"})", R"("Session")"},
      {R"({"Session":"manual"})", R"("Download")"},
      {R"("interrupted":true)", R"("interrupted":true,"finished":true)"},
      {R"(,"interrupted":true)", ""},
  };
  for (const auto& [from, to] : refused) {
    SCOPED_TRACE(to);
    std::string bad = text.value();
    bad.replace(bad.find(from), from.size(), to);
    EXPECT_FALSE(decode_state(bad).ok());
  }
}

TEST(EmptySnapshot, FilledFromTheOperationAndTheInterval) {
  testing_support::ScriptedRandom random;
  ActiveInterval interval;
  interval.measurement_id = "0f8e4c2a-1b3d-4e5f-8a6b-7c8d9e0f1a2b";
  interval.consent_version = "v1";
  interval.started_at = 1'704'067'200;
  // 7,776,000 seconds are 90 days, which gives the 2024-03-31 expected below.
  interval.expires_at = 1'704'067'200 + 7'776'000;

  // No entry context: refused before anything is drawn.
  auto missing = empty(operation_at(1'704'121'200), interval, random);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), codes::kMetadataMissing);
  EXPECT_EQ(random.draws(), 0u);

  // The entry context differs from the operation's build, so the checks show the source of each
  // member: the subject takes 1.3.9 and Windows from the entry, while os_family is the build's
  // macOS.
  interval.entry = EntryContext{{"1.3.9", OsFamily::Windows, Architecture::Arm64}, Origin::Reset, Channel::Test};
  auto s = empty(operation_at(1'704'121'200), interval, random);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(is_uuid(s->event_id));
  EXPECT_EQ(s->jst_day, "2024-01-02");
  EXPECT_EQ(s->revision, 0u);
  EXPECT_EQ(s->channel, Channel::Test);
  EXPECT_EQ(s->os_family, OsFamily::Macos);
  EXPECT_EQ(s->subject,
            (Subject{"2024-01-01T00:00:00Z", "2024-03-31T00:00:00Z", "1.3.9", OsFamily::Windows, Origin::Reset}));
  EXPECT_EQ(s->counters, Counters{});
  EXPECT_EQ(s->quality, Quality{});

  random.fail_from_now();
  auto failed = empty(operation_at(1'704'121'200), interval, random);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), codes::kRandomUnavailable);

  // The random source still fails here, yet the answer is kInvalidTime, so the time must be
  // checked before anything is drawn.
  auto out_of_range = empty(operation_at(253'402'300'800), interval, random);
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error(), codes::kInvalidTime);
}

}  // namespace
}  // namespace measurement::daily
