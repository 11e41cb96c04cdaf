#pragma once
// The one managed usage-measurement state as the rest of the application
// reaches it: readiness, activation, and the exit gate in front of the
// shutdown coordinator.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "measurement/shutdown.hpp"
#include "shell/app.hpp"
#include "shell/result.hpp"

namespace measurement::shell_commands {

// Readiness word values; the shutting-down bit is OR-ed in by the flush.
inline constexpr std::uint8_t kReadinessNew = 0;
inline constexpr std::uint8_t kReadinessStarting = 1;
inline constexpr std::uint8_t kReadinessReady = 2;
inline constexpr std::uint8_t kReadinessFailed = 7;
inline constexpr std::uint8_t kShuttingDownBit = 1u << 4;

class ManagedMeasurement {
 public:
  ManagedMeasurement(std::filesystem::path database_path, std::size_t channel_capacity);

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
