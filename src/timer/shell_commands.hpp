#pragma once
// The timer connected to the rest of the application: the command bodies, the
// observer that fans every timer operation out to measurement, the store,
// presence, analytics and the page, and the worker that polls four times a
// second.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "timer/ipc.hpp"

namespace timer::ipc::shell_commands {

inline constexpr std::chrono::milliseconds kWorkerPeriod{250};

// "open", "25m", "50m", "short", "mid" or "long".
std::string planned_duration_bucket(const TimerSnapshotDto& snapshot);

// Checks the lengths of a focus start that begins a new visit, then starts.
CommandResult<TimerSnapshotDto> timer_start(TimerIpc& timer, std::uint64_t minutes, bool record_session,
                                            std::optional<std::uint64_t> generation,
                                            std::optional<events::EntrySurface> entry_surface,
                                            std::optional<std::uint64_t> break_minutes, std::optional<bool> open);

// The observer for this application (needs StoreIpc, ManagedPresence and
// ManagedMeasurement under management).
std::unique_ptr<TimerObserver> make_observer(shell::App& app);

// Binds presence's connection counter to the store and installs the focus
// admission and the observer.
void install_observer(shell::App& app);

// install_observer, then starts the worker "pelorine-timer".
void install(shell::App& app);

// One worker cycle: poll the timer, then emit the presence snapshot.
void worker_cycle(shell::App& app);

}  // namespace timer::ipc::shell_commands
