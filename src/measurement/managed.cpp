#include "measurement/managed.hpp"

#include "logging/log.hpp"
#include "presence/runtime.hpp"
#include "shell/thread.hpp"
#include "store/ipc.hpp"
#include "windows/pair.hpp"
#include "windows/tray.hpp"

namespace measurement::runtime {
namespace {

bool is_odd(std::uint64_t v) { return (v & 1u) != 0; }

std::optional<std::thread> spawn_recorder_thread(std::function<void()> body) {
  try {
    return shell::spawn_named(kThreadName, std::move(body), std::string(kThreadOsName));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// A Result<void> that only opens the store and applies a pending withdrawal.
Result<void> nothing(Measurement&) { return {}; }

}  // namespace

Runtime::Runtime(std::filesystem::path database_path, std::shared_ptr<ProtectedStore> protected_store,
                 std::size_t channel_capacity, UtcClock utc, shell::RandomSource& random)
    : utc_(std::move(utc)),
      producer_(std::make_shared<Gate>(), InputSender{}),
      lazy_(std::make_shared<LazyMeasurement>(std::move(database_path), std::move(protected_store), random)) {
  auto [tx, rx] = channel::bounded<Input>(channel_capacity);
  producer_.sender() = std::move(tx);
  pending_receiver_.lock()->emplace(std::move(rx));
}

Runtime::~Runtime() {
  mark_shutting_down();
  gate()->closed.store(true, std::memory_order_release);
}

std::optional<InputReceiver> Runtime::take_receiver() {
  auto g = pending_receiver_.lock();
  if (g.poisoned()) return std::nullopt;
  return std::exchange(*g, std::nullopt);
}

void Runtime::release() {
  gate()->closed.store(true, std::memory_order_release);
  (void)gate()->advance_sequence();
}

shell::Result<void, std::string> Runtime::activate_with(const TransportFactory& transport,
                                                        const ActivationHooks& hooks) {
  // A second activation must not undo the first: it fails and changes nothing.
  std::uint8_t expected = kReadinessNew;
  if (!readiness_.compare_exchange_strong(expected, kReadinessStarting, std::memory_order_acq_rel)) {
    return shell::err(std::string(kActivationFailed));
  }

  std::optional<LazyMeasurement::Guard> store_lock;
  // Until disarmed, leaving activation in any way (an exception included)
  // closes the intake.
  struct ActivationRelease {
    Runtime* runtime;
    ~ActivationRelease() {
      if (runtime) runtime->release();
    }
  } guard{nullptr};
  auto fail = [&] {
    if (guard.runtime) {
      guard.runtime = nullptr;
    }
    release();
    store_lock.reset();
    readiness_.store(kReadinessFailed, std::memory_order_release);
    return shell::err(std::string(kActivationFailed));
  };

  std::optional<transport::HttpTransport> client = transport ? transport() : std::nullopt;
  if (!client) return fail();

  store_lock.emplace(lazy_->lock());
  if (store_lock->poisoned()) return fail();
  guard.runtime = this;

  // A shutdown that began meanwhile has OR-ed in its bit.
  if (readiness_.load(std::memory_order_acquire) != kReadinessStarting) return fail();

  std::optional<InputReceiver> receiver;
  {
    auto pending = pending_receiver_.lock();
    if (pending.poisoned() || !*pending) return fail();
    receiver = std::exchange(*pending, std::nullopt);
  }

  Gate& g = *gate();
  g.recording.store(true, std::memory_order_release);
  auto body = recorder_->wrap([rx = std::make_shared<InputReceiver>(std::move(*receiver)), shared = gate(),
                               store = lazy_, utc = utc_]() mutable {
    start_recording(std::move(*rx), shared, store, true, utc);
  });
  auto spawned = hooks.spawn_recorder ? hooks.spawn_recorder(std::move(body)) : spawn_recorder_thread(std::move(body));
  if (!spawned) {
    recorder_->mark(WorkerStatus::Failed);
    g.recording.store(false, std::memory_order_release);
    return fail();
  }
  recorder_->retain(std::move(*spawned));

  expected = kReadinessStarting;
  if (!readiness_.compare_exchange_strong(expected, kReadinessReady, std::memory_order_acq_rel)) return fail();
  guard.runtime = nullptr;
  return {};
}

Result<MeasurementStatus> Runtime::set_enabled(bool enabled) {
  const std::int64_t now = utc_();
  Gate& g = *gate();
  std::uint64_t s = 0;
  if (enabled) {
    if (readiness() != kReadinessReady) return fail(codes::kNotReady);
    std::uint64_t old = g.sequence.load(std::memory_order_acquire);
    for (;;) {
      if (old == kMaxSequence ||
          (is_odd(old) && old != g.completed_withdrawal.load(std::memory_order_acquire))) {
        return fail(codes::kWithdrawalPending);
      }
      const std::uint64_t next = is_odd(old) ? old + 1 : old;
      if (next == old || g.sequence.compare_exchange_weak(old, next, std::memory_order_acq_rel)) {
        s = next;
        break;
      }
    }
  } else {
    // Before any lock: the recorder, the sender and every producer stop
    // accepting inputs at once.
    s = g.advance_sequence();
  }

  auto lock = lazy_->lock();
  if (lock.poisoned()) return fail(codes::kProtectedStoreUnavailable);
  LazyState& state = *lock;

  if (readiness() != kReadinessReady) {
    if (!enabled && !state.pending_withdrawal) state.pending_withdrawal = now;
    return fail(codes::kNotReady);
  }
  if (enabled) {
    const std::uint64_t current = g.sequence.load(std::memory_order_acquire);
    if (current != s) return fail(codes::kProtectedStoreUnavailable);
  } else if (!state.pending_withdrawal) {
    state.pending_withdrawal = now;
  }

  if (auto opened = state.with(now, nothing); !opened) return fail(opened.error());
  Result<MeasurementStatus> answer =
      enabled ? state.measurement->set_enabled(true, now) : state.measurement->status(now);
  if (!answer) return answer;
  if (!enabled && g.sequence.load(std::memory_order_acquire) == s) {
    g.completed_withdrawal.store(s, std::memory_order_release);
  }

  auto permit = state.with(now, [now](Measurement& m) { return m.current_permit(now); });
  if (!permit) return fail(permit.error());
  g.publish(s, permit.value());
  return answer;
}

Result<MeasurementStatus> Runtime::status() {
  const std::int64_t now = utc_();
  if (readiness() != kReadinessReady) return fail(codes::kNotReady);
  Gate& g = *gate();
  const std::uint64_t s = g.sequence.load(std::memory_order_acquire);
  auto lock = lazy_->lock();
  if (lock.poisoned()) return fail(codes::kProtectedStoreUnavailable);
  LazyState& state = *lock;
  const bool was_pending = state.pending_withdrawal.has_value();

  if (auto opened = state.with(now, nothing); !opened) return fail(opened.error());
  auto answer = state.measurement->status(now);
  if (!answer) return answer;
  auto permit = state.measurement->current_permit(now);
  if (!permit) return fail(permit.error());
  if (was_pending && g.sequence.load(std::memory_order_acquire) == s) {
    g.completed_withdrawal.store(s, std::memory_order_release);
  }
  g.publish(s, permit.value());
  return answer;
}

}  // namespace measurement::runtime

namespace measurement::shell_commands {

std::optional<NativeSources> native_sources(shell::App& app) {
  auto presence = app.try_state<presence::runtime::ManagedPresence>();
  if (!presence) return std::nullopt;
  auto snapshot = presence->measurement_snapshot();
  if (!snapshot) return std::nullopt;

  auto store = app.try_state<store::ipc::StoreIpc>();
  if (!store) return std::nullopt;
  const auto mode = static_cast<std::uint8_t>(store->display_mode());
  if (mode < 1 || mode > 3) return std::nullopt;

  auto pair = app.try_state<windows::pair::WindowPair>();
  if (!pair) return std::nullopt;
  const std::uint64_t word = pair->pair_state.word();
  const std::uint64_t pair_state = windows::visibility::PairState::state_of(word);

  NativeSources sources;
  sources.pair_generation = windows::visibility::PairState::epoch_of(word);
  sources.pair_visibility = pair_state == 1 || pair_state == 2 ? static_cast<std::uint8_t>(pair_state) : 0;
  sources.presence_revision = snapshot->measurement_revision;
  sources.presence_visit_generation = snapshot->visit_generation;
  sources.display_mode = static_cast<std::uint8_t>(mode - 1);
  sources.presence_attempt_failed = snapshot->attempt_failed;
  for (const auto& member : snapshot->members) {
    if (!member.stale) {
      sources.others_present = true;
      break;
    }
  }
  return sources;
}

ManagedMeasurement::ManagedMeasurement(shell::App* app, std::filesystem::path database_path, Options options)
    : app_(app),
      runtime_(std::move(database_path),
               options.protected_store ? std::move(options.protected_store) : std::make_shared<MacProtectedStore>(),
               options.channel_capacity, std::move(options.utc)) {}

std::optional<NativeSources> ManagedMeasurement::native_sources() {
  if (!app_) return std::nullopt;
  return shell_commands::native_sources(*app_);
}

std::optional<Challenge> ManagedMeasurement::challenge(std::string_view label,
                                                       const timer::ipc::TimerSnapshotDto& snapshot,
                                                       const std::optional<NativeSources>& sources,
                                                       MeasurementTime time) {
  return producer().challenge(label, snapshot, sources, time);
}

void ManagedMeasurement::receipt(std::string_view label, const Receipt& receipt,
                                 const timer::ipc::TimerSnapshotDto& snapshot,
                                 const std::optional<NativeSources>& sources, MeasurementTime time) {
  producer().receipt(label, receipt, snapshot, sources, time);
}

bool ManagedMeasurement::request_exit(shell::App& app, std::int32_t code) {
  return coordinator_.request_exit(code, [&app] { return std::make_shared<ShellShutdown>(app); });
}

void ShellShutdown::flush(std::chrono::milliseconds timeout) {
  (void)timeout;
  if (auto m = app_.try_state<ManagedMeasurement>()) m->mark_shutting_down();
}

void ShellShutdown::finish(bool restart, std::int32_t code) {
  if (!restart) {
    app_.request_exit(code);
    return;
  }
  app_.post([&app = app_] { finish_restart_with(app); });
}

void finish_restart_with(shell::App& app) {
  // Nothing stays on screen while the program is replaced.
  windows::tray::hide_pair_before_quit(app);
  logging::write(logging::LogEvent::update_restart_requested());
  app.request_restart(shutdown::kRestartCode);
}

}  // namespace measurement::shell_commands
