// The desktop program with the test page and test-only commands, for the
// end-to-end test. Never installed; the product binary has none of this.
//
// Extra commands: pelorine_test_report (prints {"report":args}),
// pelorine_test_ping (emits "pelorine-test-ping" to every window),
// pelorine_test_burst (emits "pelorine-test-tick", "-tock", "-tick" with n =
// base+1..base+3 in one main-loop turn),
// pelorine_test_fail (rejects with {"code":"test_code"}), pelorine_test_drop
// (takes the call and never answers it), pelorine_test_slow
// (answers after 300 ms from the blocking pool).
// PELORINE_TESTBED_OPENER: a program that stands in for xdg-open.
// Standard input: one {"to":label|null,"event":name,"payload":...} per line,
// emitted as given; {"tray_item":id,"text":t,"enabled":b} relabels a tray item
// from the reading thread.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "config/app_context.hpp"
#include "lib/app.hpp"
#include "privacy/browser.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/stdio_driver.hpp"
#include "shell/thread.hpp"

namespace {

void print(shell::Json line) { shell::print_stdout_line(shell::to_line(line)); }

bool test_commands(shell::Invocation& inv) {
  if (inv.command == "pelorine_test_report") {
    print(shell::Json{{"report", inv.args}});
    inv.responder.resolve(nullptr);
    return true;
  }
  if (inv.command == "pelorine_test_ping") {
    shell::Json payload = inv.args;
    payload["from"] = inv.label;
    inv.app->emit_all("pelorine-test-ping", payload);
    inv.responder.resolve(nullptr);
    return true;
  }
  if (inv.command == "pelorine_test_burst") {
    const std::int64_t base = inv.args.value("base", std::int64_t{0});
    inv.app->emit_all("pelorine-test-tick", shell::Json{{"n", base + 1}});
    inv.app->emit_all("pelorine-test-tock", shell::Json{{"n", base + 2}});
    inv.app->emit_all("pelorine-test-tick", shell::Json{{"n", base + 3}});
    inv.responder.resolve(nullptr);
    return true;
  }
  if (inv.command == "pelorine_test_fail") {
    inv.responder.reject(shell::Json{{"code", "test_code"}});
    return true;
  }
  if (inv.command == "pelorine_test_drop") {
    return true;  // taken, never answered: the responder answers when dropped
  }
  if (inv.command == "pelorine_test_slow") {
    print(shell::Json{{"slow", "started"}, {"label", inv.label}});
    inv.app->spawn_blocking([responder = inv.responder]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      responder.resolve("late");
      print(shell::Json{{"slow", "answered"}});
    });
    return true;
  }
  return false;
}

void read_emits(shell::gtk::GtkShell* app) {
  std::string text;
  while (std::getline(std::cin, text)) {
    auto line = shell::parse_json(text);
    if (!line || !line->is_object()) continue;
    if ((*line)["tray_item"].is_string()) {
      auto tray = app->tray();
      auto item = tray ? tray->item((*line)["tray_item"].get<std::string>()) : nullptr;
      bool ok = item && item->set_text(line->value("text", std::string())).ok() &&
                item->set_enabled(line->value("enabled", true)).ok();
      print(shell::Json{{"tray_item_set", ok}});
      continue;
    }
    if (!(*line)["event"].is_string()) continue;
    std::string event = (*line)["event"].get<std::string>();
    shell::Json payload = line->value("payload", shell::Json());
    if ((*line)["to"].is_string()) {
      app->emit_to((*line)["to"].get<std::string>(), event, payload);
    } else {
      app->emit_all(event, payload);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  lib::Launch launch;
  launch.desktop = [](const lib::AppContext& context) {
    shell::gtk::GtkShellOptions options;
    options.assets = &pelorine_fixture_assets();
    options.policy = std::string(config::kContentSecurityPolicy);
    options.version = std::string(config::kVersion);
    options.console_to_stdout = true;
    options.authority = context.authority;
    auto app = std::make_unique<shell::gtk::GtkShell>(std::move(options));
    shell::spawn_named("testbed-stdin", [raw = app.get()] { read_emits(raw); }).detach();
    return std::unique_ptr<shell::App>(std::move(app));
  };
  launch.extra_commands = test_commands;
  launch.prepare = [](shell::App& app) {
    if (const char* opener = std::getenv("PELORINE_TESTBED_OPENER")) {
      privacy::Browser browser;
      browser.program = opener;
      app.manage(std::make_shared<privacy::Browser>(browser));
    }
  };
  return lib::run(argc, argv, launch);
}
