#pragma once
// An operation for OperationToken::run whose work happens on another thread
// (the transport's I/O thread). The worker waits on a condition variable that
// the completion and the token's waker both signal. An operation that loses
// the race is aborted and its completion awaited before it is destroyed, so
// nothing it started goes on in the background.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "presence/operation.hpp"

namespace presence::adapters {

template <class T>
class AsyncState {
 public:
  void complete(T value) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      value_.emplace(std::move(value));
      done_ = true;
    }
    cv_.notify_all();
  }

 private:
  template <class>
  friend class AsyncOperation;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool woken_ = false;
  std::optional<T> value_;
};

template <class T>
class AsyncOperation {
 public:
  using Value = T;
  using State = AsyncState<T>;

  // `start` begins the work (it must end in state->complete); `abort` makes a
  // started work complete soon. Neither may block.
  AsyncOperation(std::function<void(std::shared_ptr<State>)> start, std::function<void()> abort)
      : state_(std::make_shared<State>()), start_(std::move(start)), abort_(std::move(abort)) {}
  AsyncOperation(AsyncOperation&&) noexcept = default;
  AsyncOperation(const AsyncOperation&) = delete;
  AsyncOperation& operator=(const AsyncOperation&) = delete;
  AsyncOperation& operator=(AsyncOperation&&) = delete;

  ~AsyncOperation() {
    if (!state_ || !started_) return;
    std::unique_lock lock(state_->mutex_);
    if (state_->done_) return;
    lock.unlock();
    abort_();
    lock.lock();
    // An aborted Asio operation completes at once; the bound only guards
    // against a resolver stuck in the system's name lookup.
    state_->cv_.wait_for(lock, std::chrono::seconds(5), [&] { return state_->done_; });
  }

  std::optional<T> poll(operation::Waker& waker, std::optional<operation::Instant> until) {
    if (!started_) {
      started_ = true;
      start_(state_);
    }
    operation::Waker::Armed armed(waker, [state = state_] {
      {
        std::lock_guard lock(state->mutex_);
        state->woken_ = true;
      }
      state->cv_.notify_all();
    });
    if (!armed.armed()) return std::nullopt;
    std::unique_lock lock(state_->mutex_);
    auto ready = [&] { return state_->done_ || state_->woken_; };
    if (until) {
      state_->cv_.wait_until(lock, *until, ready);
    } else {
      state_->cv_.wait(lock, ready);
    }
    state_->woken_ = false;
    if (state_->done_ && state_->value_) {
      std::optional<T> out = std::move(state_->value_);
      state_->value_.reset();
      return out;
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<State> state_;
  std::function<void(std::shared_ptr<State>)> start_;
  std::function<void()> abort_;
  bool started_ = false;
};

}  // namespace presence::adapters
