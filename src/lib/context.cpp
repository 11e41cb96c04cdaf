#include "lib/context.hpp"

#include <stdexcept>

#include "config/app_context.hpp"

namespace lib {

SemVer parse_semver(const std::string& text) {
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int n = 0; n < 3; ++n) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') throw std::invalid_argument("invalid version: " + text);
    if (text[i] == '0' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
      throw std::invalid_argument("invalid version: " + text);
    }
    std::uint64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(text[i] - '0'), &v)) {
        throw std::invalid_argument("invalid version: " + text);
      }
      ++i;
    }
    parts[n] = v;
    if (n < 2) {
      if (i >= text.size() || text[i] != '.') throw std::invalid_argument("invalid version: " + text);
      ++i;
    }
  }
  if (i != text.size()) throw std::invalid_argument("invalid version: " + text);
  return SemVer{parts[0], parts[1], parts[2]};
}

AppContext build_app_context() {
  AppContext c;
  c.product_name = std::string(config::kProductName);
  c.identifier = std::string(config::kIdentifier);
  c.version_text = std::string(config::kVersion);
  c.version = parse_semver(c.version_text);
  c.content_security_policy = std::string(config::kContentSecurityPolicy);
  c.authority = std::make_shared<const shell::AccessAuthority>(config::access_authority());
  return c;
}

}  // namespace lib
