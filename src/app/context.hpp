#pragma once
// The application context as start-up builds it from the compiled-in
// configuration: identity, the parsed package version, the page policy and
// the embedded front end the shell serves.
#include <boost/url/url.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/semver.hpp"
#include "shell/assets.hpp"
#include "shell/authority.hpp"

namespace app {

struct PackageInfo {
  std::string name;
  base::SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  std::string product_name;
  std::string identifier;
  base::SemVer version;
  std::string version_text;
  std::string content_security_policy;
  // Plug-in settings by plug-in name: {"updater":{"endpoints":[feed],"pubkey":key}}.
  base::Json plugins;
  // The embedded front-end files and their script hashes, which the shell
  // serves every page from.
  std::shared_ptr<const shell::assets::AssetTable> assets;
  // What the pages may call of the shell's own operations.
  std::shared_ptr<const shell::AccessAuthority> authority;
  PackageInfo package;
  // Recorded settings no build here reads: the development server (used by
  // development builds only), the front end's output directory, the bundle's
  // icons (the first PNG is the default window icon), packaging, and the
  // option for the desktop's private window interfaces.
  boost::urls::url dev_server;
  std::string frontend_dist;
  std::vector<std::string> icons;
  bool packaging = false;
  bool private_window_api = false;
};

// The constants parsed while the context is built. Only tests replace one,
// to see a build with an unusable constant fail.
struct ContextConstants {
  std::string_view version;
  std::string_view dev_server = "http://localhost:1420/";
  static ContextConstants compiled_in();
};

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

}  // namespace app

namespace run {

// Builds the application context around the embedded asset table. Throws,
// naming the constant and the builder's place in the source, when a constant
// does not parse.
app::AppContext inner(shell::assets::AssetTable assets,
                      const app::ContextConstants& constants = app::ContextConstants::compiled_in());

}  // namespace run
