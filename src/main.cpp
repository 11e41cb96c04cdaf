#include "config/app_context.hpp"
#include "lib/app.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
  lib::Launch launch;
  launch.desktop = [] {
    shell::gtk::GtkShellOptions options;
    options.assets = &pelorine_product_assets();
    options.policy = std::string(config::kContentSecurityPolicy);
    options.version = std::string(config::kVersion);
    return std::make_unique<shell::gtk::GtkShell>(std::move(options));
  };
  return lib::run(argc, argv, launch);
}
