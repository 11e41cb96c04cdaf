#include "base/cancel_after.hpp"

#include <system_error>

#include "base/thread.hpp"

namespace base {

CancelAfter::CancelAfter(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
  // g_cancellable_cancel may be called from any thread; the blocked call
  // wakes on its own thread.
  try {
    timer_ = spawn_named("pelorine-deadline", [this, limit] {
      std::unique_lock lock(mutex_);
      if (!wake_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  } catch (const std::system_error&) {
    // Without a timer the call would have no bound: it fails at once instead.
    g_cancellable_cancel(cancellable_);
  }
}

CancelAfter::~CancelAfter() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  if (timer_.joinable()) timer_.join();
  g_object_unref(cancellable_);
}

}  // namespace base
