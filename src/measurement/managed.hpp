#pragma once
// The one managed usage-measurement state as the rest of the application
// reaches it: readiness, activation, and the exit gate in front of the
// shutdown coordinator.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "measurement/consent.hpp"
#include "measurement/error.hpp"
#include "measurement/lazy.hpp"
#include "measurement/runtime.hpp"
#include "measurement/shutdown.hpp"
#include "measurement/timer_measurement.hpp"
#include "presence/visit/effect.hpp"
#include "timer/snapshot.hpp"
#include "shell/app.hpp"
#include "shell/result.hpp"

namespace measurement::shell_commands {

// Readiness word values; the shutting-down bit is OR-ed in by the flush.
inline constexpr std::uint8_t kReadinessNew = 0;
inline constexpr std::uint8_t kReadinessStarting = 1;
inline constexpr std::uint8_t kReadinessReady = 2;
inline constexpr std::uint8_t kReadinessFailed = 7;
inline constexpr std::uint8_t kShuttingDownBit = 1u << 4;

using measurement::MeasurementError;
using measurement::MeasurementStatus;

// The producer side of usage measurement is real: the recorder's channel,
// the gate and the current-focus record exist from construction, so the
// timer observer, presence's attempts and the display commands take their
// real paths. The recorder thread is not started in this build, so the gate
// never records and every input is dropped without a loss.
class ManagedMeasurement final : public TimerMeasurement {
 public:
  ManagedMeasurement(std::filesystem::path database_path, std::size_t channel_capacity);

  // A clone of the producer (the timer observer keeps one beside its bridge).
  runtime::Producer producer() const { return producer_; }
  const std::shared_ptr<LazyMeasurement>& lazy() const { return lazy_; }
  const std::shared_ptr<runtime::ThreadOwner>& recorder_owner() const { return recorder_; }
  // The recorder's receiving end, handed over once.
  std::optional<runtime::InputReceiver> take_receiver();

  // TimerMeasurement
  std::optional<NativeSources> native_sources() override { return std::nullopt; }
  std::optional<Challenge> challenge(std::string_view label, const timer::ipc::TimerSnapshotDto& snapshot,
                                     const std::optional<NativeSources>& sources, MeasurementTime time) override;
  void receipt(std::string_view label, const Receipt& receipt, const timer::ipc::TimerSnapshotDto& snapshot,
               const std::optional<NativeSources>& sources, MeasurementTime time) override;
  void begin_withdrawal() override;
  std::uint64_t withdrawal_sequence() const { return producer_.gate()->sequence.load(); }

  // Turning off closes the intake at once, whatever the readiness, then needs
  // the ready state ("measurement_not_ready"). Nothing was ever shared in
  // this build, so there is no consent to revoke and no deletion to queue.
  // Turning on needs the ready state too and is then refused with
  // "measurement_unavailable": this build cannot record.
  shell::Result<MeasurementStatus, MeasurementError> set_enabled(bool enabled);

  // Moves readiness 0 -> 1 -> 2; any other starting value fails at once.
  shell::Result<void, std::string> activate();

  // The exit gate: true = hold this exit back (the coordinated shutdown has
  // been asked to run), false = this is the coordinator's own exit.
  bool request_exit(shell::App& app, std::int32_t code);

  shutdown::ShutdownCoordinator& coordinator() { return coordinator_; }
  std::uint8_t readiness() const { return readiness_.load(); }
  void mark_shutting_down() { readiness_.fetch_or(kShuttingDownBit); }
  const std::filesystem::path& database_path() const { return database_path_; }
  std::size_t channel_capacity() const { return channel_capacity_; }

 private:
  std::filesystem::path database_path_;
  std::size_t channel_capacity_;
  std::atomic<std::uint8_t> readiness_{kReadinessNew};
  runtime::Producer producer_;
  std::shared_ptr<LazyMeasurement> lazy_;
  std::shared_ptr<runtime::ThreadOwner> recorder_ = std::make_shared<runtime::ThreadOwner>();
  shell::PoisonMutex<std::optional<runtime::InputReceiver>> pending_receiver_;
  shutdown::ShutdownCoordinator coordinator_;
};

// The shutdown steps for this application: prepare ends the running visit,
// flush closes measurement's intake, finish exits or restarts.
class ShellShutdown final : public shutdown::ShutdownWork {
 public:
  explicit ShellShutdown(shell::App& app) : app_(app) {}
  void prepare() override;
  void flush(std::chrono::milliseconds timeout) override;
  void finish(bool restart, std::int32_t code) override;

 private:
  shell::App& app_;
};

// The restart's last steps on the main thread.
void finish_restart_with(shell::App& app);

}  // namespace measurement::shell_commands
