/*
 * Connects the update coordinator to the tray item, the log and a repeating schedule.
 * manage_coordinator prepares the item, registers the coordinator with the application and arms
 * the first timer. From then on each scheduled round goes from timer to blocking pool to
 * run_check, and arms the next timer when the check returns. Phase changes come back through
 * ShellUpdateObserver, which uses mirror_of to get the text, the enabled flag and the log event.
 * All runs take their token from the stop source in ManagedUpdateCoordinator, which stop_for_quit
 * triggers.
 */
#include "updates/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace updates::runtime {
namespace {

using logging::LogEvent;
using logging::UpdateFailureStageLog;
using logging::UpdateTriggerLog;
using policy::UpdateFailureStage;

// The return after the switch covers a value outside the enumerators. Without a default label, a
// compiler that checks enum switches can point out a missing case.
UpdateTriggerLog log_trigger(UpdateTrigger t) {
  switch (t) {
    case UpdateTrigger::Startup:
      return UpdateTriggerLog::Startup;
    case UpdateTrigger::Interval:
      return UpdateTriggerLog::Interval;
    case UpdateTrigger::Manual:
      return UpdateTriggerLog::Manual;
  }
  return UpdateTriggerLog::Manual;
}

UpdateFailureStageLog log_stage(UpdateFailureStage s) {
  switch (s) {
    case UpdateFailureStage::Check:
      return UpdateFailureStageLog::Check;
    case UpdateFailureStage::Metadata:
      return UpdateFailureStageLog::Metadata;
    case UpdateFailureStage::Download:
      return UpdateFailureStageLog::Download;
    case UpdateFailureStage::Signature:
      return UpdateFailureStageLog::Signature;
    case UpdateFailureStage::InstallLocation:
      return UpdateFailureStageLog::InstallLocation;
    case UpdateFailureStage::Install:
      return UpdateFailureStageLog::Install;
  }
  return UpdateFailureStageLog::Check;
}

// Keeps only a reference, so the application must outlive this timer.
class AsioTimer final : public SchedulerTimer {
 public:
  explicit AsioTimer(shell::App& app) : app_(app) {}
  void after(std::chrono::seconds delay, std::function<void()> fn) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(app_.runtime(), delay);
    // The handler holds the timer's own shared pointer: without it the timer would be destroyed
    // when after returns, which cancels the wait. A cancelled wait arrives with an error code, and
    // fn is then not called.
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  }

 private:
  shell::App& app_;
};

// Arms one round; the chain continues because the blocking task calls schedule again after its
// check. Scheduled runs therefore never overlap one another. If the first starts at 30 s and takes
// 120 s, the next starts at 30 + 120 + 21,600 = 21,750 s.
void schedule(std::shared_ptr<ManagedUpdateCoordinator> managed, std::shared_ptr<SchedulerTimer> timer,
              std::function<void(std::function<void()>)> run_blocking, std::chrono::seconds delay,
              UpdateTrigger trigger) {
  // Captures by value, so the pending callback itself keeps the coordinator and the timer alive
  // between rounds.
  timer->after(delay, [managed, timer, run_blocking, trigger] {
    run_blocking([managed, timer, run_blocking, trigger] {
      run_check(*managed, trigger);
      // The next wait starts when this run has returned.
      schedule(managed, timer, run_blocking, kCheckInterval, UpdateTrigger::Interval);
    });
  });
}

}  // namespace

std::shared_ptr<SchedulerTimer> runtime_timer(shell::App& app) { return std::make_shared<AsioTimer>(app); }

// The returned text is a view of a string literal, so it stays valid after the phase is gone. The
// last branch takes every alternative not named above it and needs a stage member, so a new phase
// without one fails to compile here.
PhaseMirror mirror_of(const UpdatePhase& phase) {
  return std::visit(
      [](const auto& p) -> PhaseMirror {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, policy::Idle>) {
          return {"更新を確認", true, LogEvent::update_not_available()};
        } else if constexpr (std::is_same_v<T, policy::Checking>) {
          return {"更新を確認中…", false, LogEvent::update_check_started(log_trigger(p.trigger))};
        } else if constexpr (std::is_same_v<T, policy::Downloading>) {
          return {"更新をダウンロード中…", false, LogEvent::update_available()};
        } else if constexpr (std::is_same_v<T, policy::ReadyToRestart>) {
          return {"再起動して更新を反映", true, LogEvent::update_install_ready()};
        } else if constexpr (std::is_same_v<T, policy::RestartDeferred>) {
          return {"集中終了後に再起動できます", true, LogEvent::update_restart_deferred()};
        } else {
          // The one failure that disables the item: its text asks for a start from the installed
          // copy, while the other failures offer a retry.
          if (p.stage == UpdateFailureStage::InstallLocation) {
            return {"インストールしたPELORINEから起動してください", false, LogEvent::update_failed(log_stage(p.stage))};
          }
          return {"更新を確認できませんでした（再試行）", true, LogEvent::update_failed(log_stage(p.stage))};
        }
      },
      phase);
}

void ShellUpdateObserver::phase_changed(const UpdatePhase& phase) {
  PhaseMirror m = mirror_of(phase);
  // Text first, then the enabled flag; a failing setter does not stop the log line.
  (void)item_->set_text(std::string(m.text));
  (void)item_->set_enabled(m.enabled);
  logging::write(m.event);
}

base::Result<void, std::string> manage_coordinator(shell::App& app, std::shared_ptr<shell::TrayItem> item,
                                                   std::unique_ptr<coordinator::UpdateBackend> backend,
                                                   std::shared_ptr<SchedulerTimer> timer,
                                                   std::function<void(shell::App&)> restart,
                                                   std::optional<measurement::attempt::Attempts> attempts) {
  // A setter that fails here ends the set-up before anything is managed or scheduled, unlike in
  // phase_changed, where such failures are ignored.
  if (auto r = item->set_text("更新を確認"); !r.ok()) return r;
  if (auto r = item->set_enabled(true); !r.ok()) return r;
  auto observer = std::make_shared<ShellUpdateObserver>(item);
  auto managed = std::make_shared<ManagedUpdateCoordinator>();
  managed->restart = std::move(restart);
  managed->coordinator = std::make_shared<UpdateCoordinator>(std::move(backend), observer, std::move(attempts));
  // Must precede start_scheduler: when a coordinator is already managed, this return keeps a
  // second chain of checks from starting.
  if (!app.manage(managed)) return base::err(std::string("update coordinator is already managed"));
  // Captures app by reference, and every later round copies this function, so app must outlive the
  // schedule.
  start_scheduler(managed, std::move(timer), [&app](std::function<void()> fn) { app.spawn_blocking(std::move(fn)); });
  return {};
}

void start_scheduler(std::shared_ptr<ManagedUpdateCoordinator> managed, std::shared_ptr<SchedulerTimer> timer,
                     std::function<void(std::function<void()>)> run_blocking) {
  schedule(std::move(managed), std::move(timer), std::move(run_blocking), kFirstCheckDelay, UpdateTrigger::Startup);
}

// Blocks until the run returns, so callers belong on a thread that may wait. A stop request cannot
// be taken back: after it, each new run starts with a token already stopped.
void run_check(ManagedUpdateCoordinator& managed, UpdateTrigger trigger) {
  (void)managed.coordinator->run(trigger, managed.stop.get_token());
}

// The stop request comes first, so that the wait is spent on a run that has been told to end.
// Without a managed coordinator the folders are still removed.
void stop_for_quit(shell::App& app, leftovers::Registry& registry, std::chrono::milliseconds wait) {
  if (auto managed = app.try_state<ManagedUpdateCoordinator>()) managed->stop.request_stop();
  registry.remove_own(wait);
}

}  // namespace updates::runtime
