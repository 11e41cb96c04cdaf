#pragma once
// Abortable network exchanges. Every exchange runs on the presence worker and
// blocks it; other threads end it at once by cancelling the session's token.
// `run` races an operation against the token and an optional deadline;
// cancellation wins over the deadline, before the start and after completion,
// and a losing operation is destroyed before `run` returns.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace presence::operation {

using Instant = std::chrono::steady_clock::time_point;

enum class OperationError : std::uint8_t {
  Cancelled = 0,
  DeadlineExceeded = 1,
};

// One per run: how a cancellation reaches an operation that is blocked.
// An operation either waits on the waker itself (wait_until) or, around a
// blocking call of its own (a poll on sockets, an event loop), arms a hook
// that interrupts that call; wake() calls the hook under the waker's lock, so
// disarming waits for a hook in progress and the hook never runs afterwards.
class Waker {
 public:
  // Records a wake-up, interrupts an armed wait. Callable from any thread.
  void wake();

  // Blocks until a wake-up (consumed) or `until`; answers whether woken.
  bool wait_until(std::optional<Instant> until);

  // Installs `hook` (which must not block or call back into the waker).
  // When a wake-up is already pending it is consumed, nothing is installed,
  // and the answer is false: the caller returns without blocking.
  bool arm(std::function<void()> hook);
  void disarm();

  // Arms for one scope.
  class Armed {
   public:
    Armed(Waker& waker, std::function<void()> hook) : waker_(waker), armed_(waker.arm(std::move(hook))) {}
    ~Armed() {
      if (armed_) waker_.disarm();
    }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
    // False when a wake-up was pending: do not block.
    bool armed() const { return armed_; }

   private:
    Waker& waker_;
    bool armed_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> hook_;
  bool woken_ = false;
};

// An operation for `run`: `poll(waker, until)` advances it, blocking at most
// until it completes, `until` passes (when given) or the waker is woken, and
// answers its value once complete. Nothing may start before the first poll.
template <class Op>
concept Operation = requires(Op op, Waker& waker, std::optional<Instant> until) {
  typename Op::Value;
  { op.poll(waker, until) } -> std::same_as<std::optional<typename Op::Value>>;
};

struct SteadyNow {
  Instant operator()() const { return std::chrono::steady_clock::now(); }
};

// Shared by every copy of one token.
class Cancellation {
 public:
  void cancel();
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Drops entries of finished runs, then adds this one.
  void register_waker(const std::shared_ptr<Waker>& waker);
  // Entries in the list, finished runs included (for tests).
  std::size_t waker_entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Waker>> wakers_;
  std::atomic<bool> cancelled_{false};
};

// A shared cancellation handle; copies refer to the same Cancellation. A
// cancelled token stays cancelled: a new session needs a new token.
class OperationToken {
 public:
  OperationToken() : c_(std::make_shared<Cancellation>()) {}

  void cancel() const { c_->cancel(); }
  bool is_cancelled() const { return c_->is_cancelled(); }
  // Copies of one token are the same token.
  bool same_as(const OperationToken& other) const { return c_ == other.c_; }
  std::size_t waker_entries() const { return c_->waker_entries(); }

  template <Operation Op, class Now = SteadyNow>
  base::Result<typename Op::Value, OperationError> run(std::optional<Instant> deadline, Op op, Now now = {}) const {
    using R = base::Result<typename Op::Value, OperationError>;
    auto waker = std::make_shared<Waker>();
    c_->register_waker(waker);
    auto passed = [&] { return deadline && now() >= *deadline; };
    if (c_->is_cancelled()) return R(base::err(OperationError::Cancelled));
    if (passed()) return R(base::err(OperationError::DeadlineExceeded));
    for (;;) {
      // The waker is registered before the flag is read, so a cancel at any
      // moment is seen at the latest after the wake-up it causes.
      if (c_->is_cancelled()) return R(base::err(OperationError::Cancelled));
      if (passed()) return R(base::err(OperationError::DeadlineExceeded));
      if (auto value = op.poll(*waker, deadline)) {
        if (c_->is_cancelled()) return R(base::err(OperationError::Cancelled));
        if (passed()) return R(base::err(OperationError::DeadlineExceeded));
        return R(std::move(*value));
      }
    }
  }

 private:
  std::shared_ptr<Cancellation> c_;
};

}  // namespace presence::operation
