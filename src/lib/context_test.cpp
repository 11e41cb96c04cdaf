#include "lib/context.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AppContext, VersionIsParsedStrictly) {
  EXPECT_EQ(lib::parse_semver("1.4.0"), (lib::SemVer{1, 4, 0}));
  EXPECT_EQ(lib::parse_semver("10.0.12"), (lib::SemVer{10, 0, 12}));
  for (const char* bad : {"", "1.4", "1.4.0.1", "01.4.0", "1.4.x", "1..0", "v1.4.0", "1.4.0 ", "99999999999999999999.0.0"}) {
    EXPECT_THROW(lib::parse_semver(bad), std::invalid_argument) << bad;
  }
  auto c = lib::build_app_context();
  EXPECT_EQ(c.identifier, "com.pelorine.desktop");
  EXPECT_EQ(c.version, (lib::SemVer{1, 4, 0}));
  EXPECT_EQ(c.content_security_policy.size(), 177u);
}

}  // namespace
