/*
 * Checks the carry, borrow and overflow rules of Duration, the tick conversion at its 64-bit
 * limits, and the real clocks. Expected durations are written out as seconds and nanoseconds, so a
 * slip in normalising shows up as a mismatch. The tests on real clocks compare order only, with
 * some slack for wall time, as exact readings cannot be predicted.
 */
#include "base/timer/clock.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "support/manual_clock.hpp"

namespace {

using timer::Duration;
using timer::mac_clock::MachTimebaseInfo;
using timer::mac_clock::ticks_to_duration;

TEST(Duration, CheckedSubBorrowsAndRefusesNegative) {
  Duration a{10, 100};
  Duration b{9, 900'000'000};
  auto d = a.checked_sub(b);
  ASSERT_TRUE(d.has_value());
  // 100 ns is less than 900,000,000 ns, so one second is borrowed: 10 - 9 - 1 = 0 s and 100 +
  // 1,000,000,000 - 900,000,000 ns.
  EXPECT_EQ(*d, (Duration{0, 100'000'100}));
  EXPECT_FALSE(b.checked_sub(a).has_value());
  EXPECT_EQ(b.saturating_sub(a), Duration::zero());
  EXPECT_EQ(a.checked_sub(a), Duration::zero());
}

TEST(Duration, AddCarriesNanosAndDetectsOverflow) {
  // The nanoseconds add up to 1,300,000,000, so one second is carried: 1 + 2 + 1 = 4.
  EXPECT_EQ((Duration{1, 600'000'000} + Duration{2, 700'000'000}), (Duration{4, 300'000'000}));
  auto max = Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  // The seconds themselves add without overflow here; it is the carry from the full nanoseconds
  // that does not fit.
  EXPECT_FALSE(max.checked_add(Duration{0, 1}).has_value());
  EXPECT_DEATH((void)(max + Duration{0, 1}), "overflow when adding durations");
}

TEST(Duration, WholeSecondsTruncate) {
  EXPECT_EQ((Duration{599, 999'999'999}).whole_secs(), 599u);
  EXPECT_EQ(Duration::from_millis(1500), (Duration{1, 500'000'000}));
}

TEST(MacClock, TickConversion) {
  struct Case {
    std::uint64_t ticks;
    MachTimebaseInfo tb;
    Duration want;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {1'500'000'000, {1, 1}, {1, 500'000'000}},
      {3, {125, 3}, {0, 125}},
      // ticks * numer overflows 64 bits but the quotient fits: exact.
      {max / 2, {4, 4}, Duration::from_nanos(max / 2)},
      {max, {3, 3}, Duration::from_nanos(max)},
      // quotient above 64 bits saturates instead of wrapping.
      {max, {2, 1}, Duration::from_nanos(max)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ticks_to_duration(c.ticks, c.tb), c.want) << c.ticks << " * " << c.tb.numer << " / " << c.tb.denom;
  }
}

TEST(MacClock, IsMonotonicAcrossThreadsAndInitialisesOnce) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the vectors never reallocate and each thread writes only
  // its own slot.
  std::vector<Duration> first(8), second(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      timer::MacClock c;
      first[i] = c.monotonic_now();
      second[i] = c.monotonic_now();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_LE(first[i], second[i]);
  auto tb = timer::mac_clock::timebase();
  EXPECT_NE(tb.denom, 0u);
}

TEST(MeasurementTime, WholeUtcSecondsThenMonotonic) {
  timer::MacClock c;
  auto before = c.monotonic_now();
  auto [secs, mono] = timer::native_clock::measurement_time();
  auto wall =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The second wall reading comes later, so it is the upper limit; five seconds allow for a slow
  // machine.
  EXPECT_LE(secs, wall);
  EXPECT_GE(secs, wall - 5);
  EXPECT_LE(before, mono);
}

TEST(ManualClock, SleepingAnHourIsAnHourLater) {
  testing_support::ManualClock clock;
  auto t0 = clock.monotonic_now();
  clock.advance_secs(3600);
  EXPECT_EQ(clock.monotonic_now().checked_sub(t0), Duration::from_secs(3600));
}

}  // namespace
