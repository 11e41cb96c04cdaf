#include <cstdint>
#include <cstring>
#include <span>

#include "app/app.hpp"
#include "config/app_context.hpp"
#include "config/update_settings.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/process.hpp"
#include "updates/privileged.hpp"

// Generated at build time from icons/32x32.png.
std::span<const std::uint8_t, 4096> pelorine_default_window_icon();

int main(int argc, char** argv) {
  // Before any file is opened, the helper's included: a standard descriptor
  // left closed would be taken by the first file opened.
  if (!shell::open_closed_standard_descriptors()) return 1;
  // The administrator's half of an update install (run by pkexec): before
  // anything else of start-up, so no window, lock or store is touched as root.
  if (argc >= 2 && std::strcmp(argv[1], updates::privileged::kHelperFlag.data()) == 0) {
    updates::privileged::HelperConfig helper;
    helper.install_path = std::string(config::kInstallPath);
    helper.pubkey = std::string(config::kUpdatePubkey);
    return updates::privileged::helper_main(argc, argv, helper);
  }
  app::Launch launch;
  launch.assets = pelorine_product_assets();
  launch.desktop = [](const app::AppContext& context) {
    shell::gtk::GtkShellOptions options;
    options.assets = context.assets.get();
    options.policy = context.content_security_policy;
    options.version = context.version_text;
    options.program_name = context.package.package_name;
    options.application_name = context.product_name;
    options.default_icon_rgba = pelorine_default_window_icon();
    options.authority = context.authority;
    options.on_page_lost = app::log_page_lost;
    options.on_page_reloaded = app::log_page_reloaded;
    return std::make_unique<shell::gtk::GtkShell>(std::move(options));
  };
  return app::run(argc, argv, launch);
}
