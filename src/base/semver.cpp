/*
 * Turns version text into numbers and identifier lists, orders two such versions, and writes them
 * back as text. Parsing cuts from the right: build metadata, then the pre-release, then the three
 * numbers, and a failed check throws with the whole input quoted. Ordering relies on parsing
 * having refused leading zeros, so a version filled in by hand must keep that rule.
 */
#include "base/semver.hpp"

#include <stdexcept>

namespace base {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

[[noreturn]] void invalid(std::string_view text) {
  throw std::invalid_argument("invalid version: " + std::string(text));
}

std::uint64_t parse_number(std::string_view part, std::string_view text) {
  if (!all_digits(part) || (part.size() > 1 && part[0] == '0')) invalid(text);
  std::uint64_t v = 0;
  for (char c : part) {
    // The builtins report a wrap past 64 bits, so 99999999999999999999 is refused instead of
    // stored as a smaller number.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v)) {
      invalid(text);
    }
  }
  return v;
}

// A leading, trailing or doubled dot yields an empty identifier and is refused; "rc.1" gives "rc"
// and "1".
std::vector<std::string> parse_identifiers(std::string_view part, std::string_view text, bool numeric_rules) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = part.find('.', start);
    std::string_view id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) invalid(text);
    for (char c : id) {
      bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) invalid(text);
    }
    // Numeric pre-release identifiers carry no leading zeros.
    if (numeric_rules && all_digits(id) && id.size() > 1 && id[0] == '0') invalid(text);
    ids.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return ids;
}

// For "2" and "11" the lengths 1 and 2 decide, where text order would put "11" first; at equal
// length, text order and numeric order agree. A numeric identifier sorts before one with a letter
// or dash.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = all_digits(a);
  bool bn = all_digits(b);
  if (an && bn) {
    // No leading zeros, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

}  // namespace base

auto base::compare_precedence(const SemVer& a, const SemVer& b) -> std::strong_ordering {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() || b.pre.empty()) {
    // A release orders after any of its pre-releases.
    return a.pre.empty() <=> b.pre.empty();
  }
  std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // The shared identifiers are all equal here, so the shorter list comes first: alpha sorts before
  // alpha.1.
  return a.pre.size() <=> b.pre.size();
}

auto base::parse_semver(std::string_view text) -> SemVer {
  std::string_view rest = text;
  std::string_view build;
  // The plus sign is looked for before the dash because build metadata may contain dashes:
  // 1.0.0+build.007-z has no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (build.empty()) invalid(text);
  }
  std::string_view pre;
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (pre.empty()) invalid(text);
  }
  SemVer v;
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (int n = 0; n < 3; ++n) {
    std::size_t dot = rest.find('.');
    // The two tests agree only on an error: no dot after major or minor, or an extra dot after
    // patch.
    if ((n < 2) == (dot == std::string_view::npos)) invalid(text);
    *fields[n] = parse_number(rest.substr(0, dot), text);
    rest = n < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  if (!pre.empty()) v.pre = parse_identifiers(pre, text, true);
  if (!build.empty()) v.build = parse_identifiers(build, text, false);
  return v;
}

std::string base::to_string(const SemVer& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) s += (i == 0 ? "-" : ".") + v.pre[i];
  for (std::size_t i = 0; i < v.build.size(); ++i) s += (i == 0 ? "+" : ".") + v.build[i];
  return s;
}
