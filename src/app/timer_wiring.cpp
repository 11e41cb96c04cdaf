/*
 * Ties the timer to the local store, presence, measurement and the pages. install() wires the
 * observer and then starts a detached thread that polls the timer and presence, sleeping one
 * period between cycles. The observer takes a list of visit effects with a timer snapshot and
 * passes them on in a fixed order: measurement, store, presence, analytics and last the pages. The
 * store, presence, timer and measurement states must be managed before install(), since a missing
 * one is fatal there.
 */
#include "app/timer_wiring.hpp"

#include <mutex>
#include <thread>

#include "base/fatal.hpp"
#include "base/sync.hpp"
#include "base/thread.hpp"
#include "logging/log.hpp"
#include "measurement/bridge.hpp"
#include "measurement/managed.hpp"
#include "presence/runtime.hpp"
#include "store/ipc.hpp"
#include "timer/visit_analytics.hpp"

namespace timer::ipc::shell_commands {
namespace {

using presence::runtime::ManagedPresence;
using store::ipc::StoreIpc;
using MeasurementState = measurement::shell_commands::ManagedMeasurement;

template <class T>
std::shared_ptr<T> require(shell::App& app, const char* what) {
  // A missing state is fatal, so callers use the result without a null check.
  auto s = app.try_state<T>();
  if (!s) base::fatal(std::string("state not managed: ") + what);
  return s;
}

void log_store_failure(const store::ipc::StoreCommandError& e) {
  using logging::LogErrorCode;
  LogErrorCode code = LogErrorCode::LocalStoreUnavailable;
  if (e.code == store::ipc::codes::kCredentialDeleteFailed) code = LogErrorCode::CredentialDeleteFailed;
  if (e.code == store::ipc::codes::kInvalidTimerOutcome) code = LogErrorCode::InvalidTimerOutcome;
  logging::write(logging::LogEvent::local_store_write_failed(code));
}

// A missing value, "weak" or "normal" show the companions; anything else, or
// a failed read, hides them.
bool presence_visible(StoreIpc& store) {
  auto strength = store.get_setting(store::SettingKey::Strength);
  if (!strength.ok()) return false;
  const auto& v = strength.value();
  return !v || *v == "weak" || *v == "normal";
}

class AppTimerObserver final : public TimerObserver {
 public:
  AppTimerObserver(shell::App& app, std::shared_ptr<MeasurementState> measurement)
      : app_(app), measurement_(std::move(measurement)), producer_(measurement_->producer()) {}

  void observe(const std::vector<presence::visit::VisitEffect>& effects, const TimerSnapshotDto& snapshot) override {
    // Time and sources are read before this call touches the store or presence, so measurement
    // does not see the changes made further down.
    auto time = native_clock::measurement_time();
    auto sources = measurement_->native_sources();
    bridge_.observe_native(producer_, effects, snapshot, time, sources);

    auto presence = require<ManagedPresence>(app_, "ManagedPresence");
    auto store = require<StoreIpc>(app_, "StoreIpc");

    if (auto r = store->observe_timer(effects); !r.ok()) log_store_failure(r.error());
    if (auto r = store->observe_connections(); !r.ok()) log_store_failure(r.error());

    if (!effects.empty()) {
      const std::string bucket = planned_duration_bucket(snapshot);
      namespace fx = presence::visit::effect;
      // Effects apply in list order: PresenceStart followed by RestBegun opens a session in Focus
      // and then moves it to Rest. FocusResumed changes the state without starting a session, and
      // effect kinds not named here leave presence alone.
      for (const auto& e : effects) {
        if (std::holds_alternative<fx::PresenceStart>(e)) {
          presence->start_visit_session(bucket, snapshot.generation);
          presence->change_state(presence::PresenceState::Focus);
        } else if (std::holds_alternative<fx::FocusResumed>(e)) {
          presence->change_state(presence::PresenceState::Focus);
        } else if (std::holds_alternative<fx::RestBegun>(e)) {
          presence->change_state(presence::PresenceState::Rest);
        } else if (std::holds_alternative<fx::VisitEnded>(e)) {
          presence->end_session();
        }
      }
    }

    // Polled after the effects were applied; no snapshot counts as 0 visible.
    auto polled = presence->poll();
    const std::uint64_t visible = polled ? polled->visible_count : 0;

    {
      auto mark = analytics_.lock();
      // A poisoned lock costs only the analytics events; the pages still get their snapshot.
      if (!mark.poisoned()) {
        visit_analytics::SnapshotView view{snapshot.focused, snapshot.visit, snapshot.end_reason_category};
        for (auto& event : mark->events(effects, view, visible, [&] { return presence_visible(*store); })) {
          (void)store->record_event(std::move(event));
        }
      }
    }

    // Sent even when there are no effects, and last, so a page that reacts to it does so after the
    // store and presence steps.
    app_.emit_all_json("timer-snapshot", to_json_text(snapshot));
  }

 private:
  shell::App& app_;
  // Must stay declared before producer_: members are initialized in declaration order, and
  // producer_ is taken from this one.
  std::shared_ptr<MeasurementState> measurement_;
  // Runs under the timer's lock, so the bridge needs no lock of its own.
  measurement::runtime::Producer producer_;
  measurement::runtime::TimerBridge bridge_;
  base::PoisonMutex<visit_analytics::VisitAnalytics> analytics_;
};

}  // namespace

}  // namespace timer::ipc::shell_commands

auto timer::ipc::shell_commands::make_observer(shell::App& app) -> std::unique_ptr<TimerObserver> {
  return std::make_unique<AppTimerObserver>(app, require<MeasurementState>(app, "ManagedMeasurement"));
}

void timer::ipc::shell_commands::worker_cycle(shell::App& app) {
  // The cycle's events reach every page in one call.
  shell::App::EmitGroup group(app);
  if (auto timer = app.try_state<TimerIpc>()) (void)timer->poll();
  if (auto presence = app.try_state<ManagedPresence>()) {
    if (auto snapshot = presence->poll()) app.emit_all("pelorine-presence-state", presence::driver::to_json(*snapshot));
  }
}

void timer::ipc::shell_commands::install_observer(shell::App& app) {
  auto store = require<StoreIpc>(app, "StoreIpc");
  auto presence = require<ManagedPresence>(app, "ManagedPresence");
  store->bind_connection_counter(presence->connection_counter());

  auto timer = require<TimerIpc>(app, "TimerIpc");
  // The weak pointer keeps the timer from owning the store. Once the store is gone, lock() gives
  // null and no focus session is admitted.
  std::weak_ptr<StoreIpc> weak_store = store;
  timer->set_focus_admission([weak_store] {
    auto s = weak_store.lock();
    return s && s->admits_focus_session();
  });
  timer->observe(make_observer(app));
}

void timer::ipc::shell_commands::install(shell::App& app) {
  install_observer(app);
  try {
    // The loop has no exit and the thread is detached, so app must live as long as the process.
    // Sleeping first puts the first cycle one period after the start.
    base::spawn_named("pelorine-timer", [&app] {
      for (;;) {
        std::this_thread::sleep_for(kWorkerPeriod);
        worker_cycle(app);
      }
    }).detach();
  } catch (const std::system_error&) {
    base::fatal("timer worker starts");
  }
}
