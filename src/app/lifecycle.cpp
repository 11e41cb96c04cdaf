#include "app/lifecycle.hpp"

#include <cstdio>
#include <future>
#include <memory>

#include "app/abandoned_visit.hpp"
#include "app/sleep_monitor.hpp"
#include "events/event.hpp"
#include "presence/runtime.hpp"
#include "timer/ipc.hpp"

namespace lifecycle::macos {
namespace {

// logind lets a delay inhibitor hold the suspend for at most 5 s by default;
// give the visit's end most of that and never hold the machine longer.
constexpr std::chrono::milliseconds kWillSleepLimit{4000};

struct SleepWatch {
  std::unique_ptr<lifecycle::SleepMonitor> monitor;
};

}  // namespace

}  // namespace lifecycle::macos

void lifecycle::macos::on_will_sleep(shell::App& app) {
  end_visit_recording_abandoned(app, events::ReasonCategory::SystemSleep);
}

void lifecycle::macos::on_did_wake(shell::App& app) {
  auto presence = app.try_state<presence::runtime::ManagedPresence>();
  auto timer = app.try_state<timer::ipc::TimerIpc>();
  if (!presence || !timer) return;
  presence->sleep_resumed();
  (void)timer->poll_activity();
  if (auto snapshot = presence->poll()) app.emit_all("pelorine-presence-state", presence::driver::to_json(*snapshot));
}

void lifecycle::macos::install(shell::App& app) {
  lifecycle::SleepHooks hooks;
  hooks.will_sleep = [&app] {
    // Runs on the monitor's thread while the sleep inhibitor is held: the
    // visit ends on the main thread before the machine may suspend.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    app.post([&app, done] {
      on_will_sleep(app);
      done->set_value();
    });
    finished.wait_for(kWillSleepLimit);
  };
  hooks.did_wake = [&app] { app.post([&app] { on_did_wake(app); }); };
  hooks.on_status = [](const std::string& status) { std::fprintf(stderr, "sleep and wake: %s\n", status.c_str()); };
  auto watch = std::make_shared<SleepWatch>();
  watch->monitor = lifecycle::SleepMonitor::start(std::move(hooks));
  app.manage(std::move(watch));
}
