// The update feed's answer: a release description, read strictly, and the
// decision the updater takes from it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/semver.hpp"
#include "updates/release.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "update_feed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)updates::release::is_rfc3339(body);

  auto d = updates::release::parse(body);
  if (!d) return 0;
  static const base::SemVer current = base::parse_semver("1.4.0");
  (void)base::compare_precedence(d->version, current);
  (void)updates::release::platform_entry(*d);

  // What was accepted is what the reader promises.
  require(!d->pub_date || updates::release::is_rfc3339(*d->pub_date), "accepted an invalid pub_date");
  require(d->platforms.has_value() || (d->url && d->signature), "single-platform form without url or signature");
  auto again = base::parse_semver(base::to_string(d->version));
  require(again == d->version, "the version does not survive its own text");
  return 0;
}
