/*
 * Keeps the standard descriptors occupied, reports a terminate through base::fatal, and turns
 * termination signals into exit requests. The signal handler only writes a byte to a pipe; a
 * detached waiter thread reads it and calls request_exit on the current target under a mutex.
 * Other helpers undo the signal setup for an exec or a child.
 */
#include "shell/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>

#include "base/fatal.hpp"
#include "base/thread.hpp"
#include "shell/app.hpp"
#include "shell/stdout_writer.hpp"

namespace shell {
namespace {

void on_terminate() {
  const char* what = "terminate called";
  // Outlives the catch block, so that what still points at the message when base::fatal reads it.
  std::string text;
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      text = e.what();
      what = text.c_str();
    } catch (...) {
      what = "unknown exception";
    }
  }
  base::fatal(what);
}

// Written by the signal handler, read by the waiter thread.
int g_signal_pipe[2] = {-1, -1};

// Where the waiter hands the signals; guarded so that an app going away never
// receives one half-destroyed.
std::mutex g_target_mutex;
App* g_target = nullptr;

extern "C" void on_termination_signal(int) {
  // write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const char byte = 1;
  (void)!write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTerminationSignals) sigaddset(&set, sig);
  return set;
}

void start_waiter() {
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) base::fatal("cannot create the signal pipe");
  // On a full pipe the handler's write fails instead of blocking the thread it interrupted; the
  // bytes already there still wake the waiter.
  fcntl(g_signal_pipe[1], F_SETFL, fcntl(g_signal_pipe[1], F_GETFL) | O_NONBLOCK);
  auto waiter = base::spawn_named("pelorine-signals", [] {
    // The waiter may have inherited the blocked mask; unblocked here, it can take a signal sent to
    // the process.
    sigset_t set = termination_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
      char byte = 0;
      ssize_t n = read(g_signal_pipe[0], &byte, 1);
      if (n == 1) {
        std::lock_guard lock(g_target_mutex);
        if (g_target != nullptr) g_target->request_exit(std::nullopt);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  });
  waiter.detach();
}

}  // namespace

}  // namespace shell

bool shell::open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // With only 1 closed, 0 is skipped, /dev/null is opened write-only as 1, and 2 is skipped.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number, which is this one: those below are open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      ::close(opened);
      return false;
    }
  }
  return true;
}

void shell::init_process() {
  signal(SIGPIPE, SIG_IGN);
  base::before_fatal([] { (void)drain_stdout(); });
  std::set_terminate(on_terminate);
}

void shell::block_termination_signals() {
  sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void shell::route_termination_signals(App& app, std::span<const int> signals) {
  // Libraries may start threads before main() (WebKit's allocator does), and
  // those never inherit the blocked mask. A handler catches the signal on
  // whichever thread it lands and hands it to the waiter through a pipe.
  static std::once_flag started;
  // Comes before the handlers are installed, since they write to the pipe made here; later calls
  // reuse the pipe and the thread.
  std::call_once(started, start_waiter);
  {
    std::lock_guard lock(g_target_mutex);
    g_target = &app;
  }
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : signals) {
    // On a later call, a signal routed earlier shows our handler, not SIG_IGN, so it is routed
    // again.
    if ((sig == SIGHUP || sig == SIGQUIT) && ignored_since_start(sig)) continue;
    sigaction(sig, &action, nullptr);
  }
}

bool shell::ignored_since_start(int sig) {
  struct sigaction current {};
  return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void shell::unroute_termination_signals(App& app) {
  // Waits out a request_exit in progress; a target that another app has since taken over stays.
  std::lock_guard lock(g_target_mutex);
  if (g_target == &app) g_target = nullptr;
}

void shell::restore_signal_mask() {
  // exec keeps the calling thread's mask, so a signal left blocked would stay blocked in the new
  // program.
  sigset_t set = termination_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool shell::reset_child_signals(posix_spawnattr_t& attr) {
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT}) sigaddset(&defaults, sig);
  // The mask and the defaults take effect only with their flags set.
  return posix_spawnattr_setsigmask(&attr, &empty) == 0 && posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
         posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
}

auto shell::canonical_executable_path() -> std::optional<std::string> {
  std::error_code ec;
  // With an error code, a failure gives nullopt instead of an exception.
  auto path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path.string();
}
