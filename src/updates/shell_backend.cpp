/*
 * Carries out the two halves of an update run, check and download_and_install, and translates
 * updater errors into the stages the policy knows. Both refuse to go on unless the running
 * executable is the one at the install path. Each half obtains its own updater and sets its own
 * deadline, so time spent checking does not shorten the download.
 */
#include "updates/shell_backend.hpp"

#include <vector>

namespace updates::shell_backend {
namespace fs = std::filesystem;
namespace {

using Stage = UpdateFailureStage;

// Drops empty and "." parts, so "/opt/app/" equals "/opt/app". A ".." part is kept and not
// resolved.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::optional<fs::path> proc_self_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

// Only the executable is canonicalized; install_path is compared as written and must already be
// free of symbolic links. An unknown or unresolvable executable counts as not installed.
bool current_install_path_is_supported(const fs::path& install_path, const ExecutablePath& executable) {
  auto exe = executable();
  if (!exe) return false;
  std::error_code ec;
  fs::path resolved = fs::canonical(*exe, ec);
  if (ec) return false;
  return components(resolved) == components(install_path);
}

// A negative limit means no deadline, and a limit of zero has expired at once. The comparison is
// made in milliseconds because converting a huge limit to the clock's finer unit could overflow.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  auto now = clock::now();
  auto room = clock::time_point::max() - now;
  if (limit < std::chrono::milliseconds::zero() ||
      std::chrono::duration_cast<std::chrono::milliseconds>(room) <= limit) {
    return clock::time_point::max();
  }
  return now + limit;
}

Stage stage_of(updater::ErrorKind kind) {
  using K = updater::ErrorKind;
  switch (kind) {
    case K::NoReleaseDescription:
    case K::InvalidVersion:
    case K::InvalidDescription:
    case K::NoPlatformEntry:
      return Stage::Metadata;
    case K::Download:
      return Stage::Download;
    case K::SignatureBase64:
    case K::SignatureText:
    case K::Signature:
      return Stage::Signature;
    case K::Install:
      return Stage::Install;
    // An answer that is not JSON counts as a failed check, whereas JSON with unusable content is a
    // Metadata failure above.
    case K::Settings:
    case K::Request:
    case K::NotJson:
      return Stage::Check;
  }
  return Stage::Check;
}

bool ShellUpdateBackend::installed() const {
  return current_install_path_is_supported(settings_.environment.install_path, settings_.executable);
}

CheckOutcome ShellUpdateBackend::check(std::stop_token stop) {
  if (!installed()) return Stage::InstallLocation;
  auto updater = updater::Updater::obtain(settings_.plugins, settings_.environment);
  if (!updater) return Stage::Check;
  auto deadline = deadline_after(settings_.check_limit);
  auto found = updater->check(deadline, stop);
  // Past the limit the run fails here, whatever the answer would have been.
  if (std::chrono::steady_clock::now() >= deadline) return Stage::Check;
  if (!found) return stage_of(found.error().kind);
  // Three results are told apart: an error, a success holding nothing, and a success holding an
  // update, which is moved out to the caller.
  if (!*found) return coordinator::NoUpdate{};
  return std::move(**found);
}

// nullopt means the update was installed. An archive that arrives after the deadline is dropped
// even if complete.
std::optional<Stage> ShellUpdateBackend::download_and_install(updater::PendingUpdate update, std::stop_token stop) {
  auto updater = updater::Updater::obtain(settings_.plugins, settings_.environment);
  if (!updater) return Stage::Download;
  auto deadline = deadline_after(settings_.download_limit);
  auto bytes = updater->download(update, deadline, stop);
  if (std::chrono::steady_clock::now() >= deadline) return Stage::Download;
  if (!bytes) return stage_of(bytes.error().kind);
  // Moved away while the archive downloaded: nothing is installed.
  if (!installed()) return Stage::InstallLocation;
  // The deadline does not apply to the installation; only the stop token is passed on.
  auto done = updater->install(update, *bytes, stop);
  if (!done) return Stage::Install;
  return std::nullopt;
}

}  // namespace updates::shell_backend
