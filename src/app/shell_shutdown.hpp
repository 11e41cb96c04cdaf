#pragma once
// Measurement's hooks into the rest of the application: its native sources
// (presence, the store's display mode, the window pair) and the coordinated
// exit (end the running visit, flush, then exit or restart).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "measurement/managed.hpp"
#include "shell/app.hpp"
#include "store/ipc.hpp"

namespace measurement::shell_commands {

// The window pair's visibility, the store's display mode and presence's
// fresh snapshot, all or nothing; never waits for a lock.
std::optional<NativeSources> native_sources(shell::App& app);

// The managed measurement of `app`: its native sources read from `app`'s
// states, which outlive it.
std::shared_ptr<ManagedMeasurement> make_managed_measurement(shell::App& app, std::filesystem::path database_path,
                                                             MeasurementOptions options = {});

// The shutdown steps for this application: prepare ends the running visit,
// flush closes measurement's intake, finish exits or restarts.
class ShellShutdown final : public shutdown::ShutdownWork {
 public:
  explicit ShellShutdown(shell::App& app, store::ipc::ExitRetry retry = {}) : app_(app), retry_(std::move(retry)) {}
  void prepare() override;
  void flush(std::chrono::milliseconds timeout) override;
  void finish(bool restart, std::int32_t code) override;

 private:
  shell::App& app_;
  store::ipc::ExitRetry retry_;
};

// The exit gate: true = hold this exit back (the coordinated shutdown has
// been asked to run), false = this is the coordinator's own exit.
bool request_exit(shell::App& app, ManagedMeasurement& measurement, std::int32_t code);

// The exit after the display connection was lost, from inside the display
// library: the main loop never runs again. The visit is ended and recorded
// and measurement flushed as for any exit (unless an exit already did), but
// nothing is left to the loop, and the wait is bounded. Answers the status;
// when the bound ends the wait first, says on standard error that the
// running focus may not have been saved.
inline constexpr std::chrono::milliseconds kExitWithoutLoopBound{6000};
int exit_without_loop(shell::App& app, std::chrono::milliseconds bound = kExitWithoutLoopBound);

// The restart's last steps on the main thread.
void finish_restart_with(shell::App& app);

}  // namespace measurement::shell_commands
