#include "shell/process.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "shell/app.hpp"
#include "shell/thread.hpp"

namespace shell {
namespace {

void on_terminate() {
  const char* what = "terminate called";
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
  fatal(what);
}

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void init_process() {
  signal(SIGPIPE, SIG_IGN);
  std::set_terminate(on_terminate);
}

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

void block_termination_signals() {
  sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void route_termination_signals(App& app) {
  sigset_t set = termination_set();
  auto waiter = spawn_named("pelorine-signals", [&app, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      app.request_exit(std::nullopt);
    }
  });
  waiter.detach();
}

void restore_signal_mask() {
  sigset_t set = termination_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace shell
