/*
 * Builds contexts through run::inner with the fixture assets and checks both outcomes: the
 * compiled-in constants yield the expected settings, and a constant that does not parse ends in an
 * exception naming it. The expected values are spelled out here, so a changed setting has to be
 * changed in this test too.
 */
#include "app/context.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AppContext, CarriesTheParsedPackageVersion) {
  auto c = run::inner(pelorine_fixture_assets());
  // Compares addresses, not contents: entries copied to another place would fail even if equal.
  EXPECT_EQ(c.assets->assets.data(), pelorine_fixture_assets().assets.data()) << "the shell serves the table handed in";
  EXPECT_EQ(c.identifier, "com.pelorine.desktop");
  EXPECT_EQ(c.version, (base::SemVer{1, 4, 0, {}, {}}));
  // Pins only the policy's length, so an edit that adds or removes a character must update this
  // number.
  EXPECT_EQ(c.content_security_policy.size(), 177u);
  EXPECT_EQ(c.package.name, "PELORINE");
  EXPECT_EQ(c.package.authors, "PELORINE");
  EXPECT_EQ(c.package.description, "PELORINE desktop scaffold");
  EXPECT_EQ(c.package.package_name, "pelorine-desktop");
  EXPECT_TRUE(base::compare_precedence(c.package.version, base::parse_semver("1.4.1")) < 0);
  // Numbers must compare as numbers: as text, "1.10.0" would sort before "1.4.0".
  EXPECT_TRUE(base::compare_precedence(c.package.version, base::parse_semver("1.10.0")) < 0);
  EXPECT_EQ(c.dev_server.scheme(), "http");
  EXPECT_EQ(c.dev_server.host(), "localhost");
  EXPECT_EQ(c.dev_server.port_number(), 1420);
  EXPECT_EQ(c.dev_server.path(), "/");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.png"}));
  EXPECT_TRUE(c.packaging && c.private_window_api);
  // Member order is part of the settings' form.
  EXPECT_EQ(base::to_line(c.plugins),
            R"({"updater":{"endpoints":["https://updates.pelorine.example/pilot/latest.json"],"pubkey":""}})");
}

TEST(AppContext, AConstantThatDoesNotParseStopsTheBuild) {
  struct Case {
    const char* name;
    void (*spoil)(app::ContextConstants&);
    const char* names;
  };
  // "1.4" lacks its third number, and the address opens a bracket for an IPv6 host without closing
  // it. The second expected text stops at the colon, leaving the URL library's wording open.
  const Case cases[] = {
      {"version", [](app::ContextConstants& c) { c.version = "1.4"; }, "the version: invalid version: 1.4"},
      {"development server", [](app::ContextConstants& c) { c.dev_server = "http://[::1/"; },
       "the development server: "},
  };
  for (const auto& c : cases) {
    auto constants = app::ContextConstants::compiled_in();
    // Each case starts from good constants and spoils one, so the error can only come from that
    // one.
    c.spoil(constants);
    try {
      (void)run::inner(pelorine_fixture_assets(), constants);
      ADD_FAILURE() << c.name;
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      // rfind from position 0 can match only at the start, making this a prefix test; the parser's
      // reason and the place in the source may follow.
      EXPECT_EQ(what.rfind(c.names, 0), 0u) << what;
      EXPECT_NE(what.find("context.cpp:"), std::string::npos) << "names the builder's place: " << what;
    }
  }
}

}  // namespace
