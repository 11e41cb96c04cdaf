/*
 * Turns an update feed's answer into a checked Description and picks from it the archive entry for
 * this build. parse gives up at the first step that fails and returns a Failure with a kind and a
 * message. platform_entry relies on what parse has settled: either the platforms map is set, or
 * both the top-level url and signature are.
 */
#include "updates/release.hpp"

#include "base/json.hpp"

namespace updates::release {
namespace {

using base::err;
using base::Json;

Failure form(std::string message) { return Failure{ParseError::InvalidForm, std::move(message)}; }

// Fails on a text that is too short before reading any character, so a caller may probe a position
// without checking the length.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// month must already be 1 to 12 because it indexes the table; is_rfc3339 tests that range first in
// the same condition. February has 29 days in 2024 and 28 in 1900.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// An absent member gives nullopt and leaves error alone; a wrong type, null included, gives
// nullopt and sets it. error is never cleared here, so parse can read several members and test it
// once.
std::optional<std::string> text_member(const Json& obj, const char* name, std::optional<Failure>& error) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::nullopt;
  if (!it->is_string()) {
    error =
        form(std::string("invalid type for \"") + name + "\": " + base::decode::describe(*it) + ", expected a string");
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

bool is_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test must come before s[4] and the later indexing: 19 characters of date and time
  // plus at least one for the zone.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  std::size_t i = 19;
  if (s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i >= s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  int oh, om;
  // The length is compared first, which keeps s[i + 3] in range and refuses trailing text.
  // "+09:00" at index 19 needs a size of 25; "+0900" ends at 24 and fails.
  return i + 6 == s.size() && digits(s, i + 1, 2, oh) && s[i + 3] == ':' && digits(s, i + 4, 2, om) && oh <= 23 &&
         om <= 59;
}

base::Result<Description, Failure> parse(std::string_view body) {
  auto any = base::parse_json(body);
  if (!any) return err(Failure{ParseError::NotJson, "the feed's answer is not JSON"});
  // The second pass tells a repeated member (InvalidForm) from text that is no JSON at all
  // (NotJson), so it has to follow the plain parse.
  auto value = base::parse_json_unique_keys(body);
  if (!value) return err(form("the release description repeats a member"));
  if (!value->is_object()) return err(form("the release description is not an object"));
  const Json& obj = *value;

  std::optional<Failure> error;
  if (obj.contains("version") && obj.contains("name")) {
    return err(form("the release description has both \"version\" and \"name\""));
  }
  auto version_text = text_member(obj, obj.contains("name") ? "name" : "version", error);
  if (error) return err(*error);
  if (!version_text) return err(form("the release description has no version"));
  Description d;
  // v views into version_text, which must outlive it. "vvv1.5.0" is parsed as "1.5.0", and a lone
  // "v" leaves an empty text.
  std::string_view v = *version_text;
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  try {
    d.version = base::parse_semver(v);
  } catch (const std::invalid_argument& e) {
    return err(Failure{ParseError::InvalidVersion, e.what()});
  }
  d.notes = text_member(obj, "notes", error);
  d.pub_date = text_member(obj, "pub_date", error);
  if (error) return err(*error);
  if (d.pub_date && !is_rfc3339(*d.pub_date)) return err(form("invalid \"pub_date\": " + *d.pub_date));

  if (auto it = obj.find("platforms"); it != obj.end()) {
    if (!it->is_object()) return err(form("invalid type for \"platforms\", expected an object"));
    // Set before the loop, so an empty object still counts as the per-platform form and
    // platform_entry finds no entry instead of reading url.
    d.platforms.emplace();
    // Entries for other platforms are checked too: one malformed entry refuses the whole
    // description.
    for (const auto& [key, entry] : it->items()) {
      if (!entry.is_object()) return err(form("malformed platform entry \"" + key + "\""));
      auto url = text_member(entry, "url", error);
      auto signature = text_member(entry, "signature", error);
      if (error || !url || !signature) return err(form("malformed platform entry \"" + key + "\""));
      (*d.platforms)[key] = PlatformEntry{std::move(*url), std::move(*signature)};
    }
  } else {
    d.url = text_member(obj, "url", error);
    d.signature = text_member(obj, "signature", error);
    if (error) return err(*error);
    if (!d.url) return err(form("the `url` field was not set on the updater response"));
    if (!d.signature) return err(form("the `signature` field was not set on the updater response"));
  }
  return d;
}

std::optional<PlatformEntry> platform_entry(const Description& d) {
  // Dereferences url and signature unchecked, so a Description not made by parse must set both
  // when platforms is absent.
  if (!d.platforms) return PlatformEntry{*d.url, *d.signature};
  const std::string base = std::string(kTarget) + "-" + std::string(kArch);
  for (const std::string& key : {base + "-" + std::string(kBundleType), base}) {
    if (auto it = d.platforms->find(key); it != d.platforms->end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace updates::release
