/*
 * Builds the context once and checks its identifier, parsed version, policy length and serialised
 * updater settings, so a change to those constants needs matching edits here.
 */
#include "lib/context.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AppContext, CarriesTheParsedPackageVersion) {
  auto c = lib::build_app_context();
  EXPECT_EQ(c.identifier, "com.pelorine.desktop");
  EXPECT_EQ(c.version, (shell::SemVer{1, 4, 0, {}, {}}));
  EXPECT_EQ(c.content_security_policy.size(), 177u);
  // Member order is part of the settings' form.
  EXPECT_EQ(shell::to_line(c.plugins),
            R"({"updater":{"endpoints":["https://updates.pelorine.example/pilot/latest.json"],"pubkey":""}})");
}

}  // namespace
