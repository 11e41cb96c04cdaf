#pragma once
// The timer connected to the rest of the application: the observer that fans
// every timer operation out to measurement, the store, presence, analytics and
// the page, and the worker that polls four times a second.
#include <chrono>
#include <memory>

#include "shell/app.hpp"
#include "timer/ipc.hpp"

namespace timer::ipc::shell_commands {

inline constexpr std::chrono::milliseconds kWorkerPeriod{250};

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
