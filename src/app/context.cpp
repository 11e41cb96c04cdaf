/*
 * Builds the application context from the compiled-in configuration, taking ownership of the asset
 * table handed in. The version and the development server's address come in through
 * ContextConstants and are parsed on the way; if either does not parse, unusable_constant throws
 * and no context is returned. The remaining settings are copied or written in as they stand.
 */
#include "app/context.hpp"

#include <boost/url/parse.hpp>

#include <stdexcept>

#include "config/app_context.hpp"
#include "config/update_settings.hpp"

namespace app {
namespace {

// The builtins rather than std::source_location: clang 14 cannot compile the
// latter with GCC 12's library, and the test build may use either compiler.
[[noreturn]] void unusable_constant(std::string_view what, std::string_view error, const char* file = __builtin_FILE(),
                                    int line = __builtin_LINE()) {
  // The file and line are default arguments, evaluated where the call is written, so the message
  // points at the failing step in run::inner and not at this helper. Passing them on from another
  // wrapper would lose that.
  throw std::runtime_error(std::string(what) + ": " + std::string(error) + " (" + file + ":" + std::to_string(line) +
                           ")");
}

}  // namespace

ContextConstants ContextConstants::compiled_in() {
  ContextConstants c;
  // Only the version is set here; dev_server keeps the default from its declaration.
  c.version = config::kVersion;
  return c;
}

}  // namespace app

auto run::inner(shell::assets::AssetTable assets, const app::ContextConstants& constants) -> app::AppContext {
  using app::unusable_constant;
  app::AppContext c;
  c.product_name = std::string(config::kProductName);
  c.identifier = std::string(config::kIdentifier);
  c.version_text = std::string(constants.version);
  try {
    c.version = base::parse_semver(c.version_text);
  } catch (const std::exception& e) {
    // Turns whatever the parser threw into the same runtime_error form that the development
    // server's failure takes.
    unusable_constant("the version", e.what());
  }
  c.content_security_policy = std::string(config::kContentSecurityPolicy);
  base::Json updater = base::Json::object();
  updater["endpoints"] = base::Json::array({"https://" + std::string(config::kUpdateHost) + "/pilot/latest.json"});
  updater["pubkey"] = std::string(config::kUpdatePubkey);
  c.plugins = base::Json::object();
  c.plugins["updater"] = std::move(updater);
  auto dev_server = boost::urls::parse_uri(constants.dev_server);
  if (!dev_server) unusable_constant("the development server", dev_server.error().message());
  // The parse result only refers to the characters of the constant; the url made from it owns its
  // copy, so the context can outlive the constants.
  c.dev_server = boost::urls::url(*dev_server);
  c.frontend_dist = "../dist";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.png"};
  c.packaging = true;
  c.private_window_api = true;
  c.assets = std::make_shared<const shell::assets::AssetTable>(std::move(assets));
  c.package = app::PackageInfo{c.product_name, c.version, "PELORINE", "PELORINE desktop scaffold",
                               std::string(config::kPackageName)};
  c.authority = std::make_shared<const shell::AccessAuthority>(config::access_authority());
  return c;
}
