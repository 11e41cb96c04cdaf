#pragma once
// Mutex that remembers when an exception unwound through a holder, so that
// later users can refuse to trust the state it guards.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)),
          lock_(std::move(o.lock_)),
          uncaught_(o.uncaught_),
          was_poisoned_(o.was_poisoned_) {}
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > uncaught_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }
    // True when the state was poisoned before this guard took the lock.
    bool poisoned() const { return was_poisoned_; }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Marks the state poisoned explicitly (e.g. a callback failed in a way
    // that was caught but left the state half-updated).
    void poison() { owner_->poisoned_.store(true, std::memory_order_release); }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner),
          lock_(owner->mutex_),
          uncaught_(std::uncaught_exceptions()),
          was_poisoned_(owner->poisoned_.load(std::memory_order_acquire)) {}
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> held)
        : owner_(owner),
          lock_(std::move(held)),
          uncaught_(std::uncaught_exceptions()),
          was_poisoned_(owner->poisoned_.load(std::memory_order_acquire)) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
    bool was_poisoned_ = false;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  Guard lock() { return Guard(this); }
  // Never waits: nothing when another holder has the lock (busy); otherwise
  // the guard, whose poisoned() tells a poisoned state apart.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    return std::optional<Guard>(Guard(this, std::move(held)));
  }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace base
