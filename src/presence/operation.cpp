/*
 * Carries a cancellation to runs blocked in other threads. cancel raises the flag first and then
 * wakes the wakers still alive, so a run that registers too late to be woken finds the flag set. A
 * wake-up that comes before anyone waits stays in woken_ until the next wait_until or arm takes
 * it.
 */
#include "presence/operation.hpp"

#include <algorithm>

namespace presence::operation {

void Waker::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  if (hook_) hook_();
  cv_.notify_all();
}

bool Waker::wait_until(std::optional<Instant> until) {
  std::unique_lock lock(mutex_);
  if (until) {
    cv_.wait_until(lock, *until, [this] { return woken_; });
  } else {
    cv_.wait(lock, [this] { return woken_; });
  }
  return std::exchange(woken_, false);
}

bool Waker::arm(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  if (std::exchange(woken_, false)) return false;
  hook_ = std::move(hook);
  return true;
}

void Waker::disarm() {
  std::lock_guard lock(mutex_);
  hook_ = nullptr;
}

void Cancellation::cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<Waker>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : wakers_) {
      if (auto strong = w.lock()) live.push_back(std::move(strong));
    }
  }
  // Woken outside the list's lock, with the strong copies keeping each waker alive meanwhile.
  for (const auto& w : live) w->wake();
}

void Cancellation::register_waker(const std::shared_ptr<Waker>& waker) {
  std::lock_guard lock(mutex_);
  std::erase_if(wakers_, [](const std::weak_ptr<Waker>& w) { return w.expired(); });
  wakers_.push_back(waker);
}

std::size_t Cancellation::waker_entries() const {
  std::lock_guard lock(mutex_);
  return wakers_.size();
}

}  // namespace presence::operation
