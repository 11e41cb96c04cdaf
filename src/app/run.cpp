#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include "app/app.hpp"
#include "app/shell_shutdown.hpp"
#include "base/fatal.hpp"
#include "base/instance_lock.hpp"
#include "base/paths.hpp"
#include "base/thread.hpp"
#include "config/update_settings.hpp"
#include "privacy/browser.hpp"
#include "shell/headless.hpp"
#include "shell/process.hpp"
#include "shell/stdio_driver.hpp"
#include "shell/stdout_writer.hpp"
#include "timer/ipc.hpp"
#include "updates/leftovers.hpp"
#include "updates/privileged.hpp"
#include "updates/runtime.hpp"
#include "updates/shell_backend.hpp"

namespace app {
namespace {

RunOptions parse_options(int argc, char** argv) {
  RunOptions o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) o.headless = true;
  }
  return o;
}

}  // namespace

}  // namespace app

int app::run(int argc, char** argv, const Launch& launch) {
  shell::init_process();
  // The program's path now: after an update is installed "/proc/self/exe"
  // still names the replaced file, so a restart re-executes this path.
  const std::optional<std::string> executable = shell::canonical_executable_path();
  RunOptions options = parse_options(argc, argv);

  // Before anything touches the log, the store or the keychain. A data
  // folder that cannot be found or a lock that cannot be taken for another
  // reason lets start-up go on; the store's open reports the folder itself.
  if (auto data = base::paths::data_dir(); data.ok()) {
    if (base::take_instance_lock(data.value() / kDataFolderName / kInstanceLockName) ==
        base::InstanceLock::HeldElsewhere) {
      std::fprintf(stderr, "PELORINE is already running for this user; this start ends here\n");
      std::fflush(stderr);
      return 0;
    }
  }
  // Folders of an update that a crash or kill stopped; only the installed
  // program makes them. A running install keeps its own locked.
  if (updates::shell_backend::current_install_path_is_supported(std::string(config::kInstallPath))) {
    updates::leftovers::remove_stale_at_start(std::string(config::kInstallPath),
                                              updates::privileged::staging_root(false));
  }
  if (!options.headless && !launch.desktop) {
    std::fprintf(stderr, "this build has no desktop windows; running headless\n");
    options.headless = true;
  }
  privacy::reserve_standard_output(options.headless);

  // The context is built on a thread with a large stack of its own, so its
  // construction can never exhaust the main thread's.
  std::optional<AppContext> context;
  std::string context_error;
  bool started = base::run_on_thread_with_stack(kContextStackBytes, [&] {
    try {
      context = ::run::inner(launch.assets, launch.constants.value_or(ContextConstants::compiled_in()));
    } catch (const std::exception& e) {
      context_error = e.what();
    }
  });
  if (!started) base::fatal("unable to create thread with 8MiB stack");
  if (!context) base::fatal("the generated context failed during creation: " + context_error);

  std::unique_ptr<shell::App> app;
  shell::HeadlessShell* headless = nullptr;
  if (options.headless) {
    // Blocked before the shell starts its thread pools, so that every thread
    // inherits the mask and only the waiter receives them.
    shell::block_termination_signals();
    auto hs = std::make_unique<shell::HeadlessShell>();
    headless = hs.get();
    shell::route_termination_signals(*hs);
    app = std::move(hs);
  } else {
    // The desktop shell routes the termination signals itself.
    try {
      app = launch.desktop(*context);
    } catch (const std::exception& e) {
      base::fatal(std::string("failed to build PELORINE desktop: ") + e.what());
    }
  }
  app->set_display_lost_handler([&a = *app] { return measurement::shell_commands::exit_without_loop(a); });
  app->manage(std::make_shared<timer::ipc::TimerIpc>());
  // What the update coordinator is built from once the tray exists.
  auto updates = std::make_shared<updates::runtime::UpdateSettings>();
  updates->backend.plugins = context->plugins;
  updates->backend.environment.current_version = context->version;
  updates->backend.environment.install_path = std::string(config::kInstallPath);
  app->manage(std::move(updates));
  if (launch.prepare) launch.prepare(*app);
  if (launch.extra_commands) {
    app->set_command_handler(
        [extra = launch.extra_commands](shell::Invocation& inv) { return extra(inv) || dispatch_command(inv); });
  } else {
    app->set_command_handler(dispatch_command);
  }
  // Standard input is read only once the setup hook has put every managed
  // state in place, so no command line can run before it.
  app->set_setup_hook([headless, transport = launch.measurement_transport](shell::App& a) {
    auto error = run_prepared_setup(a, transport);
    if (!error && headless != nullptr) shell::attach_stdio(*headless, std::cin);
    return error;
  });

  shell::RunOutcome outcome = app->run(handle_run_event);
  // An update still unpacking or waiting for the administrator would leave
  // its folders behind: it is stopped, and its folders go once it has
  // stopped; the process ends without waiting longer for it.
  updates::runtime::stop_for_quit(*app);
  if (outcome.setup_error) {
    std::fprintf(stderr, "error while running setup hook: %s\n", outcome.setup_error->c_str());
    std::fflush(stderr);
    (void)shell::drain_stdout();
    std::_Exit(1);
  }
  if (outcome.restart) {
    (void)shell::drain_stdout();
    shell::restore_signal_mask();
    if (executable) execv(executable->c_str(), argv);
    execv("/proc/self/exe", argv);
    base::fatal(std::string("restart failed: ") + std::strerror(errno));
  }
  // Queued output gets a bounded wait: nobody may be reading it.
  (void)shell::drain_stdout();
  // Worker threads (stdin reader, signal waiter) may still block in system
  // calls; end the process without waiting for them.
  std::_Exit(outcome.exit_code);
}
