// Turning measurement on and off as far as this build goes.
#include "measurement/managed.hpp"

#include <gtest/gtest.h>

namespace {

using measurement::shell_commands::ManagedMeasurement;
using measurement::shell_commands::MeasurementStatus;

// The table pairs a call with both its answer and its effect on the gate, since a turn-off that is
// refused must still stop recording.
TEST(MeasurementSetEnabled, OffClosesTheIntakeAndNeedsTheReadyState) {
  struct Case {
    const char* name;
    bool activate;
    bool shutting_down;
    bool enabled;
    const char* code;  // empty: success
    bool closes_intake;
  };
  const Case cases[] = {
      {"off, ready", true, false, false, "", true},
      {"off, never activated", false, false, false, "measurement_not_ready", true},
      {"off, shutting down", true, true, false, "measurement_not_ready", true},
      {"on, never activated", false, false, true, "measurement_not_ready", false},
      {"on, ready: this build cannot record", true, false, true, "measurement_unavailable", false},
  };
  // A fresh object per case starts the sequence at 0 again, so the expected numbers do not depend
  // on the order of the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedMeasurement m("measurement.sqlite3", 128);
    if (c.activate) {
      ASSERT_TRUE(m.activate().ok());
    }
    if (c.shutting_down) m.mark_shutting_down();
    auto r = m.set_enabled(c.enabled);
    if (*c.code == '\0') {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value(), MeasurementStatus{});
      EXPECT_FALSE(r.value().enabled);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, c.code);
    }
    // Closed reads 3 because turning off from 0 makes two moves to the next odd value, 0 to 1 and
    // 1 to 3.
    EXPECT_EQ(m.withdrawal_sequence(), c.closes_intake ? 3u : 0u);
  }
}

TEST(MeasurementSetEnabled, EachTurnOffAdvancesToTheNextOddValue) {
  ManagedMeasurement m("measurement.sqlite3", 128);
  ASSERT_TRUE(m.activate().ok());
  m.begin_withdrawal();
  ASSERT_TRUE(m.set_enabled(false).ok());
  // begin_withdrawal takes 0 to 1, then turning off makes its two moves, 1 to 3 and 3 to 5.
  EXPECT_EQ(m.withdrawal_sequence(), 5u);
}

}  // namespace
