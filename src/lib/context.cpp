#include "lib/context.hpp"

#include "config/app_context.hpp"
#include "config/update_settings.hpp"

namespace lib {

AppContext build_app_context() {
  AppContext c;
  c.product_name = std::string(config::kProductName);
  c.identifier = std::string(config::kIdentifier);
  c.version_text = std::string(config::kVersion);
  c.version = shell::parse_semver(c.version_text);
  c.content_security_policy = std::string(config::kContentSecurityPolicy);
  shell::Json updater = shell::Json::object();
  updater["endpoints"] = shell::Json::array({"https://" + std::string(config::kUpdateHost) + "/pilot/latest.json"});
  updater["pubkey"] = std::string(config::kUpdatePubkey);
  c.plugins = shell::Json::object();
  c.plugins["updater"] = std::move(updater);
  c.authority = std::make_shared<const shell::AccessAuthority>(config::access_authority());
  return c;
}

}  // namespace lib
