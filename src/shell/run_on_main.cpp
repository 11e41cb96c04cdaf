/*
 * Runs a function on the app's main loop and waits for its result. A shared state, changed under a
 * mutex, settles who wins at the bound: a call not yet started is cancelled and gives nullopt, one
 * already running is waited for.
 */
#include "shell/run_on_main.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "shell/app.hpp"

auto shell::run_on_main_within(App& app, std::function<bool()> fn, std::chrono::milliseconds bound)
    -> std::optional<bool> {
  struct Call {
    std::mutex m;
    std::condition_variable cv;
    enum { Pending, Running, Done, Cancelled } state = Pending;
    bool result = false;
  };
  // Shared, because a cancelled job may stay queued after the caller has returned.
  auto call = std::make_shared<Call>();
  app.post([call, fn = std::move(fn)] {
    {
      std::lock_guard lock(call->m);
      if (call->state == Call::Cancelled) return;
      call->state = Call::Running;
    }
    bool r = false;
    try {
      r = fn();
    } catch (...) {
      r = false;
    }
    {
      std::lock_guard lock(call->m);
      call->result = r;
      call->state = Call::Done;
    }
    call->cv.notify_all();
  });
  std::unique_lock lock(call->m);
  // With a bound of 100 ms, an fn started at 90 and done at 140 still returns its result.
  if (!call->cv.wait_for(lock, bound, [&] { return call->state == Call::Done; })) {
    if (call->state == Call::Pending) {
      call->state = Call::Cancelled;
      return std::nullopt;
    }
    // Already running on the main loop: its result is what the clipboard holds.
    call->cv.wait(lock, [&] { return call->state == Call::Done; });
  }
  return call->result;
}
