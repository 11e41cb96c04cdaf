/*
 * Checks how the scale factor is parsed and when polling stops.
 */
#include "support/time_scale.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TimeScale, ReadsAFactorOfOneOrMoreAndNothingElse) {
  const struct {
    const char* text;
    double factor;
  } cases[] = {
      {nullptr, 1.0}, {"", 1.0},   {"1", 1.0},   {"2.5", 2.5}, {"4", 4.0},   {"0", 1.0},
      {"0.5", 1.0},   {"-3", 1.0}, {"abc", 1.0}, {"3x", 1.0},  {"inf", 1.0}, {"nan", 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing_support::parse_time_scale(c.text), c.factor) << (c.text ? c.text : "(unset)");
  }
}

TEST(TimeScale, EventuallyReturnsOnceTheConditionHoldsAndGivesUpAfterTheBound) {
  int looks = 0;
  // Two looks fail and the third succeeds, so polling must stop at exactly three.
  EXPECT_TRUE(testing_support::eventually([&] { return ++looks == 3; }, std::chrono::seconds(30)));
  EXPECT_EQ(looks, 3);
  EXPECT_FALSE(testing_support::eventually([] { return false; }, std::chrono::milliseconds(1)));
}

}  // namespace
