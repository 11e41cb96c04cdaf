#pragma once
// A deadline for blocking GIO and D-Bus calls (the keychain's Secret Service
// calls among them): a GCancellable that cancels itself once the limit has
// passed, so a call made with it returns by then even when the peer never
// answers or waits for the user.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace base {

class CancelAfter {
 public:
  explicit CancelAfter(std::chrono::milliseconds limit);
  // Stops the timer (the calls made with it have returned by then).
  ~CancelAfter();
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;

  GCancellable* get() const { return cancellable_; }
  // True once the limit cancelled it.
  bool expired() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread timer_;
};

}  // namespace base
