// The desktop program with the test page and test-only commands, for the
// end-to-end test. Never installed; the product binary has none of this.
//
// Extra commands: pelorine_test_report (prints {"report":args}),
// pelorine_test_ping (emits "pelorine-test-ping" to every window),
// pelorine_test_burst (emits "pelorine-test-tick", "-tock", "-tick" with n =
// base+1..base+3 in one main-loop turn),
// pelorine_test_fail (rejects with {"code":"test_code"}), pelorine_test_drop
// (takes the call and never answers it), pelorine_test_slow
// (answers after 300 ms from the blocking pool), pelorine_test_restart
// (restarts the program the way an installed update does).
// pelorine_test_updates_init ({installPath, feed, caPem, pubkey}) takes over
// the update item as the tray would, with an item that prints what it is set
// to ({"update_item":{"text"|"enabled":…}}), the feed trusted through the
// given CA and no scheduled runs; pelorine_test_update_click chooses the item.
// pelorine_test_hold_measurement ({millis}) holds measurement's store lock
// that long on a thread of its own, as a store call that does not return
// would; it answers once the lock is held.
// --measurement-origin=URL and --measurement-ca=FILE: the measurement
// service's client reaches URL (https) trusting the CA in FILE.
// PELORINE_TESTBED_OPENER: a program that stands in for xdg-open.
// PELORINE_TESTBED_BAD_CONSTANT ("version" or "dev_server"): that constant of
// the context is replaced by one that does not parse.
// Standard input: one {"to":label|null,"event":name,"payload":...} per line,
// emitted as given; {"tray_item":id,"text":t,"enabled":b} relabels a tray item
// from the reading thread; {"eval":id,"to":label,"script":js} runs the script
// in that window's page and prints {"eval":id,"value":...} (its result as
// JSON) or {"eval":id,"error":text}.
// --product-page: the windows load the product's page instead of the test
// page, and every set_widget_surface call is printed as
// {"surface_request":args}, every set_widget_shape call as
// {"shape_report":args}, before it is handled.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/update_wiring.hpp"
#include "base/thread.hpp"
#include "config/app_context.hpp"
#include "measurement/managed.hpp"
#include "privacy/browser.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/stdio_driver.hpp"
#include "support/time_scale.hpp"

#include <webkit2/webkit2.h>

namespace {

void print(base::Json line) { shell::print_stdout_line(base::to_line(line)); }

class PrintingItem final : public shell::TrayItem {
 public:
  const std::string& id() const override { return id_; }
  base::Result<void, std::string> set_text(std::string text) override {
    print(base::Json{{"update_item", {{"text", text}}}});
    return {};
  }
  base::Result<void, std::string> set_enabled(bool enabled) override {
    print(base::Json{{"update_item", {{"enabled", enabled}}}});
    return {};
  }

 private:
  std::string id_ = "check-for-updates";
};

// Only clicks start runs here.
class NeverTimer final : public updates::runtime::SchedulerTimer {
 public:
  void after(std::chrono::seconds, std::function<void()>) override {}
};

void init_updates(shell::Invocation& inv) {
  const base::Json& a = inv.args;
  if (!a.is_object() || !a["installPath"].is_string() || !a["feed"].is_string() || !a["caPem"].is_string() ||
      !a["pubkey"].is_string()) {
    inv.responder.reject(base::Json{{"code", "bad_args"}});
    return;
  }
  updates::shell_backend::Settings settings;
  base::Json updater = base::Json::object();
  updater["endpoints"] = base::Json::array({a["feed"].get<std::string>()});
  updater["pubkey"] = a["pubkey"].get<std::string>();
  settings.plugins = base::Json{{"updater", updater}};
  settings.environment.current_version = base::parse_semver(std::string(config::kVersion));
  settings.environment.install_path = a["installPath"].get<std::string>();
  settings.environment.trust = base::http::Trust::pem(a["caPem"].get<std::string>());
  auto done = updates::runtime::initialize_with(
      *inv.app, std::make_shared<PrintingItem>(),
      std::make_unique<updates::shell_backend::ShellUpdateBackend>(std::move(settings)),
      std::make_shared<NeverTimer>());
  if (!done.ok()) {
    inv.responder.reject(base::Json{{"code", done.error()}});
    return;
  }
  inv.responder.resolve(nullptr);
}

bool product_page = false;

bool test_commands(shell::Invocation& inv) {
  if (product_page && inv.command == "set_widget_surface") {
    print(base::Json{{"surface_request", inv.args}});
    return false;  // handled as usual
  }
  if (product_page && inv.command == "set_widget_shape") {
    print(base::Json{{"shape_report", inv.args}});
    return false;
  }
  if (inv.command == "pelorine_test_report") {
    print(base::Json{{"report", inv.args}});
    inv.responder.resolve(nullptr);
    return true;
  }
  if (inv.command == "pelorine_test_ping") {
    base::Json payload = inv.args;
    payload["from"] = inv.label;
    inv.app->emit_all("pelorine-test-ping", payload);
    inv.responder.resolve(nullptr);
    return true;
  }
  if (inv.command == "pelorine_test_burst") {
    const std::int64_t base = inv.args.value("base", std::int64_t{0});
    inv.app->emit_all("pelorine-test-tick", base::Json{{"n", base + 1}});
    inv.app->emit_all("pelorine-test-tock", base::Json{{"n", base + 2}});
    inv.app->emit_all("pelorine-test-tick", base::Json{{"n", base + 3}});
    inv.responder.resolve(nullptr);
    return true;
  }
  if (inv.command == "pelorine_test_fail") {
    inv.responder.reject(base::Json{{"code", "test_code"}});
    return true;
  }
  if (inv.command == "pelorine_test_drop") {
    return true;  // taken, never answered: the responder answers when dropped
  }
  if (inv.command == "pelorine_test_restart") {
    inv.responder.resolve(nullptr);
    updates::runtime::request_shell_restart(*inv.app);
    return true;
  }
  if (inv.command == "pelorine_test_updates_init") {
    init_updates(inv);
    return true;
  }
  if (inv.command == "pelorine_test_update_click") {
    updates::runtime::handle_menu_action(*inv.app);
    inv.responder.resolve(nullptr);
    return true;
  }
  if (inv.command == "pelorine_test_hold_measurement") {
    auto measurement = inv.app->try_state<measurement::shell_commands::ManagedMeasurement>();
    const std::int64_t millis = inv.args.value("millis", std::int64_t{0});
    if (!measurement) {
      inv.responder.reject(base::Json{{"code", "not_managed"}});
      return true;
    }
    base::spawn_named("testbed-hold", [lazy = measurement->lazy(), millis, responder = inv.responder]() mutable {
      auto held = lazy->lock();
      responder.resolve(nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(millis));
    }).detach();
    return true;
  }
  if (inv.command == "pelorine_test_slow") {
    print(base::Json{{"slow", "started"}, {"label", inv.label}});
    inv.app->spawn_blocking([responder = inv.responder]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      responder.resolve("late");
      print(base::Json{{"slow", "answered"}});
    });
    return true;
  }
  return false;
}

struct EvalCall {
  base::Json id;
};

void eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    print(base::Json{{"eval", call->id}, {"error", error != nullptr ? error->message : "no result"}});
    if (error != nullptr) g_error_free(error);
    return;
  }
  base::Json out = nullptr;
  if (!jsc_value_is_undefined(value)) {
    char* json = jsc_value_to_json(value, 0);
    if (json != nullptr) {
      out = base::parse_json(json).value_or(base::Json(nullptr));
      g_free(json);
    }
  }
  g_object_unref(value);
  print(base::Json{{"eval", call->id}, {"value", out}});
}

// Runs a script in a window's page; only this test program does this.
void evaluate(shell::gtk::GtkShell* app, base::Json id, std::string label, std::string script) {
  app->post([app, id = std::move(id), label = std::move(label), script = std::move(script)] {
    WebKitWebView* view = app->web_view(label);
    if (view == nullptr) {
      print(base::Json{{"eval", id}, {"error", "no such window"}});
      return;
    }
    webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        eval_done, new EvalCall{id});
  });
}

void read_emits(shell::gtk::GtkShell* app) {
  std::string text;
  while (std::getline(std::cin, text)) {
    auto line = base::parse_json(text);
    if (!line || !line->is_object()) continue;
    if (line->contains("eval") && (*line)["script"].is_string()) {
      evaluate(app, (*line)["eval"], line->value("to", std::string("capsule")), (*line)["script"].get<std::string>());
      continue;
    }
    if ((*line)["tray_item"].is_string()) {
      auto tray = app->tray();
      auto item = tray ? tray->item((*line)["tray_item"].get<std::string>()) : nullptr;
      bool ok = item && item->set_text(line->value("text", std::string())).ok() &&
                item->set_enabled(line->value("enabled", true)).ok();
      print(base::Json{{"tray_item_set", ok}});
      continue;
    }
    if (!(*line)["event"].is_string()) continue;
    std::string event = (*line)["event"].get<std::string>();
    base::Json payload = line->value("payload", base::Json());
    if ((*line)["to"].is_string()) {
      app->emit_to((*line)["to"].get<std::string>(), event, payload);
    } else {
      app->emit_all(event, payload);
    }
  }
}

}  // namespace

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The measurement service's client from the command line (a fake service).
app::Launch::MeasurementTransport measurement_from(int argc, char** argv) {
  std::optional<std::string> origin, ca;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--measurement-origin=")) origin = std::string(arg.substr(21));
    if (arg.starts_with("--measurement-ca=")) ca = read_whole(std::string(arg.substr(17)));
  }
  if (!origin) return {};
  return [origin = *origin, ca] {
    return measurement::transport::HttpTransport::client(
        // A loopback service on a busy machine answers late: the bound grows with the test time scale.
        origin, testing_support::scaled(std::chrono::seconds(5)), true,
        ca ? base::http::Trust::pem(*ca) : base::http::Trust::system());
  };
}

int main(int argc, char** argv) {
  app::Launch launch;
  launch.measurement_transport = measurement_from(argc, argv);
  for (int i = 1; i < argc; ++i) product_page = product_page || std::string_view(argv[i]) == "--product-page";
  launch.assets = product_page ? pelorine_product_assets() : pelorine_fixture_assets();
  if (const char* bad = std::getenv("PELORINE_TESTBED_BAD_CONSTANT")) {
    launch.constants = app::ContextConstants::compiled_in();
    if (std::string_view(bad) == "version") launch.constants->version = "1.4";
    if (std::string_view(bad) == "dev_server") launch.constants->dev_server = "http://[::1/";
  }
  launch.desktop = [](const app::AppContext& context) {
    shell::gtk::GtkShellOptions options;
    options.assets = context.assets.get();
    options.policy = std::string(config::kContentSecurityPolicy);
    options.version = std::string(config::kVersion);
    options.program_name = context.package.package_name;
    options.application_name = context.product_name;
    options.console_to_stdout = true;
    options.authority = context.authority;
    options.on_page_lost = app::log_page_lost;
    options.on_page_reloaded = app::log_page_reloaded;
    auto app = std::make_unique<shell::gtk::GtkShell>(std::move(options));
    base::spawn_named("testbed-stdin", [raw = app.get()] { read_emits(raw); }).detach();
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
  return app::run(argc, argv, launch);
}
