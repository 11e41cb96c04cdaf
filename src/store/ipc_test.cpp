/*
 * Tests the store commands against a real SQLite file in a scratch directory, with hand-set clocks
 * for the local date and the epoch time. StoreIpcTest builds a StoreIpc for each test, and a
 * second, raw connection to the same file plants rows, breaks the schema or reads back what was
 * written. Tests about day boundaries also switch the process's time zone through TzScope, because
 * the bounds come from the C library's local time. The poisoned-lock test builds its own StoreIpc
 * with a throwing clock, since a poisoned lock cannot serve the shared fixture.
 */
#include "store/ipc.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <regex>

#include "events/envelope.hpp"
#include "store/calendar.hpp"
#include "store/shell_commands.hpp"
#include "support/manual_clock.hpp"
#include "support/store_fixture.hpp"

namespace store::ipc {
namespace {

using events::AnalyticsEvent;
using testing_support::ManualEpochClock;
using testing_support::ManualLocalDayClock;
using testing_support::RawDb;
using testing_support::ScratchDir;
using Rows = std::vector<std::vector<std::string>>;

// Sets the process's time zone for one test and puts the old one back.
class TzScope {
 public:
  explicit TzScope(const char* tz) {
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ value at once.
    tzset();
  }
  ~TzScope() {
    // An absent variable and an empty one are different settings, so absence is restored with
    // unsetenv.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Epoch seconds of a UTC date-time.
std::int64_t utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  // timegm reads the fields as UTC whatever TZ says, so expected instants do not depend on the
  // zone under test. Years count from 1900 and months from 0, so March 2026 becomes 126 and 2.
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = static_cast<int>(m) - 1;
  t.tm_mday = static_cast<int>(d);
  t.tm_hour = hh;
  t.tm_min = mm;
  t.tm_sec = ss;
  return timegm(&t);
}

// Gives each test its own file, clocks and StoreIpc. The clocks are shared pointers, so a test can
// move the time after the StoreIpc was built.
class StoreIpcTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    // The old StoreIpc goes first, so its connection is gone before the file is opened again.
    // Tests call this to imitate a restart: what lived only in memory is lost and the display mode
    // is read from the file.
    ipc_.reset();
    auto store = SqliteStore::open(dir_.store_path());
    ASSERT_TRUE(store.ok()) << store.error().detail;
    ipc_ = std::make_unique<StoreIpc>(std::move(store).value(), days_, wall_);
  }

  StoreIpc& ipc() { return *ipc_; }
  // Each call opens the database file apart from the StoreIpc, which lets tests store values that
  // set_setting would refuse.
  RawDb raw() { return RawDb(dir_.store_path()); }

  // Writes the row directly, so a test can choose a start and duration without running the timer.
  // The planned time and end reason are fixed; the tests vary the start, the focused seconds and
  // the completed flag.
  void add_session(std::int64_t started_at, std::int64_t focused_sec, bool completed = true) {
    RawDb db = raw();
    ASSERT_EQ(db.exec("INSERT INTO sessions (started_at, planned_sec, focused_sec, completed, end_reason) VALUES (" +
                      std::to_string(started_at) + ", 1500, " + std::to_string(focused_sec) + ", " +
                      (completed ? "1" : "0") + ", 'elapsed')"),
              SQLITE_OK);
  }

  // Fills the queue with n placeholder rows in one transaction.
  void prefill_queue(int n) {
    // The recursive query counts from 1 to n and names the rows old_1 to old_n, which is much
    // quicker than n separate inserts.
    ASSERT_EQ(
        raw().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
                   ") INSERT INTO events (event_id, payload_json) SELECT 'old_' || i, '{}' FROM n"),
        SQLITE_OK);
  }

  // Ordered by id, so an index into the result is the position in which the event was recorded.
  std::vector<base::Json> queued() {
    std::vector<base::Json> out;
    for (const auto& row : raw().rows("SELECT payload_json FROM events ORDER BY id")) {
      out.push_back(base::Json::parse(row[0]));
    }
    return out;
  }

  // Members are destroyed in reverse order, so ipc_ releases its store before dir_ is destroyed.
  ScratchDir dir_;
  std::shared_ptr<ManualLocalDayClock> days_ = std::make_shared<ManualLocalDayClock>("2026-03-10");
  // This instant is 2026-12-15T06:21:13Z. It is independent of the local date above: the one
  // stamps events, the other selects days.
  std::shared_ptr<ManualEpochClock> wall_ = std::make_shared<ManualEpochClock>(1'797'315'673);
  std::unique_ptr<StoreIpc> ipc_;
};

// ---- settings

TEST_F(StoreIpcTest, SettingsAcceptOnlyTheirOwnValues) {
  struct Case {
    SettingKey key;
    const char* value;
    bool accepted;
  };
  // Each group probes the edges of one key: exact spelling for words, both ends of the range for
  // numbers, and spellings a lenient parser would let through, such as a leading blank, a plus
  // sign or an overflowing digit string.
  const Case cases[] = {
      {SettingKey::Strength, "normal", true},
      {SettingKey::Strength, "hidden", true},
      {SettingKey::Strength, "Hidden", false},
      {SettingKey::ShowTime, "true", true},
      {SettingKey::ShowTime, "TRUE", false},
      {SettingKey::OnboardingDone, "false", true},
      {SettingKey::OnboardingDone, " false", false},
      {SettingKey::CompanionCharacter, "rabbit", true},
      {SettingKey::CompanionCharacter, "bird-sparrow", true},
      {SettingKey::CompanionCharacter, "Rabbit", false},
      {SettingKey::CompanionCharacter, "cat", false},
      {SettingKey::AmbientSound, "silence", true},
      {SettingKey::AmbientSound, "rain ", false},
      {SettingKey::AmbientSoundVolume, "1", true},
      {SettingKey::AmbientSoundVolume, "0.5", true},
      {SettingKey::AmbientSoundVolume, "1e-1", true},
      {SettingKey::AmbientSoundVolume, "-0", true},
      {SettingKey::AmbientSoundVolume, ".5", true},
      {SettingKey::AmbientSoundVolume, "+1.", true},
      {SettingKey::AmbientSoundVolume, "1.00000001", true},  // rounds to 1 as a 32-bit float
      {SettingKey::AmbientSoundVolume, "1e-60", true},       // rounds to 0
      {SettingKey::AmbientSoundVolume, "1.1", false},
      {SettingKey::AmbientSoundVolume, "-0.1", false},
      {SettingKey::AmbientSoundVolume, "inf", false},
      {SettingKey::AmbientSoundVolume, "NaN", false},
      {SettingKey::AmbientSoundVolume, " 0.5", false},
      {SettingKey::AmbientSoundVolume, "0,5", false},
      {SettingKey::AmbientSoundVolume, "0x0p0", false},
      {SettingKey::AmbientSoundVolume, "", false},
      {SettingKey::AmbientSoundVolume, ".", false},
      {SettingKey::AmbientSoundVolume, "1e", false},
      {SettingKey::EndChimeVolume, "0.25", true},
      {SettingKey::EndChimeVolume, "2", false},
      {SettingKey::FocusMinutes, "025", true},
      {SettingKey::FocusMinutes, "10", true},
      {SettingKey::FocusMinutes, "120", true},
      {SettingKey::FocusMinutes, "9", false},
      {SettingKey::FocusMinutes, "121", false},
      {SettingKey::FocusMinutes, "+30", false},
      {SettingKey::FocusMinutes, " 30", false},
      {SettingKey::FocusMinutes, "30.0", false},
      {SettingKey::FocusMinutes, "", false},
      {SettingKey::FocusMinutes, "99999999999999999999999", false},
      {SettingKey::BreakMinutes, "5", true},
      {SettingKey::BreakMinutes, "30", true},
      {SettingKey::BreakMinutes, "31", false},
      {SettingKey::BreakMinutes, "4", false},
      {SettingKey::FocusMode, "open", true},
      {SettingKey::FocusMode, "fixed", true},
      {SettingKey::FocusMode, "closed", false},
      {SettingKey::EndChime, "none", true},
      {SettingKey::EndChime, "bell", true},
      {SettingKey::EndChime, "rain", false},
      {SettingKey::EndChimeInvite, "done", true},
      {SettingKey::EndChimeInvite, "true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(setting_name(c.key)) + " = '" + c.value + "'");
    // Clears the previous case's row, so that a refused value must read back as missing and not as
    // an older value.
    raw().exec("DELETE FROM settings");
    auto r = ipc().set_setting(c.key, c.value);
    EXPECT_EQ(r.ok(), c.accepted);
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, codes::kLocalStoreUnavailable);
    }
    auto stored = ipc().get_setting(c.key);
    ASSERT_TRUE(stored.ok());
    // The text is stored as given, not normalised: "025" must come back as "025", although it
    // means 25.
    EXPECT_EQ(stored.value(), c.accepted ? std::optional<std::string>(c.value) : std::nullopt);
  }
}

TEST_F(StoreIpcTest, RefusedValueKeepsThePreviousOne) {
  ASSERT_TRUE(ipc().set_setting(SettingKey::FocusMinutes, "25").ok());
  ASSERT_FALSE(ipc().set_setting(SettingKey::FocusMinutes, "121").ok());
  EXPECT_EQ(ipc().get_setting(SettingKey::FocusMinutes).value(), std::optional<std::string>("25"));
  // A key that was not written reads as no value, not as a default and not as an error.
  EXPECT_EQ(ipc().get_setting(SettingKey::ShowTime).value(), std::nullopt);
}

TEST_F(StoreIpcTest, DisplayModeFollowsStrength) {
  EXPECT_EQ(ipc().display_mode(), DisplayMode::Normal);  // no row
  ASSERT_TRUE(ipc().set_setting(SettingKey::Strength, "hidden").ok());
  EXPECT_EQ(ipc().display_mode(), DisplayMode::Hidden);
  ASSERT_TRUE(ipc().set_setting(SettingKey::Strength, "weak").ok());
  // A new StoreIpc has no cached mode to rely on, so "weak" must come from the file.
  reopen();
  EXPECT_EQ(ipc().display_mode(), DisplayMode::Weak);  // read at creation

  // Written past the check in set_setting. The read still succeeds and returns the text, but the
  // mode has no match for it.
  raw().exec("UPDATE settings SET value = 'loud' WHERE key = 'strength'");
  ASSERT_TRUE(ipc().get_setting(SettingKey::Strength).ok());
  EXPECT_EQ(ipc().display_mode(), DisplayMode::Unknown);

  // Puts the mode back to Normal first, so the Unknown expected below can only come from the
  // failed read.
  ASSERT_TRUE(ipc().set_setting(SettingKey::Strength, "normal").ok());
  raw().exec("DROP TABLE settings");
  auto failed = ipc().get_setting(SettingKey::Strength);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, codes::kLocalStoreUnavailable);
  EXPECT_EQ(ipc().display_mode(), DisplayMode::Unknown);
}

// ---- statistics

TEST_F(StoreIpcTest, TodayStatsSplitDaysAtLocalMidnight) {
  // POSIX zone strings count westward, so "JST-9" is nine hours ahead of UTC.
  TzScope tz("JST-9");
  days_->set("2026-03-10");
  const std::int64_t today_midnight = utc(2026, 3, 9, 15);  // 2026-03-10 00:00 JST
  add_session(today_midnight - 1, 1530);                    // 23:59:59 yesterday
  add_session(today_midnight, 1530);
  add_session(today_midnight + 3600, 1530);
  add_session(today_midnight + 7200, 1530);
  // An abandoned session falls within today but must add neither to the count nor to the minutes.
  add_session(today_midnight + 7300, 4000, /*completed=*/false);
  add_session(today_midnight - 6 * 86'400, 600);  // seven days ago: outside the window

  auto stats = ipc().today_stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->completed_sessions, 3u);
  // Three sessions of 1530 s make 76.5 minutes, rounded down. Rounding each one first would give
  // 25 * 3 = 75.
  EXPECT_EQ(stats->focused_minutes, 76u);  // 4590 s
  const std::vector<DailyStats> expected = {
      {"2026-03-05", 0, 0}, {"2026-03-06", 0, 0},  {"2026-03-07", 0, 0},
      {"2026-03-08", 0, 0}, {"2026-03-09", 1, 25}, {"2026-03-10", 3, 76},
  };
  EXPECT_EQ(stats->recent_days, expected);
  // Compares the whole line, so the key names and their order are fixed as well as the values.
  EXPECT_EQ(base::to_line(to_json(stats.value())),
            R"({"completedSessions":3,"focusedMinutes":76,"recentDays":[)"
            R"({"date":"2026-03-05","completedSessions":0,"focusedMinutes":0},)"
            R"({"date":"2026-03-06","completedSessions":0,"focusedMinutes":0},)"
            R"({"date":"2026-03-07","completedSessions":0,"focusedMinutes":0},)"
            R"({"date":"2026-03-08","completedSessions":0,"focusedMinutes":0},)"
            R"({"date":"2026-03-09","completedSessions":1,"focusedMinutes":25},)"
            R"({"date":"2026-03-10","completedSessions":3,"focusedMinutes":76}]})");
}

TEST_F(StoreIpcTest, MonthStatsListEveryDayAndRoundTheTotalOnce) {
  TzScope tz("JST-9");
  days_->set("2026-03-10");
  // The sessions sit one second before and exactly on the month's edges, so an off-by-one bound
  // would move one of them into the wrong month.
  add_session(utc(2026, 1, 31, 15) - 1, 59);  // 2026-01-31 23:59:59 JST
  add_session(utc(2026, 1, 31, 15), 59);      // 2026-02-01 00:00 JST
  add_session(utc(2026, 2, 1, 15), 59);       // 2026-02-02
  add_session(utc(2026, 2, 27, 15), 59);      // 2026-02-28 ...
  add_session(utc(2026, 2, 28, 15) - 1, 61);  // ... 23:59:59
  add_session(utc(2026, 2, 28, 15), 1000);    // 2026-03-01

  auto feb = ipc().month_stats(2026, 2);
  ASSERT_TRUE(feb.ok());
  ASSERT_EQ(feb->days.size(), 28u);
  EXPECT_EQ(feb->days.front(), (DailyStats{"2026-02-01", 1, 0}));
  EXPECT_EQ(feb->days[1], (DailyStats{"2026-02-02", 1, 0}));
  // The two sessions of 59 and 61 s are added before rounding: 120 s is 2 minutes, where rounding
  // each would give 0 + 1.
  EXPECT_EQ(feb->days.back(), (DailyStats{"2026-02-28", 2, 2}));
  EXPECT_EQ(feb->total_sessions, 4u);
  EXPECT_EQ(feb->total_minutes, 3u);  // 238 s, not 0 + 0 + 2

  auto jan = ipc().month_stats(2026, 1);
  ASSERT_TRUE(jan.ok());
  ASSERT_EQ(jan->days.size(), 31u);
  EXPECT_EQ(jan->days[0].date, "2026-01-01");
  EXPECT_EQ(jan->days[30], (DailyStats{"2026-01-31", 1, 0}));

  // April lies after the current date in March, so the answer is successful and empty.
  EXPECT_EQ(base::to_line(to_json(ipc().month_stats(2026, 4).value())),
            R"({"days":[],"totalSessions":0,"totalMinutes":0})");
  // January is an earlier month number than March, so this passes only if the year is compared
  // first.
  EXPECT_TRUE(ipc().month_stats(2027, 1)->days.empty());
  EXPECT_EQ(ipc().month_stats(2026, 3)->days.size(), 31u);  // the current month lists every day
  // A leap year: February's length must come from the calendar and not from a fixed table.
  EXPECT_EQ(ipc().month_stats(2024, 2)->days.size(), 29u);

  // One value just outside each limit of year and month, and a negative year, which must be
  // refused before it is converted to unsigned.
  for (auto [y, m] : {std::pair{2026, 13u}, {2026, 0u}, {0, 1u}, {10000, 1u}, {-1, 5u}}) {
    auto r = ipc().month_stats(y, m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, codes::kInvalidMonth);
  }
  // The requested month is valid here, so the error comes from the unreadable current date and has
  // the general code.
  days_->set("not a date");
  EXPECT_EQ(ipc().month_stats(2026, 1).error().code, codes::kLocalStoreUnavailable);
  EXPECT_EQ(ipc().today_stats().error().code, codes::kLocalStoreUnavailable);
}

// Clocks skip from 00:00 to 01:00 on the first Sunday of November and fall
// back from 00:00 to 23:00 on the third Sunday of February.
constexpr const char* kMidnightDst = "BRT3BRST,M11.1.0/0,M2.3.0/0";

// On 2026-11-01 the clock jumps from 23:59:59 at UTC-3 to 01:00 at UTC-2, so 00:00 does not occur.
TEST_F(StoreIpcTest, DaysWithoutALocalMidnight) {
  TzScope tz(kMidnightDst);
  EXPECT_EQ(shell_commands::local_midnight("2026-11-01"), std::nullopt);
  EXPECT_EQ(shell_commands::local_epoch_at("2026-11-01", 1), utc(2026, 11, 1, 3));  // 01:00 at UTC-2
  // The day before still has its midnight, at UTC-3, which is 03:00 UTC.
  EXPECT_EQ(shell_commands::local_midnight("2026-10-31"), utc(2026, 10, 31, 3));

  // Recent days leave out the day without a midnight; the day before runs
  // up to 01:00 of the skipped one.
  days_->set("2026-11-03");
  add_session(utc(2026, 11, 1, 3), 600);      // 2026-11-01 01:00 local
  add_session(utc(2026, 11, 2, 2), 600);      // 2026-11-02 00:00 local
  add_session(utc(2026, 11, 1, 2, 59), 600);  // 2026-10-31 23:59 local
  auto today = ipc().today_stats();
  ASSERT_TRUE(today.ok());
  std::vector<std::string> dates;
  for (const auto& d : today->recent_days) dates.push_back(d.date);
  // Six dates were looked at, from 2026-10-29 on; the one without a midnight is missing, so five
  // remain.
  EXPECT_EQ(dates, (std::vector<std::string>{"2026-10-29", "2026-10-30", "2026-10-31", "2026-11-02", "2026-11-03"}));
  // A count of 1 shows that the session at 01:00 on the skipped day did not slip into this one:
  // the end bound is exclusive.
  EXPECT_EQ(today->recent_days[2], (DailyStats{"2026-10-31", 1, 10}));
  EXPECT_EQ(today->recent_days[3], (DailyStats{"2026-11-02", 1, 10}));

  // The month still lists the day, from 01:00.
  auto nov = ipc().month_stats(2026, 11);
  ASSERT_TRUE(nov.ok());
  ASSERT_EQ(nov->days.size(), 30u);
  // The session at 01:00 that recent_days left out is counted here, on the first day of the month.
  EXPECT_EQ(nov->days[0], (DailyStats{"2026-11-01", 1, 10}));
  EXPECT_EQ(nov->days[1], (DailyStats{"2026-11-02", 1, 10}));
  auto bounds = days_->month_day_bounds(2026, 10);
  ASSERT_EQ(bounds.size(), 31u);
  // October ends at the first instant of November, which is 01:00 local time and 03:00 UTC, so no
  // gap lies between the months.
  EXPECT_EQ(bounds.back().end, utc(2026, 11, 1, 3));
}

// Each recent day runs from its midnight to the next day's first instant;
// only a day whose own midnight does not exist is left out.
TEST_F(StoreIpcTest, RecentDayBoundsAroundASkippedMidnight) {
  struct Case {
    const char* zone;
    const char* today;
    std::vector<DailyBounds> bounds;
  };
  // Sao Paulo loses one midnight and so lists five days. Berlin keeps all six, and 2018-10-28 runs
  // from 22:00 UTC to 23:00 UTC on the next day, 25 hours.
  const Case cases[] = {
      // 2018-11-04 00:00 does not exist in Sao Paulo (UTC-3 to UTC-2).
      {"America/Sao_Paulo",
       "2018-11-06",
       {{"2018-11-01", utc(2018, 11, 1, 3), utc(2018, 11, 2, 3)},
        {"2018-11-02", utc(2018, 11, 2, 3), utc(2018, 11, 3, 3)},
        {"2018-11-03", utc(2018, 11, 3, 3), utc(2018, 11, 4, 3)},
        {"2018-11-05", utc(2018, 11, 5, 2), utc(2018, 11, 6, 2)},
        {"2018-11-06", utc(2018, 11, 6, 2), utc(2018, 11, 7, 2)}}},
      // Berlin changes its clocks at 02:00: every midnight exists.
      {"Europe/Berlin",
       "2018-10-29",
       {{"2018-10-24", utc(2018, 10, 23, 22), utc(2018, 10, 24, 22)},
        {"2018-10-25", utc(2018, 10, 24, 22), utc(2018, 10, 25, 22)},
        {"2018-10-26", utc(2018, 10, 25, 22), utc(2018, 10, 26, 22)},
        {"2018-10-27", utc(2018, 10, 26, 22), utc(2018, 10, 27, 22)},
        {"2018-10-28", utc(2018, 10, 27, 22), utc(2018, 10, 28, 23)},
        {"2018-10-29", utc(2018, 10, 28, 23), utc(2018, 10, 29, 23)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    // Created inside the loop, so each zone is undone before the next one is set.
    TzScope tz(c.zone);
    EXPECT_EQ(shell_commands::recent_day_bounds_for(c.today), c.bounds);
  }
}

// In this zone 23:00 to 23:59 on 2027-02-20 occurs first at UTC-2 and again at UTC-3. A lookup of
// 23:00 must give the first, 01:00 UTC.
TEST_F(StoreIpcTest, RepeatedHourResolvesToTheEarlierInstant) {
  TzScope tz(kMidnightDst);
  // 2027-02-21 00:00 BRST becomes 2027-02-20 23:00 BRT: 23:xx happens twice.
  EXPECT_EQ(shell_commands::local_epoch_at("2027-02-20", 23), utc(2027, 2, 21, 1));
  // Midnight exists here, one hour later than before the change: 00:00 at UTC-3 is 03:00 UTC.
  EXPECT_EQ(shell_commands::local_midnight("2027-02-21"), utc(2027, 2, 21, 3));
  days_->set("2027-02-21");
  // 02:30 UTC is 23:30 at UTC-3, in the repeated hour, and must still belong to the 20th.
  add_session(utc(2027, 2, 21, 2, 30), 120);  // the second 23:30 on the 20th
  add_session(utc(2027, 2, 21, 3), 180);      // 00:00 on the 21st
  auto today = ipc().today_stats();
  ASSERT_TRUE(today.ok());
  ASSERT_EQ(today->recent_days.size(), 6u);
  EXPECT_EQ(today->recent_days[4], (DailyStats{"2027-02-20", 1, 2}));
  EXPECT_EQ(today->recent_days[5], (DailyStats{"2027-02-21", 1, 3}));
  auto bounds = days_->month_day_bounds(2027, 2);
  ASSERT_EQ(bounds.size(), 28u);
  // Index 19 is the 20th. It starts at 02:00 UTC and ends at 03:00 UTC the next day, so the
  // repeated hour is part of it.
  EXPECT_EQ(bounds[19].end - bounds[19].start, 25 * 3600);
}

// ---- analytics queue

std::string text(const base::Json& j, const char* key) { return j.contains(key) ? j[key].get<std::string>() : ""; }

TEST_F(StoreIpcTest, EnvelopeCarriesInstallSessionAndTime) {
  // The events are recorded before, at and after a session start, so the rows show which of them
  // carry a session id.
  ASSERT_TRUE(ipc().record_event(AnalyticsEvent::app_opened({})).value());
  ASSERT_TRUE(
      ipc()
          .record_event(AnalyticsEvent::session_started(
              {25, events::PresenceBand::Zero, events::EntrySurface::WaitingCard, events::StartTrigger::Manual}))
          .ok());
  ASSERT_TRUE(ipc().record_event(AnalyticsEvent::app_opened({})).ok());
  auto rows = queued();
  ASSERT_EQ(rows.size(), 3u);

  const std::regex event_id("event_[0-9a-f]{32}");
  const std::regex install_id("install_[0-9a-f]{32}");
  const std::regex session_id("session_[0-9a-f]{32}");
  for (const auto& r : rows) {
    EXPECT_TRUE(std::regex_match(text(r, "eventId"), event_id));
    EXPECT_TRUE(std::regex_match(text(r, "installId"), install_id));
    // The install id is created once and then reused, whereas each event gets an id of its own.
    EXPECT_EQ(text(r, "installId"), text(rows[0], "installId"));
    EXPECT_EQ(text(r, "occurredAt"), "2026-12-15T06:21:13Z");
    EXPECT_FALSE(r.contains("participantId"));
  }
  EXPECT_NE(text(rows[0], "eventId"), text(rows[1], "eventId"));
  EXPECT_FALSE(rows[0].contains("sessionId"));
  EXPECT_TRUE(std::regex_match(text(rows[1], "sessionId"), session_id));
  EXPECT_FALSE(rows[2].contains("sessionId"));  // app_opened inside a session
  // The install id is kept in the settings table, so it lasts beyond the running process.
  EXPECT_EQ(raw().scalar("SELECT value FROM settings WHERE key = 'install_id'"), text(rows[0], "installId"));

  std::vector<std::string> keys;
  // Walks the parsed object to check the order of the keys as well as their presence. The row of
  // the session start is used because it has the optional sessionId.
  for (auto it = rows[1].begin(); it != rows[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"eventId", "eventName", "properties", "schemaVersion", "occurredAt",
                                            "installId", "sessionId", "appVersion", "osFamily"}));
  EXPECT_EQ(rows[1]["schemaVersion"], 2);
  EXPECT_EQ(rows[1]["appVersion"], "1.4.0");
  EXPECT_EQ(rows[1]["osFamily"], "macos");
  // A freshly queued row has no retries, and its event_id column repeats the id inside the
  // payload.
  EXPECT_EQ(raw().rows("SELECT event_id, retry_count FROM events WHERE id = 1"),
            (Rows{{text(rows[0], "eventId"), "0"}}));
}

TEST_F(StoreIpcTest, SessionRulesOfTheAnalyticsQueue) {
  const auto started = AnalyticsEvent::session_started(
      {25, events::PresenceBand::OneToThree, events::EntrySurface::WaitingCard, events::StartTrigger::Manual});
  const auto seen = AnalyticsEvent::real_presence_seen({0, events::CountBucket::OneToThree});
  // Built with presence_seen false on purpose, so a true value in the queue must come from the
  // session's own mark.
  const auto completed = AnalyticsEvent::session_completed({25, false});
  const auto abandoned =
      AnalyticsEvent::session_abandoned({events::ElapsedBucket::UnderFiveMinutes, events::ReasonCategory::SystemSleep});

  // Nothing is current after start-up.
  EXPECT_EQ(ipc().record_event(seen).value(), false);
  // A dropped event is a success with the value false, not an error.
  EXPECT_EQ(ipc().record_event(abandoned).value(), false);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM settings"), "0");  // not even an install id

  ASSERT_TRUE(ipc().record_event(started).value());
  ASSERT_TRUE(ipc().record_event(seen).value());
  ASSERT_TRUE(ipc().record_event(completed).value());
  EXPECT_EQ(ipc().record_event(abandoned).value(), false);  // the session already ended
  EXPECT_EQ(ipc().record_event(completed).value(), false);

  auto rows = queued();
  ASSERT_EQ(rows.size(), 3u);
  // The flag is true although the event was built with false, because presence was seen during
  // this session.
  EXPECT_EQ(rows[2]["properties"], base::Json::parse(R"({"elapsedMinutes":25,"presenceSeen":true})"));
  EXPECT_EQ(text(rows[0], "sessionId"), text(rows[1], "sessionId"));
  EXPECT_EQ(text(rows[0], "sessionId"), text(rows[2], "sessionId"));

  // A new session gets a new identifier and a cleared presence mark.
  ASSERT_TRUE(ipc().record_event(started).value());
  ASSERT_TRUE(ipc().record_event(completed).value());
  rows = queued();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_NE(text(rows[3], "sessionId"), text(rows[0], "sessionId"));
  EXPECT_EQ(rows[4]["properties"]["presenceSeen"], false);
}

TEST_F(StoreIpcTest, WallClockOutsideTheCalendar) {
  // A time before 1970 is raised to 0, which gives the first instant of the epoch.
  wall_->set(-5);
  ASSERT_TRUE(ipc().record_event(AnalyticsEvent::app_opened({})).ok());
  EXPECT_EQ(text(queued().back(), "occurredAt"), "1970-01-01T00:00:00Z");

  // The first second of the year 10000. A year of more than four digits is written with a plus
  // sign.
  wall_->set(253'402'300'800);
  ASSERT_TRUE(ipc().record_event(AnalyticsEvent::app_opened({})).ok());
  EXPECT_EQ(text(queued().back(), "occurredAt"), "+10000-01-01T00:00:00Z");

  // A session end that fails on the time keeps the session open.
  ASSERT_TRUE(ipc()
                  .record_event(AnalyticsEvent::session_started(
                      {0, events::PresenceBand::Zero, events::EntrySurface::Onboarding, events::StartTrigger::Manual}))
                  .ok());
  // One second past the largest time that can be written, so rfc3339_utc gives no text.
  wall_->set(events::kMaxRfc3339Secs + 1);
  auto r = ipc().record_event(AnalyticsEvent::session_completed({1, false}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, codes::kInvalidEventTime);
  // Two app_opened events and the session start; the failed completion added no row.
  EXPECT_EQ(queued().size(), 3u);
  wall_->set(1'000);
  // True rather than false shows that the session was still open after the failure, so this
  // completion was not dropped.
  EXPECT_TRUE(ipc().record_event(AnalyticsEvent::session_completed({1, false})).value());
}

TEST_F(StoreIpcTest, QueueKeepsTheNewestThousand) {
  // One below the cap, so the next event fills the queue exactly and nothing is trimmed yet.
  prefill_queue(999);
  ASSERT_TRUE(ipc().record_event(AnalyticsEvent::break_started({5})).ok());
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) || ' ' || MIN(id) FROM events"), "1000 1");
  ASSERT_TRUE(ipc().record_event(AnalyticsEvent::break_started({6})).ok());
  // The insert made 1001 rows, so the oldest, with id 1, was removed and counted as dropped.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) || ' ' || MIN(id) FROM events"), "1000 2");
  EXPECT_EQ(raw().scalar("SELECT dropped_count FROM event_queue_meta"), "1");

  // A table that somehow grew past the cap is trimmed in one go.
  raw().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
      "INSERT INTO events (event_id, payload_json) SELECT 'extra_' || i, '{}' FROM n");
  ASSERT_TRUE(ipc().record_event(AnalyticsEvent::break_started({7})).ok());
  // The queue held ids 2 to 1001; five planted rows and the new event make 1006. The oldest six,
  // ids 2 to 7, go, so the lowest id left is 8.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) || ' ' || MIN(id) FROM events"), "1000 8");
  // The count adds up over trims: one from before and six now.
  EXPECT_EQ(raw().scalar("SELECT dropped_count FROM event_queue_meta"), "7");
  EXPECT_EQ(queued().back()["properties"]["plannedMinutes"], 7);
}

// Calls the store directly because record_event makes a random id each time and could not repeat
// one.
TEST_F(StoreIpcTest, DuplicateEventIdWritesNothing) {
  auto store = SqliteStore::open(dir_.store_path());
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->enqueue_event("event_x", "{}").value(), true);
  // A repeated id is answered with false and no error, and the first payload stays in place.
  EXPECT_EQ(store->enqueue_event("event_x", "{\"other\":1}").value(), false);
  EXPECT_EQ(raw().rows("SELECT payload_json FROM events"), (Rows{{"{}"}}));
}

TEST_F(StoreIpcTest, FailedQueueWriteLeavesQueueAndCountUnchanged) {
  // The queue must be full for this test: only then does the next event lead to a trim and an
  // update of the dropped count.
  prefill_queue(1000);
  // The meta update fails inside the transaction: the insert and the trim go too.
  raw().exec("CREATE TRIGGER no_meta BEFORE UPDATE ON event_queue_meta BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto r = ipc().record_event(AnalyticsEvent::break_started({9}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, codes::kLocalStoreUnavailable);
  // The lowest and highest ids show that neither the new row nor the removal of the oldest one was
  // kept.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) || ' ' || MIN(id) || ' ' || MAX(id) FROM events"), "1000 1 1000");
  EXPECT_EQ(raw().scalar("SELECT dropped_count FROM event_queue_meta"), "0");
  // The store is still usable afterwards.
  raw().exec("DROP TRIGGER no_meta");
  // The rolled-back transaction must not stay open on the connection, or this write would fail as
  // well.
  EXPECT_TRUE(ipc().record_event(AnalyticsEvent::break_started({9})).ok());
}

TEST_F(StoreIpcTest, ConnectionsBecomeOneEventPerObservation) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // From here on this counter replaces the StoreIpc's own one, so the test can raise it directly.
  ipc().bind_connection_counter(counter);
  ASSERT_TRUE(ipc().observe_connections().ok());
  EXPECT_TRUE(queued().empty());
  counter->fetch_add(3);
  // Three connections need three calls; the fourth finds nothing new and still succeeds.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ipc().observe_connections().ok());
  auto rows = queued();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    EXPECT_EQ(r["eventName"], "presence_connected");
    EXPECT_EQ(r["properties"], base::Json::parse(R"({"latencyBucket":"unknown"})"));
  }
}

// A clock that fails inside the store's lock poisons it.
class ThrowingDayClock final : public LocalDayClock {
 public:
  // today_stats calls this with its guard alive, so the exception unwinds through the held lock.
  std::string current_local_date() const override { throw std::runtime_error("clock failed"); }
};

TEST(StoreIpcPoisonTest, PoisonedLockAnswersUnavailableEverywhere) {
  ScratchDir dir;
  auto store = SqliteStore::open(dir.store_path());
  ASSERT_TRUE(store.ok());
  // The constructor does not ask the day clock for a date, so it succeeds; the first failure comes
  // in today_stats.
  StoreIpc ipc(std::move(store).value(), std::make_shared<ThrowingDayClock>(), std::make_shared<ManualEpochClock>());
  // Shows that the lock was usable before the exception, so the false at the end is caused by the
  // poisoning.
  EXPECT_TRUE(ipc.admits_focus_session());
  // The exception reaches the caller unchanged; the calls after it are the ones that get an error
  // code.
  EXPECT_THROW((void)ipc.today_stats(), std::runtime_error);

  const StoreCommandError unavailable{codes::kLocalStoreUnavailable};
  EXPECT_EQ(ipc.get_setting(SettingKey::Strength).error(), unavailable);
  EXPECT_EQ(ipc.set_setting(SettingKey::Strength, "weak").error(), unavailable);
  // This call would throw as well if it reached the clock, so an error value proves that the
  // poison check comes first.
  EXPECT_EQ(ipc.month_stats(2026, 1).error(), unavailable);
  EXPECT_EQ(ipc.record_event(AnalyticsEvent::app_opened({})).error(), unavailable);
  EXPECT_EQ(ipc.observe_connections().error(), unavailable);
  // This method returns a plain bool and has no error to give, so a poisoned lock refuses new
  // sessions.
  EXPECT_FALSE(ipc.admits_focus_session());
}

// ---- command bodies as the dispatcher calls them

TEST_F(StoreIpcTest, CommandBodies) {
  using namespace shell_commands;
  using base::Json;
  // Success and failure both carry JSON, so one helper lets each line compare just the answer the
  // page would get.
  auto answer = [](const CommandAnswer& a) { return a.ok() ? a.value() : a.error(); };

  // A setting without a row is answered with null, which is a success.
  EXPECT_EQ(answer(store_settings_get(ipc(), "strength")), Json(nullptr));
  // Key names are matched by exact case, so a capital letter makes the key unknown.
  EXPECT_EQ(answer(store_settings_get(ipc(), "Strength")), Json::parse(R"({"code":"invalid_setting_key"})"));
  EXPECT_EQ(answer(store_settings_set(ipc(), "focus_minutes", "025")), Json(nullptr));
  EXPECT_EQ(answer(store_settings_get(ipc(), "focus_minutes")), Json("025"));
  // A known key with a refused value gets the general code, while the unknown key below has a code
  // of its own.
  EXPECT_EQ(answer(store_settings_set(ipc(), "focus_minutes", "9")),
            Json::parse(R"({"code":"local_store_unavailable"})"));
  EXPECT_EQ(answer(store_settings_set(ipc(), "nope", "9")), Json::parse(R"({"code":"invalid_setting_key"})"));
  EXPECT_EQ(answer(store_month_stats(ipc(), 2026, 13)), Json::parse(R"({"code":"invalid_month"})"));
  EXPECT_EQ(answer(store_month_stats(ipc(), 2026, 4)),
            Json::parse(R"({"days":[],"totalSessions":0,"totalMinutes":0})"));
  EXPECT_TRUE(store_today_stats(ipc()).ok());
  // The page gets null and not the boolean that tells whether a row was written.
  EXPECT_EQ(answer(event_record(ipc(), AnalyticsEvent::app_opened({}))), Json(nullptr));
  EXPECT_EQ(queued().size(), 1u);
}

}  // namespace
}  // namespace store::ipc
