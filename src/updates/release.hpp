#pragma once
// The update feed's release description and the decision it leads to.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/semver.hpp"

namespace updates::release {

// Platform keys of this build, tried in this order.
inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kBundleType = "app";

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Description {
  base::SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Per-platform form; absent for the single-platform form.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  // Single-platform form.
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

enum class ParseError {
  NotJson,         // the body is not JSON at all
  InvalidVersion,  // the version text is not a semantic version
  InvalidForm,     // JSON, but not a release description
};

struct Failure {
  ParseError kind;
  std::string message;
};

// Reads a release description strictly: a repeated member, both "version"
// and "name", a member of the wrong type, an unparsable "pub_date" or a
// malformed platform entry are refused.
base::Result<Description, Failure> parse(std::string_view body);

// The entry for this platform: per-platform form, the first of
// "linux-x86_64-app" and "linux-x86_64" present; single-platform form, its
// "url" and "signature". nullopt when there is none.
std::optional<PlatformEntry> platform_entry(const Description& d);

// Strict RFC 3339 date-time ("2026-12-16T10:00:00Z", "...+09:00", fractions).
bool is_rfc3339(std::string_view text);

}  // namespace updates::release
