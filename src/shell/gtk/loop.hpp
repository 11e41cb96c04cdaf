#pragma once
// The main loop's work queue on top of GLib. Handles and responders keep it
// alive, so posting stays safe from any thread after the shell is gone: work
// posted then is dropped. Queued work holds raw WebKit pointers and releases
// them only when it runs, so dropping it anywhere is safe.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace shell::gtk {

// Runs one task, reporting (not propagating) what it throws: the GLib loop
// must never see an exception.
void run_guarded(std::function<void()>& fn);

struct Loop : std::enable_shared_from_this<Loop> {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  bool scheduled = false;
  bool closed = false;
  std::thread::id main_thread;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // False when the loop is closed (the task is dropped).
  bool post(std::function<void()> fn);
  void close();
};

inline constexpr const char* kLoopClosed = "the event loop is closed";

}  // namespace shell::gtk
