#pragma once
// A headless application with every managed state of a started program, on
// a manual clock and a scratch data directory, without worker threads.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/shell_shutdown.hpp"
#include "app/timer_wiring.hpp"
#include "measurement/managed.hpp"
#include "presence/runtime.hpp"
#include "privacy/browser.hpp"
#include "shell/headless.hpp"
#include "store/database.hpp"
#include "store/ipc.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_keychain.hpp"
#include "support/temp_dir.hpp"
#include "timer/ipc.hpp"

namespace testing_support {

// Stands in for xdg-open: a unit test must not start the user's browser. It
// records each address and answers that the opener succeeded.
class RecordingOpener final : public privacy::ProcessRunner {
 public:
  privacy::RunOutcome run(const std::string& /*program*/, const std::string& argument,
                          std::chrono::milliseconds /*bound*/) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(argument);
    return privacy::RunOutcome::ExitedZero;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

struct AppFixture {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // The keychain the store's delete-all reaches; copies share its items.
  MemoryKeychain keychain;
  // The keychain holding measurement's consent state.
  std::shared_ptr<MemoryKeychain> measurement_keychain = std::make_shared<MemoryKeychain>();
  shell::HeadlessShell app;
  std::shared_ptr<timer::ipc::TimerIpc> timer;
  std::shared_ptr<store::ipc::StoreIpc> store;
  std::shared_ptr<presence::runtime::ManagedPresence> presence;
  // Presence's worker (presence off); tests run its cycles with cycle().
  std::unique_ptr<presence::runtime::Worker> presence_worker;
  std::shared_ptr<measurement::shell_commands::ManagedMeasurement> measurement;
  std::vector<shell::Emitted> emitted;
  // What the privacy page and sharing would have opened in the browser.
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();

  // `store_keychain`, when given, is the keychain the store's delete-all
  // reaches instead of `keychain`; `protected_keychain` the one holding
  // measurement's consent state instead of `measurement_keychain`.
  explicit AppFixture(bool with_observer = true,
                      std::shared_ptr<presence::credential::KeychainStore> store_keychain = nullptr,
                      std::shared_ptr<presence::credential::KeychainStore> protected_keychain = nullptr) {
    app.set_event_sink([this](const shell::Emitted& e) { emitted.push_back(e); });
    privacy::Browser browser;
    browser.runner = opener;
    app.manage(std::make_shared<privacy::Browser>(std::move(browser)));
    timer = std::make_shared<timer::ipc::TimerIpc>(clock);
    app.manage(timer);
    auto opened = store::SqliteStore::open(store_path());
    store = std::make_shared<store::ipc::StoreIpc>(
        std::move(opened).value(),
        store::ipc::PresenceCredentialDelete(store_keychain ? std::move(store_keychain)
                                                            : std::make_shared<MemoryKeychain>(keychain)));
    app.manage(store);
    measurement::shell_commands::ManagedMeasurement::Options options;
    options.protected_store = std::make_shared<measurement::MacProtectedStore>(
        protected_keychain ? std::move(protected_keychain)
                           : std::shared_ptr<presence::credential::KeychainStore>(measurement_keychain));
    options.channel_capacity = app::kMeasurementChannelCapacity;
    measurement = measurement::shell_commands::make_managed_measurement(app, dir.path() / "measurement.sqlite3",
                                                                        std::move(options));
    app.manage(measurement);
    // Presence off: no origin, so nothing is sent and no keychain is read.
    presence::runtime::PresenceParts parts;
    parts.keychain = std::make_shared<MemoryKeychain>(keychain);
    parts.clock = std::make_shared<presence::runtime::RuntimeClock>();
    parts.continuous = clock;
    parts.start = presence::runtime::WorkerStart::Manual;
    parts.timing = presence::runtime::WorkerTiming{std::chrono::milliseconds(2), std::chrono::milliseconds(2)};
    presence = presence::runtime::ManagedPresence::with_parts(std::move(parts));
    presence_worker = presence->take_worker();
    app.manage(presence);
    if (with_observer) timer::ipc::shell_commands::install_observer(app);
  }
  // Measurement's threads, once started, end before the folder goes away.
  ~AppFixture() {
    (void)measurement::shutdown::flush_measurement(measurement->runtime().flush_targets(), std::chrono::seconds(2));
  }

  // Starts measurement with a client whose service nobody plays (a closed
  // local port): nothing leaves the machine.
  bool activate_measurement() {
    return measurement
        ->activate_with([] {
          return measurement::transport::HttpTransport::client("https://127.0.0.1:9", std::chrono::seconds(5), true);
        })
        .ok();
  }

  std::filesystem::path store_path() const { return dir.path() / "PELORINE" / "pelorine.sqlite3"; }
  // Runs presence's worker on a thread until the handle is dropped.
  std::jthread run_presence_worker() {
    return std::jthread([w = presence_worker.get()](std::stop_token stop) {
      while (!stop.stop_requested() && w->cycle()) {
      }
    });
  }
  // Delivers what was emitted so far.
  void deliver() { app.run_pending(); }
  std::vector<shell::Emitted> take_emitted() {
    deliver();
    auto out = std::move(emitted);
    emitted.clear();
    return out;
  }
};

}  // namespace testing_support
