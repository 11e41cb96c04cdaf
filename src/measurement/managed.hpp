#pragma once
// The one managed usage-measurement state as the rest of the application
// reaches it: the runtime (producer, lazily opened store, recorder thread,
// readiness), turning measurement on and off, its status, the native sources
// gathered beside each timer snapshot (as the application supplies them), and
// the shutdown coordinator.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/random.hpp"
#include "base/result.hpp"
#include "measurement/consent.hpp"
#include "measurement/error.hpp"
#include "measurement/flush.hpp"
#include "measurement/http_transport.hpp"
#include "measurement/lazy.hpp"
#include "measurement/protected_store.hpp"
#include "measurement/runtime.hpp"
#include "measurement/sender.hpp"
#include "measurement/shutdown.hpp"
#include "shell/app.hpp"
#include "timer/snapshot.hpp"
#include "timer/timer_measurement.hpp"
#include "timer/visit/effect.hpp"

namespace measurement::runtime {

// Readiness word values. Only exactly kReady admits the commands; the flush
// and dropping the runtime OR in kShuttingDown (so ready reads 6), and
// failed (7) already holds it.
inline constexpr std::uint8_t kReadinessNew = 0;
inline constexpr std::uint8_t kReadinessStarting = 1;
inline constexpr std::uint8_t kReadinessReady = 2;
inline constexpr std::uint8_t kShuttingDown = shutdown::kShuttingDown;
inline constexpr std::uint8_t kReadinessFailed = 7;

inline constexpr const char* kActivationFailed = "measurement activation failed";

// Builds the client of the measurement service; nothing when it cannot.
using TransportFactory = std::function<std::optional<transport::HttpTransport>()>;

// Test seams of activation; the product leaves them empty.
struct ActivationHooks {
  // Starts the recorder's thread running `body`; nothing when it cannot.
  std::function<std::optional<std::thread>(std::function<void()> body)> spawn_recorder;
  // The sender thread's own preparation; false is a failed start.
  std::function<bool()> prepare_sender;
  // The sender's clock; a system clock started by activation otherwise.
  std::shared_ptr<sender::DeliveryClock> delivery_clock;
};

class Runtime {
 public:
  Runtime(std::filesystem::path database_path, std::shared_ptr<ProtectedStore> protected_store,
          std::size_t channel_capacity = kChannelCapacity, UtcClock utc = system_utc_seconds,
          base::RandomSource& random = base::system_random());
  // Closes the intake for good: shutting down, the gate closed, the sender
  // told to stop at once.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts recording: readiness 0 -> 1 -> 2. Any other starting value fails
  // and changes nothing; every later failure leaves readiness 7 and the
  // intake closed.
  base::Result<void, std::string> activate_with(const TransportFactory& transport, const ActivationHooks& hooks = {});

  // The bodies of measurement_set_enabled and measurement_status.
  Result<MeasurementStatus> set_enabled(bool enabled);
  Result<MeasurementStatus> status();

  // Closes the intake at once: the sequence moves to the next odd value.
  void begin_withdrawal() { producer_.gate()->advance_sequence(); }

  Producer producer() const { return producer_; }
  const std::shared_ptr<Gate>& gate() const { return producer_.gate(); }
  const std::shared_ptr<LazyMeasurement>& lazy() const { return lazy_; }
  const std::shared_ptr<ThreadOwner>& recorder_owner() const { return recorder_; }
  // The recorder's receiving end, handed over once.
  std::optional<InputReceiver> take_receiver();

  std::uint8_t readiness() const { return readiness_.load(std::memory_order_acquire); }
  // For the exit's flush, which ORs in kShuttingDown.
  std::atomic<std::uint8_t>& readiness_word() { return readiness_; }
  // The sender's control once activation started it; null before.
  std::shared_ptr<sender::Control> sender_control() const;
  // What the exit's flush stops and waits for.
  shutdown::FlushTargets flush_targets();
  void mark_shutting_down() { readiness_.fetch_or(kShuttingDown, std::memory_order_acq_rel); }

 private:
  // Closes the gate, moves the sequence to the next odd value and stops the
  // sender at once.
  void release();
  void notify_sender() const;

  UtcClock utc_;
  Producer producer_;
  std::shared_ptr<LazyMeasurement> lazy_;
  std::shared_ptr<ThreadOwner> recorder_ = std::make_shared<ThreadOwner>();
  base::PoisonMutex<std::optional<InputReceiver>> pending_receiver_;
  std::atomic<std::uint8_t> readiness_{kReadinessNew};
  // Filled at most once (0 empty, 1 being filled, 2 set); read without a lock.
  std::atomic<std::uint8_t> sender_state_{0};
  std::shared_ptr<sender::Control> sender_;
};

}  // namespace measurement::runtime

namespace measurement::shell_commands {

using measurement::MeasurementError;
using measurement::MeasurementStatus;

struct MeasurementOptions {
  // The keychain item holding the consent state; the product's by default.
  std::shared_ptr<ProtectedStore> protected_store;
  std::size_t channel_capacity = runtime::kChannelCapacity;
  runtime::UtcClock utc = runtime::system_utc_seconds;
  // What the application gathers beside each timer snapshot (never waiting
  // for a lock); none without it.
  std::function<std::optional<NativeSources>()> native_sources;
};

class ManagedMeasurement final : public TimerMeasurement {
 public:
  using Options = MeasurementOptions;

  explicit ManagedMeasurement(std::filesystem::path database_path, Options options = {});

  runtime::Runtime& runtime() { return runtime_; }
  // A clone of the producer (the timer observer keeps one beside its bridge).
  runtime::Producer producer() const { return runtime_.producer(); }
  const std::shared_ptr<LazyMeasurement>& lazy() const { return runtime_.lazy(); }
  const std::shared_ptr<runtime::ThreadOwner>& recorder_owner() const { return runtime_.recorder_owner(); }
  std::optional<runtime::InputReceiver> take_receiver() { return runtime_.take_receiver(); }

  // TimerMeasurement
  std::optional<NativeSources> native_sources() override;
  std::optional<Challenge> challenge(std::string_view label, const timer::ipc::TimerSnapshotDto& snapshot,
                                     const std::optional<NativeSources>& sources, MeasurementTime time) override;
  void receipt(std::string_view label, const Receipt& receipt, const timer::ipc::TimerSnapshotDto& snapshot,
               const std::optional<NativeSources>& sources, MeasurementTime time) override;
  void begin_withdrawal() override { runtime_.begin_withdrawal(); }
  std::uint64_t withdrawal_sequence() const { return runtime_.gate()->sequence.load(); }

  // Turning off closes the intake at once, whatever the readiness.
  base::Result<MeasurementStatus, MeasurementError> set_enabled(bool enabled) { return runtime_.set_enabled(enabled); }
  base::Result<MeasurementStatus, MeasurementError> status() { return runtime_.status(); }

  base::Result<void, std::string> activate_with(const runtime::TransportFactory& transport,
                                                const runtime::ActivationHooks& hooks = {}) {
    return runtime_.activate_with(transport, hooks);
  }

  shutdown::ShutdownCoordinator& coordinator() { return coordinator_; }
  std::uint8_t readiness() const { return runtime_.readiness(); }
  void mark_shutting_down() { runtime_.mark_shutting_down(); }

 private:
  std::function<std::optional<NativeSources>()> native_sources_;
  runtime::Runtime runtime_;
  shutdown::ShutdownCoordinator coordinator_;
};

}  // namespace measurement::shell_commands
