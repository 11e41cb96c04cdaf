/*
 * Pins down which feed answers are accepted, which error kind each refused one gets, and which
 * date texts count as RFC 3339. Accepted descriptions are followed through platform_entry to the
 * chosen url, while refused ones go through a table of bodies. The inputs are literals, so the
 * tests need no network or files and can run in any order.
 */
#include "updates/release.hpp"

#include <gtest/gtest.h>

namespace {

using updates::release::ParseError;

TEST(ReleaseDescription, ReadsBothFormsAndDropsLeadingVs) {
  // Covers several tolerances at once: repeated leading v, a fraction with an offset in pub_date,
  // and the unknown member "x", which is ignored.
  auto single = updates::release::parse(
      R"({"version":"vvv1.5.0","notes":"n","pub_date":"2026-12-16T10:00:00.5+09:00","url":"https://h/a","signature":"s","x":1})");
  ASSERT_TRUE(single.ok()) << single.error().message;
  EXPECT_EQ(single->version, base::parse_semver("1.5.0"));
  EXPECT_EQ(single->notes, "n");
  auto entry = updates::release::platform_entry(*single);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->url, "https://h/a");

  // "name" stands in for "version" here. The bundle-specific key is listed second and still wins,
  // so the choice follows the lookup order and not the order in the feed.
  auto both = updates::release::parse(
      R"({"name":"1.5.0","platforms":{"linux-x86_64":{"url":"https://h/plain","signature":"a"},
          "linux-x86_64-app":{"url":"https://h/app","signature":"b"}}})");
  ASSERT_TRUE(both.ok()) << both.error().message;
  EXPECT_EQ(updates::release::platform_entry(*both)->url, "https://h/app");

  auto plain =
      updates::release::parse(R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})");
  EXPECT_EQ(updates::release::platform_entry(*plain)->url, "u");
  // Parsing succeeds without an entry for this build; the lack of one shows only in
  // platform_entry.
  auto mac = updates::release::parse(
      R"({"version":"1.5.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"},"darwin-x86_64-app":{"url":"u","signature":"s"}}})");
  ASSERT_TRUE(mac.ok());
  EXPECT_FALSE(updates::release::platform_entry(*mac)) << "a Linux build is never offered a macOS archive";
}

TEST(ReleaseDescription, RefusesWhatIsNotADescription) {
  struct Case {
    const char* body;
    ParseError kind;
    // Left null where only the kind matters; the loop compares the text just for cases that set
    // it.
    const char* message = nullptr;
  };
  // Most bodies are valid apart from one fault, so the expected kind can be traced to a single
  // check. "1.5" lacks the patch number, and "v" is empty once stripped. The entry "other" fails
  // although the one for this build is well formed.
  const Case cases[] = {
      {"not json", ParseError::NotJson},
      {"", ParseError::NotJson},
      {R"({"version":"1.5","url":"u","signature":"s"})", ParseError::InvalidVersion},
      {R"({"version":"v","url":"u","signature":"s"})", ParseError::InvalidVersion},
      {R"({"version":15,"url":"u","signature":"s"})", ParseError::InvalidForm},
      {R"({"version":"1.5.0","name":"1.5.0","url":"u","signature":"s"})", ParseError::InvalidForm},
      {R"({"version":"1.5.0","version":"1.6.0","url":"u","signature":"s"})", ParseError::InvalidForm},
      {R"({"url":"u","signature":"s"})", ParseError::InvalidForm},
      {R"(["1.5.0"])", ParseError::InvalidForm},
      {R"({"version":"1.5.0","pub_date":"2026-02-30T10:00:00Z","url":"u","signature":"s"})", ParseError::InvalidForm},
      {R"({"version":"1.5.0","pub_date":7,"url":"u","signature":"s"})", ParseError::InvalidForm},
      {R"({"version":"1.5.0","notes":[],"url":"u","signature":"s"})", ParseError::InvalidForm},
      {R"({"version":"1.5.0","platforms":[]})", ParseError::InvalidForm},
      {R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":"u"}}})", ParseError::InvalidForm},
      {R"({"version":"1.5.0","platforms":{"other":"x","linux-x86_64":{"url":"u","signature":"s"}}})",
       ParseError::InvalidForm},
      {R"({"version":"1.5.0","signature":"s"})", ParseError::InvalidForm,
       "the `url` field was not set on the updater response"},
      {R"({"version":"1.5.0","url":"u"})", ParseError::InvalidForm,
       "the `signature` field was not set on the updater response"},
      {R"({"version":"1.5.0","url":5,"signature":"s"})", ParseError::InvalidForm},
  };
  for (const auto& c : cases) {
    auto r = updates::release::parse(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body << ": " << r.error().message;
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(ReleaseDescription, PublicationTimeIsStrictRfc3339) {
  // Includes lower-case separators, a leap day, second 60 and a negative offset.
  for (const char* good : {"2026-12-16T10:00:00Z", "2026-12-16t10:00:00z", "2024-02-29T23:59:60.123456-05:30",
                           "2026-01-01T00:00:00+00:00"}) {
    EXPECT_TRUE(updates::release::is_rfc3339(good)) << good;
  }
  // The text without a zone has 19 characters and fails the length test. The one with a trailing
  // space has 26, where the offset check wants exactly 25.
  for (const char* bad :
       {"2026-12-16", "2026-12-16 10:00:00Z", "2026-12-16T10:00:00", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2026-12-16T24:00:00Z", "2026-12-16T10:60:00Z", "2026-12-16T10:00:00.Z", "2026-12-16T10:00:00+0900",
        "2026-12-16T10:00:00+09:00 ", "26-12-16T10:00:00Z", "2026-12-16T10:00:00+24:00"}) {
    EXPECT_FALSE(updates::release::is_rfc3339(bad)) << bad;
  }
}

}  // namespace
