#pragma once
// The update backend over the application updater: updates only for the
// installed program, the feed bounded to 30 s and the download (with its
// signature check) to 600 s, every failure reduced to a stage.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/json.hpp"
#include "updates/coordinator.hpp"
#include "updates/updater.hpp"

namespace updates::shell_backend {

using coordinator::CheckOutcome;
using policy::UpdateFailureStage;

inline constexpr std::chrono::milliseconds kCheckLimit{30'000};
inline constexpr std::chrono::milliseconds kDownloadLimit{600'000};

// The running executable's path as the system reports it; nullopt on failure.
using ExecutablePath = std::function<std::optional<std::filesystem::path>()>;
std::optional<std::filesystem::path> proc_self_exe();

// Whether the running executable, resolved, is `install_path`: compared
// component by component, "." and empty components skipped, bytes exact.
bool current_install_path_is_supported(const std::filesystem::path& install_path,
                                       const ExecutablePath& executable = proc_self_exe);

// A deadline `limit` from now; one that cannot be represented never passes.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit);

UpdateFailureStage stage_of(updater::ErrorKind kind);

struct Settings {
  base::Json plugins;  // the context's plug-in map
  updater::Environment environment;
  ExecutablePath executable = proc_self_exe;
  std::chrono::milliseconds check_limit = kCheckLimit;
  std::chrono::milliseconds download_limit = kDownloadLimit;
};

class ShellUpdateBackend final : public coordinator::UpdateBackend {
 public:
  explicit ShellUpdateBackend(Settings settings) : settings_(std::move(settings)) {}

  CheckOutcome check(std::stop_token stop) override;
  std::optional<UpdateFailureStage> download_and_install(updater::PendingUpdate update, std::stop_token stop) override;

 private:
  bool installed() const;
  Settings settings_;
};

}  // namespace updates::shell_backend
