#pragma once
// Process hygiene shared by both backends.
#include <signal.h>
#include <spawn.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

class App;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (a
// launcher's `>&-`): the next file the program opens would otherwise take
// that number, and the instance lock or the log would receive what is
// printed, or be read as input. False when /dev/null cannot be opened. Call
// first thing in main(), before any file is opened.
bool open_closed_standard_descriptors();

// Ignores SIGPIPE, installs a terminate handler that reports the failure
// and exits with status 101, and has base::fatal drain standard output
// first. Call first thing in main().
void init_process();

// The signals that end the program the way a quit does: a service
// manager's stop, Ctrl-C, a closed terminal, the quit key.
inline constexpr std::array<int, 4> kTerminationSignals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Blocks the termination signals in the calling thread and so in every thread
// it starts afterwards. Call before any other thread exists (an App starts its
// runtime threads when it is constructed).
void block_termination_signals();

// True when the signal is ignored as the parent left it (nohup, a background
// job): a hang-up or the quit key then stays ignored.
bool ignored_since_start(int sig);

// Turns the given signals into exit requests of `app` without a code, on a
// thread of their own; SIGHUP and SIGQUIT only when not ignored since the
// start. A later call adds its signals and moves every routed signal to its
// app.
void route_termination_signals(App& app, std::span<const int> signals = kTerminationSignals);

// Stops handing signals to `app` (when it is the current target); a signal
// that arrives afterwards is dropped. For an app that goes away first.
void unroute_termination_signals(App& app);

// The running program's canonical path (links resolved), or nullopt.
std::optional<std::string> canonical_executable_path();

// Unblocks what route_termination_signals blocked (before exec on restart).
void restore_signal_mask();

// Sets up `attr` so that a child starts as from a shell: no signal blocked
// (our threads block the termination signals) and SIGPIPE, SIGTERM and SIGINT
// at their defaults (we ignore SIGPIPE). False when the attributes refused.
bool reset_child_signals(posix_spawnattr_t& attr);

}  // namespace shell
