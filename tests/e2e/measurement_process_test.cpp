// Usage measurement in the real program (the testbed, headless): what its
// start-up and exit do with the measurement service reached at a fake.
#include <gtest/gtest.h>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

const std::vector<std::string> kUnsetXdg = {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};

// A client that cannot be built fails activation: the coordinated exit ends
// the program with status 1 instead of leaving it running without measurement.
TEST(MeasurementProcess, AFailedActivationExitsWithStatusOne) {
  testing_support::TempDir home;
  testing_support::Subprocess p(PELORINE_TESTBED_BIN, {"--headless", "--measurement-origin=not an origin"},
                                {{"HOME", home.path().string()}}, kUnsetXdg);
  ASSERT_TRUE(p.started());
  auto status = p.wait();
  ASSERT_TRUE(status.has_value()) << p.output();
  EXPECT_EQ(*status, 1) << p.output();
  EXPECT_EQ(p.output().find("activation_policy_prohibited"), std::string::npos) << p.output();
}

}  // namespace
