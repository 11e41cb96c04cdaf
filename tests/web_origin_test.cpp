// The page and the native side agree on the maker's web origin: the built
// page links to exactly the privacy URL the opener allows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "privacy/browser.hpp"

namespace {

TEST(WebOrigin, TheBuiltPageLinksToThePrivacyPageTheOpenerAllows) {
  std::filesystem::path dist = PELORINE_PRODUCT_DIST;
  if (dist == std::filesystem::path(PELORINE_FIXTURE_DIST)) GTEST_SKIP() << "no front end in this build";
  std::string scripts;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (entry.path().extension() != ".js") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    scripts += s.str();
  }
  ASSERT_FALSE(scripts.empty());
  const std::string url = privacy::privacy_page_url();
  EXPECT_NE(scripts.find(url), std::string::npos) << url;
  EXPECT_TRUE(privacy::url_allowed(url, url));
}

}  // namespace
