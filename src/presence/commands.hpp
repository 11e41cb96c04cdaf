/*
 * Passes values between threads through a queue in a shared state, and defines the commands that
 * travel this way. Senders are counted as they are copied and destroyed, and that count tells the
 * receiver when nothing more can come. The receiver sets a flag when it closes, which makes later
 * sends fail. A second channel of empty values serves for replies: its sender travels inside a
 * command.
 */
#pragma once
// The presence worker's command channel: unbounded, many senders, one
// receiver. Sending never waits. The channel is disconnected for the receiver
// once every sender is gone (the worker then ends), and sends fail once the
// receiver is gone (no worker, or the worker ended).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "presence/operation.hpp"
#include "timer/timer_presence.hpp"

namespace presence::commands {

template <class T>
class Channel {
  // Shared by both ends and freed with the last of them. The mutex guards all the other fields;
  // senders counts the Sender objects that hold this state.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender& operator=(const Sender& o) {
      // Without this check, self-assignment would detach and clear the very state it is about to
      // copy.
      if (this != &o) {
        detach();
        state_ = o.state_;
        attach();
      }
      return *this;
    }
    // The count stays as it is: the source's place passes to this object, and the emptied source
    // has nothing to detach.
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        detach();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Sender() { detach(); }

    // False when nobody receives any more.
    bool send(T value) const {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
      }
      state_->cv.notify_one();
      return true;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
      }
      // The receiver may be waiting for a value that can no longer come, so it is woken to see the
      // new count. state_ is released after the notify, which keeps the condition variable alive
      // until then.
      state_->cv.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  struct Received {
    std::optional<T> value;
    bool disconnected = false;  // no value, and no sender left
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits up to `wait` for one value.
    Received recv_for(std::chrono::nanoseconds wait) {
      std::unique_lock lock(state_->mutex);
      state_->cv.wait_for(lock, wait, [this] { return !state_->queue.empty() || state_->senders == 0; });
      return take(lock);
    }
    // A value already queued, without waiting.
    Received try_recv() {
      std::unique_lock lock(state_->mutex);
      return take(lock);
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    // Called with the mutex held. Queued values come before the disconnect: with two values left
    // and no senders, two calls return them with disconnected false, and the third returns no
    // value and true.
    Received take(std::unique_lock<std::mutex>&) {
      if (!state_->queue.empty()) {
        Received r{std::move(state_->queue.front()), false};
        state_->queue.pop_front();
        return r;
      }
      return Received{std::nullopt, state_->senders == 0};
    }
    void close() {
      if (!state_) return;
      // Leftover values are destroyed after the lock is released, since their destructors can run
      // other code. A dropped DeleteIdentity, for instance, releases its ReplySender, which locks
      // and wakes the reply channel.
      std::deque<T> dropped;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
      }
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    // Building the Sender brings the count to 1, so a new channel does not look disconnected.
    return {Sender(s), Receiver(s)};
  }
};

// A reply carries no data; its arrival is the answer. A disconnect without a value means the
// command was dropped unanswered.
struct Unit {};
using ReplySender = Channel<Unit>::Sender;
using ReplyReceiver = Channel<Unit>::Receiver;

struct WorkerCommand {
  struct DeleteIdentity {
    ReplySender reply;
  };
  struct StartSession {
    std::string bucket;
    operation::OperationToken token;
    std::uint64_t generation = 0;
  };
  struct RetryConnection {
    operation::OperationToken token;
  };
  struct EndSession {
    operation::OperationToken token;
  };
  struct ChangeState {
    operation::OperationToken token;
    PresenceState state = PresenceState::Focus;
  };
  struct SendEmote {
    operation::OperationToken token;
    EmoteKind kind = EmoteKind::Dots;
  };
  struct SleepResumed {
    operation::OperationToken token;
  };
  std::variant<DeleteIdentity, StartSession, RetryConnection, EndSession, ChangeState, SendEmote, SleepResumed> value;
};

using CommandSender = Channel<WorkerCommand>::Sender;
using CommandReceiver = Channel<WorkerCommand>::Receiver;

}  // namespace presence::commands
