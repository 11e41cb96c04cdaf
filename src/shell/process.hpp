#pragma once
// Process hygiene shared by both backends.
#include <optional>
#include <string>
#include <string_view>

namespace shell {

class App;

// Ignores SIGPIPE and installs a terminate handler that reports the failure
// and exits with status 101. Call first thing in main().
void init_process();

// Prints the message on standard error and exits with status 101.
[[noreturn]] void fatal(std::string_view message);

// Blocks SIGTERM and SIGINT in the calling thread and so in every thread it
// starts afterwards. Call before any other thread exists (an App starts its
// runtime threads when it is constructed).
void block_termination_signals();

// Turns SIGTERM and SIGINT into exit requests without a code, on a thread of
// their own.
void route_termination_signals(App& app);

// The running program's canonical path (links resolved), or nullopt.
std::optional<std::string> canonical_executable_path();

// Unblocks what route_termination_signals blocked (before exec on restart).
void restore_signal_mask();

}  // namespace shell
