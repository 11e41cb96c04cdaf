#pragma once
// A bounded multi-producer, single-consumer channel. Sending never waits for
// room: a full channel or one whose receiver is gone refuses the item and
// leaves it with the caller, who counts the loss. The lock is held only for
// constant work on a fixed ring, never across a wait.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace measurement::channel {

enum class SendResult { Sent, Full, Disconnected };
enum class RecvStatus { Received, TimedOut, Disconnected };

template <class T>
class Receiver;

template <class T>
struct Shared {
  explicit Shared(std::size_t capacity) : ring(capacity) {}
  std::mutex m;
  std::condition_variable ready;
  std::vector<std::optional<T>> ring;
  std::size_t head = 0;
  std::size_t size = 0;
  std::size_t senders = 1;
  bool receiver_alive = true;

  T pop_locked() {
    T out = std::move(*ring[head]);
    ring[head].reset();
    head = (head + 1) % ring.size();
    --size;
    return out;
  }
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Shared<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Moves from `item` only when it was queued.
  SendResult try_send(T& item) {
    if (!s_) return SendResult::Disconnected;
    {
      std::lock_guard lock(s_->m);
      if (!s_->receiver_alive) return SendResult::Disconnected;
      if (s_->size == s_->ring.size()) return SendResult::Full;
      s_->ring[(s_->head + s_->size) % s_->ring.size()].emplace(std::move(item));
      ++s_->size;
    }
    s_->ready.notify_one();
    return SendResult::Sent;
  }

  // Items waiting for the receiver.
  std::size_t queued() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->m);
    return s_->size;
  }

  // Live senders of this channel, this one included.
  std::size_t sender_count() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->m);
    return s_->senders;
  }

 private:
  void release() {
    if (!s_) return;
    bool last = false;
    {
      std::lock_guard lock(s_->m);
      last = --s_->senders == 0;
    }
    if (last) s_->ready.notify_all();
    s_.reset();
  }
  std::shared_ptr<Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Shared<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!s_) return;
    // What is still queued goes with the receiver.
    std::vector<std::optional<T>> dropped;
    {
      std::lock_guard lock(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->ring);
      s_->ring.resize(dropped.size());
      s_->size = 0;
    }
  }

  // The next item without waiting; nothing when empty (`status` tells empty
  // from no sender left).
  std::optional<T> try_recv(RecvStatus* status = nullptr) {
    std::lock_guard lock(s_->m);
    if (s_->size > 0) {
      if (status) *status = RecvStatus::Received;
      return s_->pop_locked();
    }
    if (status) *status = s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::TimedOut;
    return std::nullopt;
  }

  // Waits at most `timeout` for the next item.
  std::optional<T> recv_timeout(std::chrono::steady_clock::duration timeout, RecvStatus& status) {
    std::unique_lock lock(s_->m);
    const auto ready = [this] { return s_->size > 0 || s_->senders == 0; };
    if (!ready()) s_->ready.wait_for(lock, timeout, ready);
    if (s_->size > 0) {
      status = RecvStatus::Received;
      return s_->pop_locked();
    }
    status = s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::TimedOut;
    return std::nullopt;
  }

  std::size_t sender_count() const {
    std::lock_guard lock(s_->m);
    return s_->senders;
  }

 private:
  std::shared_ptr<Shared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto s = std::make_shared<Shared<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace measurement::channel
