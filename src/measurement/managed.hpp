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

// Usage measurement is not recorded in this build: activation succeeds
// without starting anything, nothing is observed, no challenge is issued.
class ManagedMeasurement final : public TimerMeasurement {
 public:
  ManagedMeasurement(std::filesystem::path database_path, std::size_t channel_capacity);

  // The timer observer's hand-over of each operation (ignored until
  // measurement records).
  void observe_native(const std::vector<presence::visit::VisitEffect>& effects,
                      const timer::ipc::TimerSnapshotDto& snapshot, MeasurementTime time, const NativeSources& sources);

  // TimerMeasurement
  NativeSources native_sources() override { return {}; }
  std::optional<Challenge> challenge(std::string_view, const timer::ipc::TimerSnapshotDto&, const NativeSources&,
                                     MeasurementTime) override {
    return std::nullopt;
  }
  void receipt(std::string_view, const Receipt&, const timer::ipc::TimerSnapshotDto&, const NativeSources&,
               MeasurementTime) override {}
  void begin_withdrawal() override;
  std::uint64_t withdrawal_sequence() const { return withdrawal_.load(); }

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
  std::atomic<std::uint64_t> withdrawal_{0};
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
