/*
 * Decides whether a text may be stored under a setting key, without changing or normalizing the
 * text. accepts picks a rule by key: an exact word from a fixed list, a volume from 0 to 1, or
 * whole minutes within a range. Volumes pass a syntax check before they are converted to a number,
 * and minutes are built up digit by digit with overflow checks. The only state kept between calls
 * is one cached C locale.
 */
#include "store/settings.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <initializer_list>
#include <string>

namespace store {
namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (value == a) return true;
  }
  return false;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only the letters of `a`, so `lower` must already be lowercase. The folding is done by hand
// on ASCII, which keeps the process locale out of it.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Decimal float syntax: [sign] (digits [. digits] | . digits) [(e|E) [sign] digits],
// or the spellings of infinity and not-a-number. No blanks, no hex.
bool decimal_float_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // The sign is already skipped here, so "-inf" passes as syntax; the range check in
  // accepts_volume then turns it down.
  std::string_view rest = s.substr(i);
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity") ||
      equals_ignoring_case(rest, "nan")) {
    return true;
  }
  std::size_t int_digits = 0;
  while (i < s.size() && ascii_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && ascii_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "+" do not.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && ascii_digit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" fail.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

bool accepts_volume(std::string_view value) {
  // Must come before strtof_l, which by itself would skip leading blanks, read hex and stop
  // quietly at trailing text. Because the whole text is known to be a number, no end pointer is
  // needed below.
  if (!decimal_float_syntax(value)) return false;
  // Parsed in the C locale: the process locale may use a decimal comma.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // The locale is created once and kept for the process; if that failed, every volume is refused.
  if (c_locale == static_cast<locale_t>(0)) return false;
  // A string_view need not end in a null character, which strtof_l relies on.
  const std::string text(value);
  const float v = strtof_l(text.c_str(), nullptr, c_locale);
  // The test sees the rounded float: "1.00000001" becomes 1.0f and passes, while "1e999" becomes
  // infinity and fails.
  return v >= 0.0f && v <= 1.0f;  // NaN fails both
}

bool accepts_minutes(std::string_view value, std::uint64_t low, std::uint64_t high) {
  if (value.empty()) return false;
  std::uint64_t n = 0;
  for (char c : value) {
    if (!ascii_digit(c)) return false;
    // Checked at each step so that a long run of digits cannot wrap round into the range. Leading
    // zeros are harmless: "0025" counts as 25.
    if (__builtin_mul_overflow(n, std::uint64_t{10}, &n)) return false;
    if (__builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) return false;
  }
  return n >= low && n <= high;
}

}  // namespace

}  // namespace store

bool store::accepts(SettingKey key, std::string_view value) {
  switch (key) {
    case SettingKey::Strength:
      return one_of(value, {"normal", "weak", "hidden"});
    case SettingKey::ShowTime:
    case SettingKey::OnboardingDone:
      return one_of(value, {"true", "false"});
    case SettingKey::CompanionCharacter:
      return one_of(value, {"rabbit", "cat-tabby", "dog-shiba", "dog-corgi", "cat-tuxedo", "cat-calico", "bird-chick",
                            "bird-white", "dog-blacktan", "bird-sparrow"});
    case SettingKey::AmbientSound:
      return one_of(value, {"rain", "night", "silence"});
    case SettingKey::AmbientSoundVolume:
    case SettingKey::EndChimeVolume:
      return accepts_volume(value);
    case SettingKey::FocusMinutes:
      // Both ends are allowed. timer_start applies the same limits, 10 to 120 for focus and 5 to
      // 30 for breaks, so a change here has to be matched there.
      return accepts_minutes(value, 10, 120);
    case SettingKey::BreakMinutes:
      return accepts_minutes(value, 5, 30);
    case SettingKey::FocusMode:
      return one_of(value, {"open", "fixed"});
    case SettingKey::EndChime:
      return one_of(value, {"none", "wood", "bell"});
    case SettingKey::EndChimeInvite:
      return value == "done";
  }
  // Reached only by a key value outside the enumerators, which accepts nothing.
  return false;
}
