// The walk's screenshot comparison: it passes what differs only by rendering
// noise and fails the faults it is there to catch. The fixtures in
// tests/fixtures/walk/faulty are real screenshots of earlier faulty views.
#include "support/screenshot_compare.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <iostream>

namespace {

using testing_support::compare;
using testing_support::Picture;

Picture flat(int w, int h, std::uint8_t v) {
  return Picture{w, h, std::vector<std::uint8_t>(std::size_t(w * h * 3), v)};
}

TEST(ScreenshotComparison, PassesNoiseAndFailsRealChanges) {
  const Picture base = flat(100, 100, 100);
  struct Case {
    const char* what;
    std::function<Picture()> make;
    bool matches;
  };
  const Case cases[] = {
      {"identical", [&] { return base; }, true},
      {"every channel off by the tolerance", [&] { return flat(100, 100, 100 + testing_support::kChannelTolerance); },
       true},
      {"every pixel one past the tolerance",
       [&] { return flat(100, 100, 100 + testing_support::kChannelTolerance + 1); }, false},
      {"a block of 1 % of the pixels changed",
       [&] {
         Picture p = base;
         for (int i = 0; i < 100; ++i) p.at(i % 10, i / 10)[1] = 255;
         return p;
       },
       true},
      {"a block of 2 % of the pixels changed",
       [&] {
         Picture p = base;
         for (int i = 0; i < 200; ++i) p.at(i % 20, i / 20)[1] = 255;
         return p;
       },
       false},
      {"one row shorter", [&] { return flat(100, 99, 100); }, false},
      {"empty", [] { return Picture{}; }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(compare(c.make(), base).matches(), c.matches) << c.what;
}

TEST(ScreenshotComparison, PngRoundTripKeepsEveryPixel) {
  Picture p = flat(7, 5, 0);
  for (int i = 0; i < 35; ++i) p.at(i % 7, i / 7)[i % 3] = std::uint8_t(i * 7);
  const auto path = std::filesystem::temp_directory_path() / ("pelorine-compare-" + std::to_string(getpid()) + ".png");
  ASSERT_TRUE(testing_support::write_png(path, p));
  auto back = testing_support::read_png(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 7);
  EXPECT_EQ(back->height, 5);
  EXPECT_EQ(back->rgb, p.rgb);
}

// Each faulty look against the baseline of the step where it was seen.
TEST(ScreenshotComparison, FailsTheFaultyLooksAgainstTheirBaselines) {
  const std::filesystem::path walk = PELORINE_WALK_BASELINES;
  const std::pair<const char*, const char*> faults[] = {
      {"unstyled-sheet", "18-sheet-delete"},
      {"wrapped-stepper", "06-rhythm-sheet"},
      // The window kept the consent step's height and was placed for the
      // waiting card's, so the screen cut its bottom row.
      {"cut-waiting-card", "05-waiting"},
  };
  for (const auto& [fault, step] : faults) {
    auto got = testing_support::read_png(walk / "faulty" / (std::string(fault) + ".png"));
    auto want = testing_support::read_png(walk / (std::string(step) + ".png"));
    ASSERT_TRUE(got && want) << fault;
    EXPECT_FALSE(compare(*got, *want).matches()) << fault << " passes as " << step;
    EXPECT_TRUE(compare(*want, *want).matches()) << step;
  }
}

}  // namespace
