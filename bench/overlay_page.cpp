// For bench/overlay_bench.py: the overlay window alone, as the program makes
// it (the real shell and web-view settings, the built page, the overlay's
// window options), fed a field state four times a second in place of the
// capsule. Prints "started" once its window exists.
//   overlay_page [--bare] [--view idle|focus] [--reduced-motion]
// --bare shows a page without script instead of the built one (the baseline);
// --reduced-motion turns GTK's animations off, which WebKitGTK reports to the
// page as prefers-reduced-motion.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "config/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/gtk_shell.hpp"

const shell::assets::AssetTable& pelorine_overlay_bare_assets();

namespace {

base::Json field_state(const std::string& view) {
  base::Json members = base::Json::array();
  const char* characters[] = {"dog-shiba", "cat-tuxedo", "bird-sparrow", "rabbit",
                              "dog-corgi", "cat-calico", "bird-white"};
  for (int slot = 0; slot < 7; ++slot) {
    members.push_back({{"slot", slot}, {"resting", false}, {"stale", false}, {"character", characters[slot]}});
  }
  return base::Json{{"focusGeneration", 1},         {"focusSequence", 1}, {"presenceRevision", 1},
                    {"presenceGeneration", 1},      {"view", view},       {"paused", false},
                    {"strength", "normal"},         {"members", members}, {"selfEmote", nullptr},
                    {"selfCharacter", "cat-tabby"}, {"selfCue", nullptr}};
}

void feed(shell::App* app, base::Json state) {
  app->emit_to("overlay", "pelorine-field-state", state);
  app->run_after(std::chrono::milliseconds(250), [app, state] { feed(app, state); });
}

}  // namespace

int main(int argc, char** argv) {
  bool bare = false, reduced = false;
  std::string view = "focus";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bare") == 0) bare = true;
    if (std::strcmp(argv[i], "--reduced-motion") == 0) reduced = true;
    if (std::strcmp(argv[i], "--view") == 0 && i + 1 < argc) view = argv[++i];
  }

  shell::gtk::GtkShellOptions options;
  options.assets = bare ? &pelorine_overlay_bare_assets() : &pelorine_product_assets();
  options.policy = std::string(config::kContentSecurityPolicy);
  options.version = std::string(config::kVersion);
  options.program_name = std::string(config::kPackageName);
  options.application_name = std::string(config::kProductName);
  auto app = std::make_unique<shell::gtk::GtkShell>(std::move(options));
  if (reduced) g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);

  // Usage measurement issues no display challenge yet: null, as the program answers.
  app->set_command_handler([](shell::Invocation& inv) {
    inv.responder.resolve(nullptr);
    return true;
  });
  app->set_setup_hook([view](shell::App& a) -> std::optional<std::string> {
    auto overlay = config::window_definition("overlay").value();
    overlay.position = shell::Point{900, 380};
    auto window = a.create_window(overlay);
    if (!window.ok()) return window.error();
    if (auto shown = window.value()->show(); !shown.ok()) return shown.error();
    feed(&a, field_state(view));
    std::printf("started\n");
    std::fflush(stdout);
    return std::nullopt;
  });
  auto outcome = app->run([](shell::App&, shell::RunEvent&) {});
  return outcome.exit_code;
}
