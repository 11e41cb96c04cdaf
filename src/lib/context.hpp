#pragma once
// The application context as start-up builds it from the compiled-in
// configuration: identity, the parsed package version and the page policy.
#include <cstdint>
#include <memory>
#include <string>

#include "shell/authority.hpp"

namespace lib {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool operator==(const SemVer&) const = default;
};

struct AppContext {
  std::string product_name;
  std::string identifier;
  SemVer version;
  std::string version_text;
  std::string content_security_policy;
  // What the pages may call of the shell's own operations.
  std::shared_ptr<const shell::AccessAuthority> authority;
};

// "MAJOR.MINOR.PATCH" with no leading zeros; throws std::invalid_argument otherwise.
SemVer parse_semver(const std::string& text);

// Throws when the compiled-in configuration is unusable.
AppContext build_app_context();

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

}  // namespace lib
