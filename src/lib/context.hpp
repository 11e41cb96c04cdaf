#pragma once
// The application context as start-up builds it from the compiled-in
// configuration: identity, the parsed package version and the page policy.
#include <cstddef>
#include <memory>
#include <string>

#include "shell/authority.hpp"
#include "shell/json.hpp"
#include "shell/semver.hpp"

namespace lib {

struct AppContext {
  std::string product_name;
  std::string identifier;
  shell::SemVer version;
  std::string version_text;
  std::string content_security_policy;
  // Plug-in settings by plug-in name: {"updater":{"endpoints":[feed],"pubkey":key}}.
  shell::Json plugins;
  // What the pages may call of the shell's own operations.
  std::shared_ptr<const shell::AccessAuthority> authority;
};

// Throws when the compiled-in configuration is unusable.
AppContext build_app_context();

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

}  // namespace lib
