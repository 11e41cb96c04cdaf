#include "config/app_context.hpp"
#include "lib/app.hpp"
#include "logging/log.hpp"
#include "shell/paths.hpp"

namespace lib {

std::optional<std::string> run_prepared_setup(shell::App& app) {
  // Log file. A directory that cannot be created leaves the log on stdout.
  auto log_dir = shell::paths::app_log_dir(std::string(config::kIdentifier));
  if (!log_dir.ok()) return log_dir.error();
  (void)logging::init(log_dir.value() / kLogFileName);

  // Data directory.
  auto data_dir = shell::paths::data_dir();
  if (!data_dir.ok()) return data_dir.error();

  if (!app.set_activation_policy(shell::ActivationPolicy::Accessory)) return std::nullopt;
  if (auto error = open_window_pair(app)) return error;
  if (!app.set_activation_policy(shell::ActivationPolicy::Prohibited)) return std::nullopt;
  logging::write(logging::LogEvent::activation_policy_prohibited());
  return std::nullopt;
}

}  // namespace lib
