#include "config/app_context.hpp"
#include "lib/app.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
  lib::Launch launch;
  launch.desktop = [](const lib::AppContext& context) {
    shell::gtk::GtkShellOptions options;
    options.assets = &pelorine_product_assets();
    options.policy = context.content_security_policy;
    options.version = context.version_text;
    options.authority = context.authority;
    return std::make_unique<shell::gtk::GtkShell>(std::move(options));
  };
  return lib::run(argc, argv, launch);
}
