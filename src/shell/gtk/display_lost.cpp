#include "shell/gtk/display_lost.hpp"

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "shell/gtk/impl.hpp"
#include "shell/stdout_writer.hpp"

namespace shell::gtk {
namespace {

std::mutex g_mutex;
GtkShell::Impl* g_impl = nullptr;
std::atomic<bool> g_entered{false};

// Runs inside the Xlib call that found the connection gone, on whichever
// thread made it; Xlib ends the process should this return.
int on_display_lost(Display*) {
  if (g_entered.exchange(true)) {
    // Another thread is already ending the process.
    for (;;) pause();
  }
  static constexpr char kMessage[] = "PELORINE: the connection to the X display was lost\n";
  (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  int code = 1;
  {
    // Held to the end: the shell cannot go away under its exit.
    std::lock_guard lock(g_mutex);
    if (g_impl != nullptr) {
      // Whatever the exit posts is dropped, not queued for a loop that is over.
      g_impl->loop->close();
      code = g_impl->self->run_display_lost_handler();
    }
  }
  (void)drain_stdout();
  ::_exit(code);
}

}  // namespace

void install_display_lost_handler(GtkShell::Impl& impl) {
  {
    std::lock_guard lock(g_mutex);
    g_impl = &impl;
  }
  XSetIOErrorHandler(&on_display_lost);
}

void forget_display_lost_handler(GtkShell::Impl& impl) {
  std::lock_guard lock(g_mutex);
  if (g_impl == &impl) g_impl = nullptr;
}

}  // namespace shell::gtk
