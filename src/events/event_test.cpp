/*
 * Pins the text form of analytics events in both directions. Events built in code are written out
 * and compared as exact strings, alone and inside an envelope. JSON from the page goes through
 * read_event, which must give an event that writes back as expected, or an error holding a given
 * phrase. Between the two stand the rules that turn counts and durations into buckets and seconds
 * into UTC times. The larger tests run a table through one loop, so a new case is a new row.
 */
#include "events/event.hpp"

#include <gtest/gtest.h>

#include "events/envelope.hpp"
#include "events/read.hpp"

namespace events {
namespace {

// Comparing the written text instead of JSON values makes a changed member order fail a test.
std::string line(const AnalyticsEvent& e) { return base::to_line(to_json(e)); }

// The rows stand in the order of the EventKind values, one for each kind. This lets one loop check
// the written text, the number behind each kind and the completeness of the table.
TEST(AnalyticsEventTest, WritesEveryKindWithMembersInDeclaredOrder) {
  struct Case {
    AnalyticsEvent event;
    const char* json;
  };
  // The empty app_opened record is written with launchSource "direct", so that is what the record
  // holds by default. The 65535 row shows the largest 16-bit minute count written unchanged.
  const Case cases[] = {
      {AnalyticsEvent::app_opened({}), R"({"eventName":"app_opened","properties":{"launchSource":"direct"}})"},
      {AnalyticsEvent::onboarding_viewed({OnboardingStep::Three}),
       R"({"eventName":"onboarding_viewed","properties":{"step":"three"}})"},
      {AnalyticsEvent::onboarding_completed({DurationBucket::OneToThreeMinutes}),
       R"({"eventName":"onboarding_completed","properties":{"durationBucket":"one_to_three_minutes"}})"},
      {AnalyticsEvent::session_started({25, PresenceBand::Zero, EntrySurface::WaitingCard, StartTrigger::Manual}),
       R"({"eventName":"session_started","properties":{"plannedMinutes":25,"presenceBand":"zero","entrySurface":"waiting_card","startTrigger":"manual"}})"},
      {AnalyticsEvent::session_completed({65535, false}),
       R"({"eventName":"session_completed","properties":{"elapsedMinutes":65535,"presenceSeen":false}})"},
      {AnalyticsEvent::session_abandoned({ElapsedBucket::TwentyPlusMinutes, ReasonCategory::SystemSleep}),
       R"({"eventName":"session_abandoned","properties":{"elapsedBucket":"twenty_plus_minutes","reasonCategory":"system_sleep"}})"},
      {AnalyticsEvent::break_started({5}), R"({"eventName":"break_started","properties":{"plannedMinutes":5}})"},
      {AnalyticsEvent::presence_visibility_changed({VisibilityMode::Weak}),
       R"({"eventName":"presence_visibility_changed","properties":{"mode":"weak"}})"},
      {AnalyticsEvent::error_observed({ErrorCode::TimerUnavailable, ErrorSurface::Session}),
       R"({"eventName":"error_observed","properties":{"errorCode":"timer_unavailable","surface":"session"}})"},
      {AnalyticsEvent::presence_connected({LatencyBucket::Unknown}),
       R"({"eventName":"presence_connected","properties":{"latencyBucket":"unknown"}})"},
      {AnalyticsEvent::presence_band_changed({PresenceBand::OneToThree, PresenceBand::FourToSeven}),
       R"({"eventName":"presence_band_changed","properties":{"previousBand":"one_to_three","newBand":"four_to_seven"}})"},
      {AnalyticsEvent::real_presence_seen({95, CountBucket::OneToThree}),
       R"({"eventName":"real_presence_seen","properties":{"secondsFromStart":95,"countBucket":"one_to_three"}})"},
      {AnalyticsEvent::ambient_sound_enabled({AmbientSoundKind::Rain}),
       R"({"eventName":"ambient_sound_enabled","properties":{"sound":"rain"}})"},
      {AnalyticsEvent::ambient_sound_disabled({AmbientSoundKind::Rain}),
       R"({"eventName":"ambient_sound_disabled","properties":{"sound":"rain"}})"},
      {AnalyticsEvent::end_chime_enabled({EndChimeKind::Bell}),
       R"({"eventName":"end_chime_enabled","properties":{"sound":"bell"}})"},
      {AnalyticsEvent::end_chime_disabled({EndChimeKind::Wood}),
       R"({"eventName":"end_chime_disabled","properties":{"sound":"wood"}})"},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(line(c.event), c.json);
    // The first row must be kind 0, the second kind 1, and so on up to end_chime_disabled at 15.
    // Moving or inserting an enumerator shifts the values behind it and fails here, with the row's
    // JSON in the message.
    EXPECT_EQ(static_cast<std::size_t>(c.event.kind()), index++) << c.json;
  }
  // The loop leaves index at the number of rows, 16, so a kind that is counted but has no row is
  // noticed here.
  EXPECT_EQ(index, kEventKindCount);
}

// Ambient sound on and off share one record type, and so do the two end chime kinds. The record
// alone therefore can't tell the kind, and make has to be given both and check that they fit.
TEST(AnalyticsEventTest, MakeRefusesARecordOfAnotherKind) {
  EXPECT_FALSE(AnalyticsEvent::make(EventKind::EndChimeEnabled, AmbientSoundChanged{AmbientSoundKind::Rain}));
  EXPECT_TRUE(AnalyticsEvent::make(EventKind::AmbientSoundDisabled, AmbientSoundChanged{AmbientSoundKind::Night}));
}

// The checks sit on both sides of each limit, where an off-by-one change would show. A presence of
// 12 still falls in FourToSeven, so that band does not end at the 7 in its name.
TEST(AnalyticsEventTest, BucketRules) {
  EXPECT_EQ(presence_band(0), PresenceBand::Zero);
  EXPECT_EQ(presence_band(1), PresenceBand::OneToThree);
  EXPECT_EQ(presence_band(3), PresenceBand::OneToThree);
  EXPECT_EQ(presence_band(4), PresenceBand::FourToSeven);
  EXPECT_EQ(presence_band(12), PresenceBand::FourToSeven);

  // A count of zero has no bucket at all, unlike presence_band(0), which has a Zero band of its
  // own.
  EXPECT_EQ(count_bucket(0), std::nullopt);
  EXPECT_EQ(count_bucket(3), CountBucket::OneToThree);
  EXPECT_EQ(count_bucket(4), CountBucket::FourToSeven);

  // Elapsed time is in seconds and each limit belongs to the upper bucket: 300 is exactly five
  // minutes and 1200 exactly twenty.
  EXPECT_EQ(elapsed_bucket(299), ElapsedBucket::UnderFiveMinutes);
  EXPECT_EQ(elapsed_bucket(300), ElapsedBucket::FiveToNineteenMinutes);
  EXPECT_EQ(elapsed_bucket(1199), ElapsedBucket::FiveToNineteenMinutes);
  EXPECT_EQ(elapsed_bucket(1200), ElapsedBucket::TwentyPlusMinutes);

  // Durations are in milliseconds. Here the middle bucket includes both of its ends, so exactly
  // three minutes, 180'000, is still OneToThreeMinutes and one millisecond more is not.
  EXPECT_EQ(duration_bucket(59'999), DurationBucket::UnderOneMinute);
  EXPECT_EQ(duration_bucket(60'000), DurationBucket::OneToThreeMinutes);
  EXPECT_EQ(duration_bucket(180'000), DurationBucket::OneToThreeMinutes);
  EXPECT_EQ(duration_bucket(180'001), DurationBucket::OverThreeMinutes);

  // Whole minutes are kept and the rest is dropped, so 119 seconds give 1. 4'000'000 seconds are
  // 66'666 minutes, more than 16 bits hold, and the result stops at 65535 instead of wrapping.
  EXPECT_EQ(minutes_from_secs(4'000'000), 65535);
  EXPECT_EQ(minutes_from_secs(119), 1);
  EXPECT_EQ(minutes_from_secs(0), 0);
  EXPECT_EQ(saturate_u16(65535), 65535);
  // This is the value that tells saturation from a plain cast, which would turn 65536 into 0. The
  // all-ones value below would give 65535 either way.
  EXPECT_EQ(saturate_u16(65536), 65535);
  EXPECT_EQ(saturate_u16(~std::uint64_t{0}), 65535);
}

// The whole line is compared, so the order of the envelope's members is fixed along with their
// values. schemaVersion and osFamily appear in the output although the test sets neither.
TEST(EventEnvelopeTest, WritesMembersInWireOrderWithoutParticipant) {
  EventEnvelope env{
      .event_id = "event_00112233445566778899aabbccddeeff",
      .event = AnalyticsEvent::session_completed({25, false}),
      .occurred_at = *rfc3339_utc(1'797'315'673),
      .install_id = "install_ffeeddccbbaa99887766554433221100",
      .session_id = "session_0123456789abcdef0123456789abcdef",
      .app_version = "1.4.0",
  };
  EXPECT_EQ(to_compact_json(env),
            R"({"eventId":"event_00112233445566778899aabbccddeeff","eventName":"session_completed",)"
            R"("properties":{"elapsedMinutes":25,"presenceSeen":false},"schemaVersion":2,)"
            R"("occurredAt":"2026-12-15T06:21:13Z","installId":"install_ffeeddccbbaa99887766554433221100",)"
            R"("sessionId":"session_0123456789abcdef0123456789abcdef","appVersion":"1.4.0","osFamily":"macos"})");

  env.event = AnalyticsEvent::app_opened({});
  // An envelope without a session leaves the sessionId member out altogether; it is not written as
  // null. The rest keeps its order.
  env.session_id.reset();
  env.occurred_at = *rfc3339_utc(0);
  EXPECT_EQ(to_compact_json(env),
            R"({"eventId":"event_00112233445566778899aabbccddeeff","eventName":"app_opened",)"
            R"("properties":{"launchSource":"direct"},"schemaVersion":2,"occurredAt":"1970-01-01T00:00:00Z",)"
            R"("installId":"install_ffeeddccbbaa99887766554433221100","appVersion":"1.4.0","osFamily":"macos"})");
}

// The rows go to both ends of the supported range and to the places where calendar arithmetic
// tends to slip: times before 1970, the leap day of 2000, and the step from four-digit to longer
// years.
TEST(EventEnvelopeTest, Rfc3339Times) {
  struct Case {
    std::int64_t secs;
    // No value means that the time can't be written and rfc3339_utc must refuse it.
    std::optional<std::string> text;
  };
  // Year 1 is the earliest accepted, so one second before its start is refused. From year 10000 on
  // the year carries a plus sign, as the row one second after the end of 9999 shows.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-86'400 * 365, "1969-01-01T00:00:00Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {253'402'300'800, "+10000-01-01T00:00:00Z"},
      {-62'135'596'800, "0001-01-01T00:00:00Z"},
      {-62'135'596'801, std::nullopt},
      {kMaxRfc3339Secs + 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.secs), c.text) << c.secs;
  // The limit itself must still be written; only the second after it is refused, in the last row
  // above. Its exact year is left open here: the text has to start with the plus sign of a long
  // year and end on the last second of a day.
  auto last = rfc3339_utc(kMaxRfc3339Secs);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->front(), '+');
  EXPECT_TRUE(last->ends_with("T23:59:59Z")) << *last;
}

// ---- reading what the page sends

TEST(ReadEventTest, AcceptsThePageShapes) {
  struct Case {
    const char* in;
    const char* written;  // the event as it is written back
  };
  // Members may come in any order and unknown ones are dropped, both beside and inside properties,
  // while the written form returns to the declared order. An absent startTrigger comes back as
  // "unknown". The values 0 and 65535 are the two ends of the accepted minute range.
  const Case cases[] = {
      {R"({"eventName":"session_started","properties":{"plannedMinutes":25,"presenceBand":"zero","entrySurface":"onboarding"}})",
       R"({"eventName":"session_started","properties":{"plannedMinutes":25,"presenceBand":"zero","entrySurface":"onboarding","startTrigger":"unknown"}})"},
      {R"({"properties":{"sound":"rain"},"eventName":"ambient_sound_enabled","extra":1})",
       R"({"eventName":"ambient_sound_enabled","properties":{"sound":"rain"}})"},
      {R"({"eventName":"break_started","properties":{"plannedMinutes":10,"note":"x"}})",
       R"({"eventName":"break_started","properties":{"plannedMinutes":10}})"},
      {R"({"eventName":"break_started","properties":{"plannedMinutes":65535}})",
       R"({"eventName":"break_started","properties":{"plannedMinutes":65535}})"},
      {R"({"eventName":"break_started","properties":{"plannedMinutes":0}})",
       R"({"eventName":"break_started","properties":{"plannedMinutes":0}})"},
      {R"({"eventName":"session_completed","properties":{"presenceSeen":false,"elapsedMinutes":3}})",
       R"({"eventName":"session_completed","properties":{"elapsedMinutes":3,"presenceSeen":false}})"},
      {R"({"eventName":"presence_connected","properties":{"latencyBucket":"over_five_seconds"}})",
       R"({"eventName":"presence_connected","properties":{"latencyBucket":"over_five_seconds"}})"},
      {R"({"eventName":"session_abandoned","properties":{"elapsedBucket":"under_five_minutes","reasonCategory":"crash_recovery"}})",
       R"({"eventName":"session_abandoned","properties":{"elapsedBucket":"under_five_minutes","reasonCategory":"crash_recovery"}})"},
  };
  for (const auto& c : cases) {
    auto r = read_event(base::Json::parse(c.in));
    // The check has to stop the test, because the next line takes the value of the result.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
    EXPECT_EQ(line(r.value()), c.written);
  }
}

// Only a telling part of each message is compared, so the wording around it can change without
// breaking the table.
TEST(ReadEventTest, RefusesWithTheFirstProblem) {
  struct Case {
    const char* in;
    const char* message_part;
  };
  // Several rows fix the order of checks: session_started with only a step reports plannedMinutes,
  // the first member read. Others fix strictness: 2.5e1 equals 25 but is refused as floating
  // point, and a null startTrigger is an error although an absent one is not. The twenty-digit
  // number doesn't fit 64 bits, so it reaches the reader as floating point too. The word "rain" is
  // valid for ambient sound but not for an end chime.
  const Case cases[] = {
      {R"({"eventName":"APP_OPENED","properties":{"launchSource":"direct"}})", "unknown variant `APP_OPENED`"},
      {R"({"eventName":"app_opened","properties":{}})", "missing field `launchSource`"},
      {R"({"eventName":"session_started","properties":{"step":"one"}})", "missing field `plannedMinutes`"},
      {R"({"eventName":"break_started","properties":{"plannedMinutes":65536}})", "integer `65536`"},
      {R"({"eventName":"break_started","properties":{"plannedMinutes":-1}})", "integer `-1`"},
      {R"({"eventName":"break_started","properties":{"plannedMinutes":25.0}})", "floating point"},
      {R"({"eventName":"break_started","properties":{"plannedMinutes":2.5e1}})", "floating point"},
      {R"({"eventName":"break_started","properties":{"plannedMinutes":"25"}})", "string \"25\""},
      {R"({"eventName":"break_started","properties":{"plannedMinutes":true}})", "boolean"},
      {R"({"eventName":"break_started","properties":{"plannedMinutes":null}})", "null"},
      {R"({"eventName":"break_started","properties":{"plannedMinutes":99999999999999999999}})", "floating point"},
      {R"({"eventName":"session_completed","properties":{"elapsedMinutes":1,"presenceSeen":1}})", "expected a boolean"},
      {R"({"eventName":"session_started","properties":{"plannedMinutes":25,"presenceBand":"zero","entrySurface":"onboarding","startTrigger":null}})",
       "null"},
      {R"({"eventName":"ambient_sound_enabled","properties":{"sound":"Rain"}})", "unknown variant `Rain`"},
      {R"({"eventName":"end_chime_enabled","properties":{"sound":"rain"}})", "unknown variant `rain`"},
      {R"({"eventName":"app_opened","properties":"direct"})", "invalid type: string"},
      {R"({"eventName":"app_opened","properties":null})", "invalid type: null"},
      {R"({"eventName":"app_opened"})", "missing field `properties`"},
      {R"({"properties":{"launchSource":"direct"}})", "missing field `eventName`"},
      {R"({"eventName":7,"properties":{}})", "integer `7`"},
      {R"({"eventName":["app_opened"],"properties":{}})", "invalid type"},
      {R"(["app_opened",{"launchSource":"direct"}])", "invalid type"},
      {R"("app_opened")", "invalid type"},
      {R"(null)", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = read_event(base::Json::parse(c.in));
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << c.in << " -> " << r.error();
    // Errors are promised to be one line, whatever the input was.
    EXPECT_EQ(r.error().find('\n'), std::string::npos);
  }
}

// The names looked for belong to the lowest and the highest kind value, so a list cut short at
// either end fails.
TEST(ReadEventTest, UnknownNameListsTheAcceptedNames) {
  auto r = read_event(base::Json::parse(R"({"eventName":"nope","properties":{}})"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("`app_opened`"), std::string::npos);
  EXPECT_NE(r.error().find("`end_chime_disabled`"), std::string::npos);
}

// The arguments turn into JSON values on the way in. Matching is by exact text: a capital letter
// is refused, and so is the number 1, even though it is the numeric value of Onboarding.
TEST(ReadEventTest, EntrySurface) {
  EXPECT_EQ(read_entry_surface("break_continue").value(), EntrySurface::BreakContinue);
  EXPECT_EQ(read_entry_surface("waiting_card").value(), EntrySurface::WaitingCard);
  EXPECT_FALSE(read_entry_surface("Onboarding").ok());
  EXPECT_FALSE(read_entry_surface(1).ok());
  EXPECT_FALSE(read_entry_surface(base::Json::array()).ok());
}

}  // namespace
}  // namespace events
