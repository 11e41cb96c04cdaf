/*
 * Pins down which version texts parse, by comparing whole values, and how parsed versions sort, by
 * walking one ascending list.
 */
#include "base/semver.hpp"

#include <gtest/gtest.h>

namespace {

using base::parse_semver;
using base::SemVer;

TEST(SemVer, ParsesTheFullGrammar) {
  EXPECT_EQ(parse_semver("1.4.0"), (SemVer{1, 4, 0, {}, {}}));
  EXPECT_EQ(parse_semver("10.0.12"), (SemVer{10, 0, 12, {}, {}}));
  EXPECT_EQ(parse_semver("1.5.0-beta.1"), (SemVer{1, 5, 0, {"beta", "1"}, {}}));
  // Leading zeros pass in "0a", which is not purely numeric, and in "007-z", which is build
  // metadata.
  EXPECT_EQ(parse_semver("1.0.0-x-y.0a+build.007-z"), (SemVer{1, 0, 0, {"x-y", "0a"}, {"build", "007-z"}}));
  EXPECT_EQ(base::to_string(parse_semver("1.0.0-rc.1+b.2")), "1.0.0-rc.1+b.2");
  // The last text fits the grammar; it is refused because its major number does not fit in 64
  // bits.
  for (const char* bad :
       {"", "1.4", "1.4.0.1", "01.4.0", "1.04.0", "1.4.x", "1..0", "v1.4.0", "1.4.0 ", "1.4.0-", "1.4.0+",
        "1.4.0-rc..1", "1.4.0-01", "1.4.0-r_c", "1.4.0+b..c", "-1.4.0", "99999999999999999999.0.0"}) {
    EXPECT_THROW(parse_semver(bad), std::invalid_argument) << bad;
  }
}

TEST(SemVer, OrdersByPrecedenceIgnoringBuildMetadata) {
  // The ordered chain from SemVer 2.0.0, plus numeric cores and the package version.
  const char* chain[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.4.0-rc.1",       "1.4.0",      "1.4.1",        "1.10.0",
      "2.0.0"};
  // Compares neighbours in both directions, so a new entry must go in at its sorted place. 1.4.1
  // before 1.10.0 would fail if numbers were compared as text.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    SemVer a = parse_semver(chain[i]), b = parse_semver(chain[i + 1]);
    EXPECT_TRUE(base::compare_precedence(a, b) < 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(base::compare_precedence(b, a) > 0) << chain[i + 1] << " > " << chain[i];
  }
  EXPECT_TRUE(base::compare_precedence(parse_semver("1.4.0+a"), parse_semver("1.4.0+b")) == 0);
  EXPECT_TRUE(base::compare_precedence(parse_semver("1.5.0-beta.1"), parse_semver("1.4.0")) > 0);
}

}  // namespace
