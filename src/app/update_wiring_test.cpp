// The update coordinator in the application: its schedule, the item's
// clicks under the timer's restart reservation, usage measurement's attempts,
// and the tray's quit and restart.
#include "app/update_wiring.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "app/shell_shutdown.hpp"
#include "measurement/managed.hpp"
#include "shell/headless.hpp"
#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_keychain.hpp"
#include "support/recording_tray_item.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "timer/ipc.hpp"
#include "windows/windows.hpp"

namespace {

using namespace std::chrono_literals;
namespace policy = updates::policy;
namespace runtime = updates::runtime;
using policy::UpdateFailureStage;
using policy::UpdateTrigger;
using updates::coordinator::CheckOutcome;
using updates::coordinator::NoUpdate;
using updates::updater::PendingUpdate;

using testing_support::RecordingItem;

// Timers fired by the test.
class ManualTimer final : public runtime::SchedulerTimer {
 public:
  // The scheduler's request is only stored here; no time passes until a test calls fire(). The
  // notification wakes a test that is already waiting for the request.
  void after(std::chrono::seconds delay, std::function<void()> fn) override {
    std::lock_guard lock(m_);
    pending_.push_back({delay, std::move(fn)});
    cv_.notify_all();
  }
  // Waits for one pending timer and fires it; gives its delay.
  std::chrono::seconds fire() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, testing_support::scaled(10s), [&] { return !pending_.empty(); });
    // -1 marks a timeout. No real delay is negative, so a caller comparing with 30s or 21'600s
    // fails instead of hanging.
    if (pending_.empty()) return std::chrono::seconds(-1);
    auto [delay, fn] = std::move(pending_.front());
    pending_.erase(pending_.begin());
    // The callback runs without the lock, since it may lead to another after() call, which takes
    // the same mutex and would deadlock if it were still held here.
    lock.unlock();
    fn();
    return delay;
  }
  // Waits as fire() does but leaves the timer in place. As the scheduler asks for its next wait
  // when a run returns, a true result also tells the test that the previous run is over.
  bool wait_pending() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, testing_support::scaled(10s), [&] { return !pending_.empty(); });
  }
  std::size_t pending() {
    std::lock_guard lock(m_);
    return pending_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::chrono::seconds, std::function<void()>>> pending_;
};

// Answers each call with the next scripted result; with `hold`, waits for release().
class ScriptedBackend final : public updates::coordinator::UpdateBackend {
 public:
  // The coordinator takes ownership of the backend, so the script and counters live in this
  // separately shared block, where the test can still reach them. The mutex m guards the fields.
  struct Shared {
    std::mutex m;
    // The _any variant is needed because its wait accepts a stop token, which
    // std::condition_variable doesn't.
    std::condition_variable_any cv;
    std::vector<CheckOutcome> checks;
    bool hold = false;
    bool released = false;
    int calls = 0;
  };
  explicit ScriptedBackend(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  CheckOutcome check(std::stop_token stop) override {
    std::unique_lock lock(s_->m);
    // Counted before the hold below, so wait_calls() can return while this very check is still
    // blocked.
    ++s_->calls;
    s_->cv.notify_all();
    // A stop request ends the wait as well as release() does, so a held check can't outlast a
    // shutdown of its run.
    if (s_->hold) s_->cv.wait(lock, stop, [&] { return s_->released; });
    // Reset after each call, so one release() lets one held check through and the next one blocks
    // again.
    s_->released = false;
    // An exhausted script answers NoUpdate. Tests therefore list just the results that differ from
    // it.
    CheckOutcome next = s_->checks.empty() ? CheckOutcome{NoUpdate{}} : s_->checks.front();
    if (!s_->checks.empty()) s_->checks.erase(s_->checks.begin());
    return next;
  }
  // No failure stage means the installation succeeded, so an offered update leads straight to
  // ReadyToRestart.
  std::optional<UpdateFailureStage> download_and_install(PendingUpdate, std::stop_token) override {
    return std::nullopt;
  }

 private:
  std::shared_ptr<Shared> s_;
};

// The coordinator inside a headless application, with a manual scheduler, a scripted backend and a
// counter in place of the real restart. Tests act through the menu action or the scheduler and
// then wait for a phase, a call count or log lines, because runs finish on another thread.
struct Rig {
  // `before` manages what the application holds before the tray exists.
  explicit Rig(const std::function<void(shell::App&)>& before = {}) {
    // Must come before initialize_with, which looks up measurement once; anything managed later
    // would not be picked up.
    if (before) before(app);
    app.manage(timer);
    auto b = std::make_unique<ScriptedBackend>(backend);
    auto r =
        runtime::initialize_with(app, item, std::move(b), scheduler, [this](shell::App&) { restarts.fetch_add(1); });
    EXPECT_TRUE(r.ok());
  }
  // A test may end, or fail an assertion, while a check is held. Opening the backend here keeps
  // that run from waiting on during teardown.
  ~Rig() { release_and_settle(); }
  void wait_calls(int n) {
    // A timeout is not reported here; the assertions that follow in the test show it.
    std::unique_lock lock(backend->m);
    backend->cv.wait_for(lock, testing_support::scaled(10s), [&] { return backend->calls >= n; });
  }
  void release() {
    std::lock_guard lock(backend->m);
    backend->released = true;
    backend->cv.notify_all();
  }
  void release_and_settle() {
    std::lock_guard lock(backend->m);
    // Clearing hold opens the backend for good, whereas release() alone lets a single held check
    // pass.
    backend->hold = false;
    backend->released = true;
    backend->cv.notify_all();
  }
  // Waits until the phase satisfies `pred` (runs finish on the blocking pool).
  template <class P>
  bool wait_phase(P pred) {
    return testing_support::eventually([&] { return pred(coordinator()->phase()); }, 10s, 1ms);
  }
  // The log lines since the last call, waiting until there are `n` (a run's
  // last line is written just after its phase changes).
  std::vector<std::string> lines(std::size_t n) {
    // take() empties the capture, so lines are gathered over several polls. The result of the wait
    // is ignored: on a timeout the caller compares what did arrive, which gives a more useful
    // failure.
    std::vector<std::string> out;
    (void)testing_support::eventually(
        [&] {
          for (auto& l : log.take()) out.push_back(l);
          return out.size() >= n;
        },
        10s, 1ms);
    return out;
  }
  // Valid after a successful initialize_with; the managed state is dereferenced without a check.
  std::shared_ptr<updates::coordinator::UpdateCoordinator> coordinator() {
    return app.try_state<runtime::ManagedUpdateCoordinator>()->coordinator;
  }

  // Declared first, so it captures from before the application exists and is destroyed after it.
  testing_support::LogCapture log;
  shell::HeadlessShell app;
  std::shared_ptr<testing_support::ManualClock> clock = std::make_shared<testing_support::ManualClock>();
  std::shared_ptr<timer::ipc::TimerIpc> timer = std::make_shared<timer::ipc::TimerIpc>(clock);
  std::shared_ptr<RecordingItem> item = std::make_shared<RecordingItem>();
  std::shared_ptr<ScriptedBackend::Shared> backend = std::make_shared<ScriptedBackend::Shared>();
  std::shared_ptr<ManualTimer> scheduler = std::make_shared<ManualTimer>();
  std::atomic<int> restarts{0};
};

template <class T>
bool is(const policy::UpdatePhase& p) {
  return std::holds_alternative<T>(p);
}

// The version here is the one that ReadyToRestart carries once the update is installed.
PendingUpdate offer() { return PendingUpdate{base::parse_semver("1.5.0"), "https://h/a", "s"}; }

// Follows five runs: the first after 30 seconds, the others 21'600 seconds (six hours) after the
// previous run returned. The first two find nothing, the third installs an update and the last two
// change nothing.
TEST(UpdateScheduler, StartupAfter30sThenIntervalsAfterEachRunReturns) {
  Rig rig;
  EXPECT_EQ(rig.item->state(), (std::pair<std::string, bool>{"更新を確認", true}));
  EXPECT_TRUE(rig.log.take().empty()) << "initialize writes no log line";
  // Holding the check keeps the first run unfinished, so the test can see that no further timer
  // was requested in the meantime.
  rig.backend->hold = true;
  EXPECT_EQ(rig.scheduler->fire(), 30s);
  rig.wait_calls(1);
  EXPECT_EQ(rig.scheduler->pending(), 0u) << "the next wait starts only when the run returns";
  rig.release();
  EXPECT_EQ(rig.scheduler->fire(), 21'600s);
  rig.wait_calls(2);
  rig.release();
  // The second run must have returned before the script changes, or it could take the offer meant
  // for the third.
  ASSERT_TRUE(rig.scheduler->wait_pending());
  {
    // Checks read these fields on another thread, so they are changed together under the backend's
    // mutex.
    std::lock_guard lock(rig.backend->m);
    rig.backend->hold = false;
    rig.backend->checks = {offer()};
  }
  EXPECT_EQ(rig.scheduler->fire(), 21'600s);
  ASSERT_TRUE(rig.wait_phase(is<policy::ReadyToRestart>));
  // Once installed every scheduled run is busy: nothing more is logged.
  EXPECT_EQ(rig.scheduler->fire(), 21'600s);
  EXPECT_EQ(rig.scheduler->fire(), 21'600s);
  // Seven lines for five runs: two for each of the first two, three for the one that installs, and
  // none for the two busy ones.
  EXPECT_EQ(rig.log.take(), (std::vector<std::string>{"update_check_started trigger=startup", "update_not_available",
                                                      "update_check_started trigger=interval", "update_not_available",
                                                      "update_check_started trigger=interval", "update_available",
                                                      "update_install_ready"}));
}

TEST(UpdateScheduler, FailedAtInstallLocationKeepsTheItemDisabledWhileRunsGoOn) {
  Rig rig;
  // Two entries, because each run consumes one; with a single entry the second run would answer
  // NoUpdate and the item would not stay disabled.
  rig.backend->checks = {UpdateFailureStage::InstallLocation, UpdateFailureStage::InstallLocation};
  EXPECT_EQ(rig.scheduler->fire(), 30s);
  EXPECT_EQ(rig.scheduler->fire(), 21'600s);
  // The third timer is requested when the second run returns, so the item and the log are settled
  // from here on.
  ASSERT_TRUE(rig.scheduler->wait_pending());
  EXPECT_EQ(rig.item->state(), (std::pair<std::string, bool>{"インストールしたPELORINEから起動してください", false}));
  EXPECT_EQ(rig.log.take(), (std::vector<std::string>{
                                "update_check_started trigger=startup", "update_failed stage=install_location",
                                "update_check_started trigger=interval", "update_failed stage=install_location"}));
}

TEST(UpdateMenuAction, IdleOrFailedStartsAManualRun) {
  Rig rig;
  // The held check keeps the run in progress long enough to see the disabled item with its
  // checking text.
  rig.backend->hold = true;
  runtime::handle_menu_action(rig.app);
  rig.wait_calls(1);
  EXPECT_EQ(rig.item->state(), (std::pair<std::string, bool>{"更新を確認中…", false}));
  rig.release();
  ASSERT_TRUE(rig.wait_phase(is<policy::Idle>));
  rig.backend->hold = false;
  // Takes the item to Failed. The script is then empty, so the click after that finds no update
  // and returns to Idle, which shows that a failure doesn't block another manual run.
  rig.backend->checks = {UpdateFailureStage::Download};
  runtime::handle_menu_action(rig.app);
  ASSERT_TRUE(rig.wait_phase(is<policy::Failed>));
  runtime::handle_menu_action(rig.app);
  ASSERT_TRUE(rig.wait_phase(is<policy::Idle>));
  EXPECT_EQ(rig.lines(6),
            (std::vector<std::string>{"update_check_started trigger=manual", "update_not_available",
                                      "update_check_started trigger=manual", "update_failed stage=download",
                                      "update_check_started trigger=manual", "update_not_available"}));
  // The one pending timer is the start-up one from initialization; three manual runs neither used
  // it up nor added another.
  EXPECT_EQ(rig.scheduler->pending(), 1u) << "manual runs do not shift the schedule";
}

// One installed update is clicked three times: during a focus, where the restart is put off; when
// idle, where it goes ahead; and again while it is under way, where the reservation is refused.
TEST(UpdateMenuAction, RestartIsDeferredDuringFocusAndProceedsOnceIdle) {
  Rig rig;
  rig.backend->checks = {offer()};
  runtime::handle_menu_action(rig.app);
  ASSERT_TRUE(rig.wait_phase(is<policy::ReadyToRestart>));
  // Drains the started, available and ready lines of the run, so the next take() holds just what
  // the click writes.
  rig.lines(3);

  presence::visit::RhythmSpec spec{timer::Duration::from_secs(25 * 60), timer::Duration::from_secs(5 * 60)};
  // A running focus makes the reservation report Active, so the click moves the phase from
  // ReadyToRestart to RestartDeferred.
  ASSERT_TRUE(rig.timer->start_rhythm_visit(spec, true, std::nullopt, std::nullopt).ok());
  runtime::handle_menu_action(rig.app);
  EXPECT_EQ(rig.item->state(), (std::pair<std::string, bool>{"集中終了後に再起動できます", true}));
  EXPECT_EQ(rig.log.take(), std::vector<std::string>{"update_restart_deferred"});
  EXPECT_EQ(rig.restarts.load(), 0);
  // The reservation was released: the timer still takes commands.
  ASSERT_TRUE(rig.timer->end_visit(std::nullopt).ok());
  ASSERT_TRUE(rig.timer->start_rhythm_visit(spec, true, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(rig.timer->end_visit(std::nullopt).ok());

  // RestartDeferred is handled like ReadyToRestart, so this click asks for a restart again instead
  // of starting a check. With no focus running the answer is RestartNow.
  runtime::handle_menu_action(rig.app);
  EXPECT_EQ(rig.restarts.load(), 1);
  EXPECT_TRUE(rig.log.take().empty());
  auto refused = rig.timer->start_rhythm_visit(spec, true, std::nullopt, std::nullopt);
  // The lease was kept when the restart went ahead, so the timer goes on refusing new visits after
  // the click has returned. The real program would be ending; here the restart is merely counted.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), timer::ipc::TimerCommandError::restart_pending());
  // A second click while the restart is under way does nothing.
  runtime::handle_menu_action(rig.app);
  EXPECT_EQ(rig.restarts.load(), 1);
  // The click returned at the refused reservation, before the coordinator was asked, so the text
  // from the earlier deferral remains.
  EXPECT_EQ(rig.item->state(), (std::pair<std::string, bool>{"集中終了後に再起動できます", true}));
}

// Enough of measurement and presence for a delete-all to hold the admission.
class QuietMeasurement final : public measurement::TimerMeasurement {
 public:
  std::optional<measurement::NativeSources> native_sources() override { return std::nullopt; }
  std::optional<measurement::Challenge> challenge(std::string_view, const timer::ipc::TimerSnapshotDto&,
                                                  const std::optional<measurement::NativeSources>&,
                                                  measurement::MeasurementTime) override {
    return std::nullopt;
  }
  void receipt(std::string_view, const measurement::Receipt&, const timer::ipc::TimerSnapshotDto&,
               const std::optional<measurement::NativeSources>&, measurement::MeasurementTime) override {}
  void begin_withdrawal() override {}
};
// Confirms at once and commits successfully, so the delete reservation gets through to the
// callback without waiting on a connection.
class ConfirmingGuard final : public presence::IdentityDeleteGuard {
 public:
  bool await_confirmation(std::chrono::milliseconds) override { return true; }
  base::Result<void, std::string> commit() override { return {}; }
};
class QuietPresence final : public presence::TimerPresence {
 public:
  bool change_state(presence::PresenceState) override { return true; }
  bool send_emote(presence::EmoteKind) override { return true; }
  bool retry_connection() override { return true; }
  base::Result<std::unique_ptr<presence::IdentityDeleteGuard>, std::string> reserve_identity_delete() override {
    return std::unique_ptr<presence::IdentityDeleteGuard>(std::make_unique<ConfirmingGuard>());
  }
};

TEST(UpdateMenuAction, ADeleteAllHoldingTheAdmissionStopsOnlyTheRestart) {
  Rig rig;
  QuietMeasurement measurement;
  QuietPresence presence;
  // Runs the click inside the delete callback, that is, while the timer's admission is still held.
  // The assertion also confirms that the click did not disturb the delete itself.
  auto during_delete = [&](auto click) {
    auto r = rig.timer->with_delete_reservation(measurement, presence, [&](presence::IdentityDeleteGuard&) {
      click();
      return 0;
    });
    ASSERT_TRUE(r.ok());
  };

  // The phase is Idle, so the click goes to the check branch, which doesn't touch the timer's
  // reservation.
  during_delete([&] { runtime::handle_menu_action(rig.app); });
  ASSERT_TRUE(rig.wait_phase(is<policy::Idle>));
  EXPECT_EQ(rig.lines(2), (std::vector<std::string>{"update_check_started trigger=manual", "update_not_available"}))
      << "outside a pending update the click runs a check as usual";

  rig.backend->checks = {offer()};
  runtime::handle_menu_action(rig.app);
  ASSERT_TRUE(rig.wait_phase(is<policy::ReadyToRestart>));
  rig.lines(3);
  // Now an update is ready and the click needs the reservation, which the delete holds. It returns
  // before request_restart, so the phase stays ReadyToRestart rather than becoming
  // RestartDeferred.
  during_delete([&] { runtime::handle_menu_action(rig.app); });
  EXPECT_EQ(rig.restarts.load(), 0);
  EXPECT_EQ(rig.coordinator()->phase(), (policy::UpdatePhase{policy::ReadyToRestart{"1.5.0"}}));
  EXPECT_EQ(rig.item->state(), (std::pair<std::string, bool>{"再起動して更新を反映", true}));
  EXPECT_TRUE(rig.log.take().empty());
  // Once the delete-all is over the same click restarts.
  runtime::handle_menu_action(rig.app);
  EXPECT_EQ(rig.restarts.load(), 1);
}

TEST(UpdateRuntime, InitializeTwiceIsRefusedAndStartsOneScheduler) {
  Rig rig;
  // The same scheduler is passed again on purpose: a second one started by mistake would show up
  // as a second pending timer below.
  auto again = runtime::initialize_with(rig.app, std::make_shared<RecordingItem>(),
                                        std::make_unique<ScriptedBackend>(rig.backend), rig.scheduler);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "update coordinator is already managed");
  EXPECT_EQ(rig.scheduler->pending(), 1u);
}

// Usage measurement counts each run, with its result, while it records.
TEST(UpdateRuntime, EachRunIsAnUpdateAttemptOfUsageMeasurement) {
  namespace mr = measurement::runtime;
  testing_support::TempDir dir;
  // Declared before the rig because the setup callback fills it by reference, and the test reads
  // from it afterwards.
  std::optional<mr::InputReceiver> rx;
  // Measurement has to be managed from this callback: the attempt counter is fetched while the rig
  // initializes the coordinator.
  Rig rig([&](shell::App& app) {
    measurement::shell_commands::MeasurementOptions options;
    // An in-memory keychain keeps the test away from the keychain of the machine it runs on.
    options.protected_store =
        std::make_shared<measurement::MacProtectedStore>(std::make_shared<testing_support::MemoryKeychain>());
    auto m = std::make_shared<measurement::shell_commands::ManagedMeasurement>(dir / "measurement.sqlite3", options);
    rx = m->take_receiver();
    auto gate = m->producer().gate();
    // Recording must be on and a permit in force before the run starts, as attempts are counted
    // while measurement records. The permit spans one hour back to one day ahead.
    gate->recording = true;
    const std::int64_t now = mr::system_utc_seconds();
    gate->publish(0, measurement::Permit{"id", now - 3600, now + 86'400});
    app.manage(m);
  });
  ASSERT_TRUE(rx);
  rig.backend->checks = {UpdateFailureStage::Download};
  runtime::handle_menu_action(rig.app);
  ASSERT_TRUE(rig.wait_phase(is<policy::Failed>));

  std::vector<mr::Input> inputs;
  (void)testing_support::eventually(
      [&] {
        while (auto in = rx->try_recv()) inputs.push_back(std::move(*in));
        return inputs.size() >= 2;
      },
      10s, 1ms);
  // The wait stops at two or more, so this exact check catches a run that was counted twice.
  ASSERT_EQ(inputs.size(), 2u);
  auto* started = std::get_if<mr::input::AttemptStarted>(&inputs[0].event);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->kind, mr::AttemptKind::Update);
  EXPECT_TRUE(std::holds_alternative<mr::input::AttemptFinished>(inputs[1].event));
  // The attempt's shared state stores the result's enum value plus one. It is read through the
  // started input, which sees the outcome because both sides share that state.
  EXPECT_EQ(started->state->outcome.load(), static_cast<std::uint8_t>(measurement::attempt::AttemptResult::Failed) + 1);
}

// As start-up does before the tray exists; this test program is no installed
// copy, so update runs end at the install-location rule without any request.
void manage_update_settings(shell::App& app) {
  auto updates = std::make_shared<updates::runtime::UpdateSettings>();
  updates->backend.executable = [] { return std::optional<std::filesystem::path>(); };
  app.manage(std::move(updates));
}

TEST(TrayUpdateItem, TheTraysItemStartsAManualRunAndNeedsTheUpdateSettings) {
  testing_support::LogCapture log;
  testing_support::FakeDesktopShell app;
  // The settings must be managed before the tray is built, since building it initializes the
  // coordinator, which fails without them.
  manage_update_settings(app);
  ASSERT_TRUE(windows::initialize(app, app::update_item(app)).ok());
  log.take();
  app.tray->choose("check-for-updates");
  // The choice is handled in the main loop, which has to be run by hand here.
  app.run_pending();
  // The run goes to the blocking pool.
  std::vector<std::string> lines;
  (void)testing_support::eventually(
      [&] {
        for (auto& l : log.take()) lines.push_back(l);
        return lines.size() >= 2;
      },
      10s, 1ms);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"update_check_started trigger=manual", "update_failed stage=install_location"}));

  // The same wiring without update settings: the coordinator's error comes out of the window
  // initialization unchanged.
  testing_support::FakeDesktopShell bare;
  auto r = windows::initialize(bare, app::update_item(bare));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "update settings are not managed");
}

// Goes through quit and restart, each with hiding that works and hiding that fails. In all four
// cases the application must end with the right outcome.
TEST(TrayQuit, QuitAndRestartHideThePairFirstEvenWhenHidingFails) {
  for (bool restart : {false, true}) {
    for (bool hide_fails : {false, true}) {
      testing_support::LogCapture log;
      testing_support::FakeDesktopShell app;
      manage_update_settings(app);
      ASSERT_TRUE(windows::initialize(app, app::update_item(app)).ok());
      log.take();
      // Makes the overlay's hide operation fail, which changes the first log line but must not
      // stop the exit.
      if (hide_fails) app.log->failing = {"overlay.hide"};
      // The exit is requested from the setup hook, so run() comes back by itself with the outcome.
      // Returning no string reports that setup had no error.
      app.set_setup_hook([restart](shell::App& a) {
        if (restart) {
          measurement::shell_commands::finish_restart_with(a);
        } else {
          windows::tray::handle_menu(a, "quit-pelorine", {});
        }
        return std::optional<std::string>{};
      });
      auto outcome = app.run([](shell::App&, shell::RunEvent&) {});
      EXPECT_EQ(outcome.restart, restart);
      EXPECT_EQ(outcome.exit_code, restart ? measurement::shutdown::kRestartCode : 0);
      // The order matters as well as the content: the line about hiding must come before the
      // restart request. A plain quit writes nothing more.
      std::vector<std::string> expected{hide_fails ? "window_operation_failed operation=hide_before_quit"
                                                   : "window_pair_hidden"};
      if (restart) expected.push_back("update_restart_requested");
      EXPECT_EQ(log.take(), expected);
    }
  }
}

}  // namespace
