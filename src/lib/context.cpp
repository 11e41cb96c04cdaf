/*
 * Fills one AppContext from the compiled-in constants, building the updater settings as JSON and
 * wrapping the access rules in a shared pointer to const.
 */
#include "lib/context.hpp"

#include <boost/url/parse.hpp>

#include "config/app_context.hpp"
#include "config/update_settings.hpp"

namespace lib {

AppContext build_app_context() {
  AppContext c;
  c.product_name = std::string(config::kProductName);
  c.identifier = std::string(config::kIdentifier);
  c.version_text = std::string(config::kVersion);
  // Parsed from the copy made just above, so text and parsed version can't differ.
  c.version = shell::parse_semver(c.version_text);
  c.content_security_policy = std::string(config::kContentSecurityPolicy);
  shell::Json updater = shell::Json::object();
  // A list with a single address. endpoints goes in before pubkey because the serialised member
  // order is checked by a test.
  updater["endpoints"] = shell::Json::array({"https://" + std::string(config::kUpdateHost) + "/pilot/latest.json"});
  updater["pubkey"] = std::string(config::kUpdatePubkey);
  c.plugins = shell::Json::object();
  c.plugins["updater"] = std::move(updater);
  // Throws (and start-up then fails with status 101) if the constant does not parse.
  c.dev_server = boost::urls::url(boost::urls::parse_uri("http://localhost:1420/").value());
  c.frontend_dist = "../dist";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.png"};
  c.packaging = true;
  c.private_window_api = true;
  // Reuses the name and version set above, so it must come after them.
  c.package = PackageInfo{c.product_name, c.version, "PELORINE", "PELORINE desktop scaffold",
                          std::string(config::kPackageName)};
  c.authority = std::make_shared<const shell::AccessAuthority>(config::access_authority());
  return c;
}

}  // namespace lib
