#pragma once
// Semantic versions (SemVer 2.0.0): the package version and the versions an
// update feed offers.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated pre-release identifiers ("rc", "1"); empty for a release.
  std::vector<std::string> pre;
  // Build metadata identifiers; kept, but ignored by precedence.
  std::vector<std::string> build;

  // Structural equality (build metadata included).
  bool operator==(const SemVer&) const = default;
};

// Precedence as SemVer 2.0.0 defines it: numeric core, then a release after
// its pre-releases, identifiers compared numerically or in ASCII order; build
// metadata is ignored.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly as SemVer 2.0.0 writes it (no
// leading zeros in numbers, no empty identifiers); throws
// std::invalid_argument otherwise.
SemVer parse_semver(std::string_view text);

std::string to_string(const SemVer& v);

}  // namespace base
