#pragma once
// Start-up: assembling the shell, the setup hook, the command dispatcher and
// the run-event handler.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/context.hpp"
#include "measurement/http_transport.hpp"
#include "shell/app.hpp"

namespace app {

// Options of one process start.
struct RunOptions {
  bool headless = false;
};

// What the executable brings besides the core: the windowed shell (absent in
// builds without one) and, in test builds only, commands tried before ours.
struct Launch {
  // The embedded front end; the context owns it from start-up on.
  shell::assets::AssetTable assets;
  std::function<std::unique_ptr<shell::App>(const AppContext&)> desktop;
  shell::CommandHandler extra_commands;
  // Test builds only: called once the shell exists, before it runs (e.g. to
  // manage a stand-in browser opener).
  std::function<void(shell::App&)> prepare;
  // Test builds only: constants that replace the compiled-in ones.
  std::optional<ContextConstants> constants;
  // Test builds only: the measurement service's client (a fake's origin and
  // CA) instead of the built-in one.
  using MeasurementTransport = std::function<std::optional<measurement::transport::HttpTransport>()>;
  MeasurementTransport measurement_transport;
};

// Assembles and runs the application; returns the process exit status.
int run(int argc, char** argv, const Launch& launch = {});

// The setup hook: nullopt on success, else the error that ends start-up.
// `measurement_transport` builds the measurement service's client; empty:
// the built-in one.
std::optional<std::string> run_prepared_setup(shell::App& app,
                                              const Launch::MeasurementTransport& measurement_transport = {});

// After a late setup failure: close focus admission, hide the window pair if
// it exists, and request the coordinated exit with code 1. Never fails.
void run_setup_failure_path(shell::App& app);

inline constexpr std::size_t kMeasurementChannelCapacity = 128;

// Routes one page command; false when the name is not one of ours.
bool dispatch_command(shell::Invocation& invocation);

// The gate every exit passes.
void handle_run_event(shell::App& app, shell::RunEvent& event);

// Logs a window's page lost with its web process (the desktop shell's
// report).
void log_page_lost(const std::string& label, shell::PageLoss why, bool reloaded);
// Logs a page left blank after crashing too often and loaded again later.
void log_page_reloaded(const std::string& label, bool user_asked);

// The log file's path under the application's log directory.
inline constexpr const char* kLogFileName = "pelorine.log.jsonl";
// The program's folder under the user's data directory, and in it the file
// whose lock keeps a second start from running beside the first.
inline constexpr const char* kDataFolderName = "PELORINE";
inline constexpr const char* kInstanceLockName = "pelorine.lock";

}  // namespace app
