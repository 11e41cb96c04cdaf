#include "privacy/browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/thread.hpp"
#include "config/web_origin.hpp"
#include "shell/process.hpp"

extern char** environ;

namespace privacy {
namespace {

std::atomic<bool> g_output_reserved{false};

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (pidfd >= 0) ::close(pidfd);
      return status;
    }
    if (r < 0 && errno != EINTR) {
      if (pidfd >= 0) ::close(pidfd);
      return -1;  // not our child to wait for: count as a failure
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return std::nullopt;
}

}  // namespace

void reserve_standard_output(bool reserved) { g_output_reserved.store(reserved); }

std::string privacy_page_url() { return std::string(config::kWebOrigin) + "/privacy/"; }

bool url_allowed(std::string_view url, std::string_view privacy_url) {
  if (url != privacy_url && !url.starts_with(kPostIntentPrefix)) return false;
  // NUL, LF and CR are single bytes in UTF-8 and never part of another character.
  return url.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

RunOutcome SpawnRunner::run(const std::string& program, const std::string& argument, std::chrono::milliseconds bound) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return RunOutcome::Failed;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return RunOutcome::Failed;
  }
  // The opener reads nothing of ours, and only the standard streams reach it,
  // whatever the rest of the process left open without close-on-exec.
  bool ok = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0;
  if (ok && g_output_reserved.load())
    ok = posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO) == 0;
  ok = ok && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  ok = ok && shell::reset_child_signals(attr);
  pid_t pid = -1;
  if (ok) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    ok = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ) == 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (!ok) return RunOutcome::Failed;

  auto status = wait_exit(pid, bound);
  if (!status) {
    // Still running (xdg-open's fallback keeps the browser in the foreground):
    // reap it whenever it ends.
    try {
      base::spawn_named("pelorine-opener-reaper", [pid] {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::exception&) {
      // No thread for it: the child stays a zombie until exit, nothing worse.
    }
    return RunOutcome::StillRunning;
  }
  return (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) ? RunOutcome::ExitedZero : RunOutcome::Failed;
}

base::Result<void, std::string> open_browser(std::string_view url, const Browser& browser) {
  if (!url_allowed(url, browser.privacy_url)) return base::err(std::string("browser_open_failed"));
  auto outcome = browser.runner->run(browser.program, std::string(url), browser.bound);
  if (outcome == RunOutcome::Failed) return base::err(std::string("browser_open_failed"));
  return {};
}

base::Result<void, std::string> open_privacy_policy(std::string_view label, const Browser& browser) {
  if (label != "capsule") return base::err(std::string("privacy_window_not_allowed"));
  if (!open_browser(browser.privacy_url, browser).ok()) return base::err(std::string("privacy_open_failed"));
  return {};
}

}  // namespace privacy
