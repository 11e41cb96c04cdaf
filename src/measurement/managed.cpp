/*
 * Runs measurement as one unit: an input channel, a recorder thread, a sender and a store opened
 * on first use. Activation can be entered once and moves readiness from New through Starting to
 * Ready or Failed. Turning measurement on or off goes through a sequence number in the shared
 * gate, where an odd value stands for a withdrawal. set_enabled and status fix that number before
 * they take the store lock, then publish the permit read from the store under it and wake the
 * sender. ManagedMeasurement wraps the runtime and passes challenges and receipts to its producer.
 */
#include "measurement/managed.hpp"

#include "base/thread.hpp"
#include "logging/log.hpp"

namespace measurement::runtime {
namespace {

bool is_odd(std::uint64_t v) { return (v & 1u) != 0; }

// Turns the std::system_error of a thread that cannot start into an empty result, so activation
// can fail in the ordinary way.
std::optional<std::thread> spawn_recorder_thread(std::function<void()> body) {
  try {
    return base::spawn_named(kThreadName, std::move(body), std::string(kThreadOsName));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// A Result<void> that only opens the store and applies a pending withdrawal.
Result<void> nothing(Measurement&) { return {}; }

}  // namespace

Runtime::Runtime(std::filesystem::path database_path, std::shared_ptr<ProtectedStore> protected_store,
                 std::size_t channel_capacity, UtcClock utc, base::RandomSource& random)
    : utc_(std::move(utc)),
      producer_(std::make_shared<Gate>(), InputSender{}),
      lazy_(std::make_shared<LazyMeasurement>(std::move(database_path), std::move(protected_store), random)) {
  // Both ends are created together, so producer_ starts with an empty sender that is replaced
  // here. The receiver is parked until activation or take_receiver claims it.
  auto [tx, rx] = channel::bounded<Input>(channel_capacity);
  producer_.sender() = std::move(tx);
  pending_receiver_.lock()->emplace(std::move(rx));
}

Runtime::~Runtime() { shutdown::stop_measurement_now(flush_targets()); }

// sender_state_ is 0 while empty, 1 while sender_ is being written and 2 once it is set. The
// acquire load pairs with the release store of 2, so whoever sees 2 also sees the finished
// pointer.
std::shared_ptr<sender::Control> Runtime::sender_control() const {
  return sender_state_.load(std::memory_order_acquire) == 2 ? sender_ : nullptr;
}

// The result points at readiness_, so it must not outlive this Runtime.
shutdown::FlushTargets Runtime::flush_targets() {
  return shutdown::FlushTargets{&readiness_, gate(), sender_control(), recorder_};
}

void Runtime::notify_sender() const {
  if (auto control = sender_control()) control->notify();
}

// Hands the receiver out at most once. Activation takes it from the same slot, so whichever comes
// second finds nothing.
std::optional<InputReceiver> Runtime::take_receiver() {
  auto g = pending_receiver_.lock();
  if (g.poisoned()) return std::nullopt;
  return std::exchange(*g, std::nullopt);
}

void Runtime::release() {
  gate()->closed.store(true, std::memory_order_release);
  (void)gate()->advance_sequence();
  if (auto control = sender_control()) control->stop_now();
}

base::Result<void, std::string> Runtime::activate_with(const TransportFactory& transport,
                                                       const ActivationHooks& hooks) {
  // A second activation must not undo the first: it fails and changes nothing.
  std::uint8_t expected = kReadinessNew;
  if (!readiness_.compare_exchange_strong(expected, kReadinessStarting, std::memory_order_acq_rel)) {
    return base::err(std::string(kActivationFailed));
  }

  // Declared before the guard and so destroyed after it: on an exception, release() still runs
  // under the store lock.
  std::optional<LazyMeasurement::Guard> store_lock;
  // Until disarmed, leaving activation in any way (an exception included)
  // closes the intake.
  struct ActivationRelease {
    Runtime* runtime;
    ~ActivationRelease() {
      if (runtime) runtime->release();
    }
  } guard{nullptr};
  // Within this function `fail` is this lambda, not the function set_enabled uses. It disarms the
  // guard first so that release() runs once.
  auto fail = [&] {
    if (guard.runtime) {
      guard.runtime = nullptr;
    }
    release();
    store_lock.reset();
    readiness_.store(kReadinessFailed, std::memory_order_release);
    return base::err(std::string(kActivationFailed));
  };

  // Built before the store lock is taken, so nobody waits on the store meanwhile. An empty factory
  // counts as failure.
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
  // The receiver sits in a shared_ptr to keep the closure copyable, which std::function requires.
  // The closure captures the store pointer and a copy of the clock, not `this`.
  auto body =
      recorder_->wrap([rx = std::make_shared<InputReceiver>(std::move(*receiver)), shared = gate(), store = lazy_,
                       utc = utc_]() mutable { start_recording(std::move(*rx), shared, store, true, utc); });
  auto spawned = hooks.spawn_recorder ? hooks.spawn_recorder(std::move(body)) : spawn_recorder_thread(std::move(body));
  if (!spawned) {
    recorder_->mark(WorkerStatus::Failed);
    g.recording.store(false, std::memory_order_release);
    return fail();
  }
  recorder_->retain(std::move(*spawned));

  sender::Dependencies deps;
  deps.store = lazy_;
  deps.gate = gate();
  deps.transport = std::make_shared<const transport::HttpTransport>(std::move(*client));
  deps.clock = hooks.delivery_clock ? hooks.delivery_clock : std::make_shared<sender::SystemClock>();
  auto control =
      hooks.prepare_sender ? sender::start(std::move(deps), hooks.prepare_sender) : sender::start(std::move(deps));
  std::uint8_t empty = 0;
  // Published before the failure check below, because release() can stop only a sender that
  // sender_control() returns.
  if (sender_state_.compare_exchange_strong(empty, 1, std::memory_order_acq_rel)) {
    sender_ = control;
    sender_state_.store(2, std::memory_order_release);
  }
  if (!control || control->failed()) return fail();

  expected = kReadinessStarting;
  // A plain store would announce Ready even if shutdown had set its bit since the earlier check.
  // The exchange succeeds only while readiness is still exactly Starting.
  if (!readiness_.compare_exchange_strong(expected, kReadinessReady, std::memory_order_acq_rel)) return fail();
  guard.runtime = nullptr;
  return {};
}

// Settles the sequence number first, then takes the store lock, writes any pending withdrawal,
// applies the change and publishes the new permit. An error can leave a withdrawal pending, to be
// applied by a later use of the store.
Result<MeasurementStatus> Runtime::set_enabled(bool enabled) {
  const std::int64_t now = utc_();
  Gate& g = *gate();
  std::uint64_t s = 0;
  if (enabled) {
    if (readiness() != kReadinessReady) return fail(codes::kNotReady);
    std::uint64_t old = g.sequence.load(std::memory_order_acquire);
    for (;;) {
      // Consent may follow a withdrawal only once that withdrawal is recorded as complete. With
      // old at 3, a completed value of 3 lets it move to 4, while 1 answers that a withdrawal is
      // pending. An even number is kept as it is.
      if (old == kMaxSequence || (is_odd(old) && old != g.completed_withdrawal.load(std::memory_order_acquire))) {
        return fail(codes::kWithdrawalPending);
      }
      const std::uint64_t next = is_odd(old) ? old + 1 : old;
      // A failed exchange reloads `old`, so the checks above run again on the new value.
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

  // Turning off has not checked readiness until now, and it may have changed while waiting for the
  // lock. The withdrawal is remembered even though the answer is an error.
  if (readiness() != kReadinessReady) {
    if (!enabled && !state.pending_withdrawal) state.pending_withdrawal = now;
    return fail(codes::kNotReady);
  }
  if (enabled) {
    const std::uint64_t current = g.sequence.load(std::memory_order_acquire);
    // The sequence moved while this call waited for the lock, so a newer withdrawal must not be
    // overridden by this older consent.
    if (current != s) return fail(codes::kProtectedStoreUnavailable);
  } else if (!state.pending_withdrawal) {
    // Set only when none is pending, so a repeated withdrawal keeps the time of the first.
    state.pending_withdrawal = now;
  }

  // For turning off, this is where the withdrawal is written, which is why only the status is
  // asked for below. Success also guarantees that state.measurement is set.
  if (auto opened = state.with(now, nothing); !opened) return fail(opened.error());
  Result<MeasurementStatus> answer =
      enabled ? state.measurement->set_enabled(true, now) : state.measurement->status(now);
  if (!answer) return answer;
  // Completion is recorded only for the current sequence. If the number has moved on, s no longer
  // describes the latest change.
  if (!enabled && g.sequence.load(std::memory_order_acquire) == s) {
    g.completed_withdrawal.store(s, std::memory_order_release);
  }

  auto permit = state.with(now, [now](Measurement& m) { return m.current_permit(now); });
  if (!permit) return fail(permit.error());
  // Goes out under s, the number this call worked with, not whatever the gate holds by now. The
  // sender is woken only afterwards.
  g.publish(s, permit.value());
  notify_sender();
  return answer;
}

// More than a query: it opens the store if needed and writes a pending withdrawal, so it can
// finish one that failed earlier.
Result<MeasurementStatus> Runtime::status() {
  const std::int64_t now = utc_();
  if (readiness() != kReadinessReady) return fail(codes::kNotReady);
  Gate& g = *gate();
  const std::uint64_t s = g.sequence.load(std::memory_order_acquire);
  auto lock = lazy_->lock();
  if (lock.poisoned()) return fail(codes::kProtectedStoreUnavailable);
  LazyState& state = *lock;
  // Must be read before with(), which clears the pending withdrawal once it is written.
  const bool was_pending = state.pending_withdrawal.has_value();

  if (auto opened = state.with(now, nothing); !opened) return fail(opened.error());
  auto answer = state.measurement->status(now);
  if (!answer) return answer;
  auto permit = state.measurement->current_permit(now);
  if (!permit) return fail(permit.error());
  if (was_pending && g.sequence.load(std::memory_order_acquire) == s) {
    // Without this, set_enabled(true) would go on refusing after a withdrawal that was finished
    // here.
    g.completed_withdrawal.store(s, std::memory_order_release);
  }
  g.publish(s, permit.value());
  notify_sender();
  return answer;
}

}  // namespace measurement::runtime

namespace measurement::shell_commands {

// Uses the Mac protected store when the options bring none.
ManagedMeasurement::ManagedMeasurement(std::filesystem::path database_path, Options options)
    : native_sources_(std::move(options.native_sources)),
      runtime_(std::move(database_path),
               options.protected_store ? std::move(options.protected_store) : std::make_shared<MacProtectedStore>(),
               options.channel_capacity, std::move(options.utc)) {}

std::optional<NativeSources> ManagedMeasurement::native_sources() {
  // Calling an empty std::function would throw, so a missing source provider answers nothing.
  if (!native_sources_) return std::nullopt;
  return native_sources_();
}

// Forwards to the producer. The sources come from the caller; native_sources() is not called here.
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

}  // namespace measurement::shell_commands
