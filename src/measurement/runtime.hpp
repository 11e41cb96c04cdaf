#pragma once
// The recorder runtime: producers on any thread turn what happens into
// inputs, each carrying the consent permit it was captured under, and queue
// them without ever waiting; one thread, "pelorine-measurement", writes them
// through the lazily opened store. A withdrawal makes every older permit
// invalid at once, so nothing captured before it is written after it. What
// cannot be queued or written is counted as a loss and recorded later, so the
// day is marked incomplete instead of silently wrong.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/measurement/attempt.hpp"
#include "base/sync.hpp"
#include "base/timer/clock.hpp"
#include "measurement/channel.hpp"
#include "measurement/consent.hpp"
#include "measurement/copresence.hpp"
#include "measurement/daily.hpp"
#include "measurement/display.hpp"
#include "measurement/lazy.hpp"
#include "timer/snapshot.hpp"
#include "timer/timer_measurement.hpp"

namespace measurement::runtime {

using display::Coverage;
using display::FocusId;

inline constexpr std::uint64_t kMaxCount = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::uint64_t kMaxSequence = 4'294'967'295;       // 2^32 - 1
inline constexpr std::size_t kChannelCapacity = 128;
inline constexpr std::uint64_t kMaxOpenAttempts = 128;
inline constexpr std::size_t kMaxQueuedWrites = 16;
inline constexpr std::uint8_t kMaxTries = 8;
inline constexpr std::chrono::milliseconds kIdleWake{100};

// The consent interval an input was captured under. Immutable but for its
// two loss counters.
struct Permit {
  Permit(std::string id, std::uint64_t sequence, std::uint64_t generation, std::int64_t start, std::int64_t end)
      : measurement_id(std::move(id)), sequence(sequence), generation(generation), start(start), end(end) {}

  bool contains(std::int64_t t) const { return start <= t && t < end; }
  // total + n; pending + n capped at 2^53 - 1.
  void count_loss(std::uint64_t n = 1);

  const std::string measurement_id;
  const std::uint64_t sequence;
  const std::uint64_t generation;  // below 2^32
  const std::int64_t start;
  const std::int64_t end;
  std::atomic<std::uint64_t> pending_losses{0};
  std::atomic<std::uint64_t> total_losses{0};
};
using PermitRef = std::shared_ptr<Permit>;

// Woken whenever the withdrawal sequence changes.
class Waker {
 public:
  void set(std::function<void()> wake);
  void wake();

 private:
  std::mutex m_;
  std::function<void()> wake_;
};

// Publishes the current permit and, at a withdrawal, invalidates every older
// one at once. Producers only try-lock it.
class Gate {
 public:
  // Even: consent may be in force; odd: a withdrawal is in flight.
  std::atomic<std::uint64_t> sequence{0};
  Waker waker;
  base::PoisonMutex<PermitRef> current;
  std::atomic<std::uint64_t> completed_withdrawal{0};
  // (sequence << 32) | generation of the current permit; 0 for none.
  std::atomic<std::uint64_t> current_stamp{0};
  std::atomic<std::uint64_t> generation_counter{0};
  // (generation << 32) | losses counted while the lock was busy.
  std::atomic<std::uint64_t> gate_losses{0};
  std::atomic<std::uint64_t> open_attempts{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> recording{false};

  // Publishes `data` (or no permit) under sequence s, when s is even, current
  // and the gate open.
  void publish(std::uint64_t s, const std::optional<measurement::Permit>& data);
  // The current permit when the lock is free and the gate records; a busy or
  // poisoned lock counts a gate loss when `count` is set.
  PermitRef capture_with_loss(bool count);
  // Recording, even sequence equal to the current one.
  bool valid(const Permit& p) const;
  // Valid and the one currently published.
  bool is_current(const Permit& p) const;
  // Counts a loss for the current permit without taking the lock.
  void count_gate_loss();
  // Moves the gate losses counted for this permit's generation into it.
  void collect_gate_losses(Permit& p);
  // (old | 1) + 2, capped at 2^32 - 1, then wakes the waker. Answers the new value.
  std::uint64_t advance_sequence();
  bool accepting() const {
    return recording.load(std::memory_order_acquire) && !closed.load(std::memory_order_acquire);
  }
};

// Shared by an attempt's completion and the recorder; the last reference
// releases the attempt's place among the open attempts.
class AttemptState {
 public:
  explicit AttemptState(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  ~AttemptState() { gate_->open_attempts.fetch_sub(1, std::memory_order_acq_rel); }
  AttemptState(const AttemptState&) = delete;
  AttemptState& operator=(const AttemptState&) = delete;

  // 0 while open, AttemptResult + 1 once completed.
  std::atomic<std::uint8_t> outcome{0};

 private:
  std::shared_ptr<Gate> gate_;
};

enum class AttemptKind : std::uint8_t { Connection, Update };

namespace input {
struct DisplayReceipt {
  display::AcceptedReceipt receipt;
  bool paused = false;
};
struct AttemptStarted {
  std::shared_ptr<AttemptState> state;
  AttemptKind kind = AttemptKind::Connection;
};
struct AttemptFinished {};
struct FocusStarted {
  daily::StartTrigger trigger = daily::StartTrigger::Unknown;
};
// result: 0 completed, 2 abandoned, 3 unknown.
struct FocusEnded {
  bool incomplete = false;
  Coverage coverage;
  std::uint8_t result = 3;
};
struct CopresenceWindow {
  bool incomplete = false;
  Coverage coverage;
};
}  // namespace input

using InputEvent = std::variant<input::DisplayReceipt, input::AttemptStarted, input::AttemptFinished,
                                input::FocusStarted, input::FocusEnded, input::CopresenceWindow>;

struct Input {
  InputEvent event;
  FocusId focus;  // 0/0 for attempts
  std::int64_t at = 0;
  PermitRef permit;
  timer::Duration monotonic;  // zero for attempts
};

using InputSender = channel::Sender<Input>;
using InputReceiver = channel::Receiver<Input>;

// The display-verification record of the running focus, shared by the timer
// bridge and the display commands (both only try-lock it).
struct CurrentFocus {
  display::Tracker tracker;
  timer::Duration started;
  PermitRef permit;
  FocusId focus;
  std::uint64_t losses_at_start = 0;
  std::optional<Coverage> window;
};
using FocusRecord = base::PoisonMutex<std::optional<CurrentFocus>>;

using UtcClock = std::function<std::int64_t()>;
std::int64_t system_utc_seconds();

// The sending end: never blocks, never touches the database.
class Producer {
 public:
  Producer(std::shared_ptr<Gate> gate, InputSender sender,
           std::shared_ptr<FocusRecord> focus = std::make_shared<FocusRecord>());

  // Queues the input or drops it: silently when its permit no longer holds,
  // as a counted loss when the channel is full or has no receiver.
  void send(Input input);

  // The attempts callable handed to presence and the updates.
  attempt::Attempts attempts() const;
  attempt::Attempts attempts_with_clock(UtcClock utc) const;

  // The display commands' producers (overlay only, while recording).
  std::optional<Challenge> challenge(std::string_view label, const timer::ipc::TimerSnapshotDto& snapshot,
                                     const std::optional<NativeSources>& native, MeasurementTime time);
  void receipt(std::string_view label, const Receipt& receipt, const timer::ipc::TimerSnapshotDto& snapshot,
               const std::optional<NativeSources>& native, MeasurementTime time);

  const std::shared_ptr<Gate>& gate() const { return gate_; }
  const std::shared_ptr<FocusRecord>& focus_record() const { return focus_; }
  InputSender& sender() { return sender_; }

 private:
  // The current focus when it may take display steps for this snapshot.
  CurrentFocus* usable_focus(std::optional<CurrentFocus>& record, const timer::ipc::TimerSnapshotDto& snapshot,
                             std::int64_t utc) const;

  std::shared_ptr<Gate> gate_;
  InputSender sender_;
  std::shared_ptr<FocusRecord> focus_;
};

enum class WorkerStatus : std::uint8_t { New = 0, Running = 1, Finished = 2, Failed = 3 };

// Owns one worker thread: its status (3 is final) and its join handle.
class ThreadOwner {
 public:
  ThreadOwner() = default;
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;
  // A handle still running at destruction is detached, never destroyed joinable.
  ~ThreadOwner();

  // Marks running; the returned body runs `body` inside a catch-all, then
  // marks finished, or failed when the body threw.
  std::function<void()> wrap(std::function<void()> body);
  void mark(WorkerStatus status);
  void retain(std::thread handle);
  // The status once the thread has ended (joined), or nothing at the deadline.
  std::optional<WorkerStatus> wait(std::chrono::steady_clock::time_point deadline);
  WorkerStatus status();

 private:
  // Shared with the wrapped body, which may outlive its owner.
  struct State {
    std::mutex m;
    std::condition_variable changed;
    WorkerStatus status = WorkerStatus::New;
    bool ended = false;  // the wrapped body's last step
  };
  static void mark(State& s, WorkerStatus status);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::mutex handle_m_;
  std::optional<std::thread> handle_;
};

enum class WriteKind : std::uint8_t { AttemptEnd = 0, Diagnosis = 1, SessionEnd = 2, IncompleteMarker = 3 };

struct PendingWrite {
  daily::OperationData operation;
  PermitRef permit;
  WriteKind kind = WriteKind::AttemptEnd;
  std::uint8_t outcome = 0;
  std::int64_t due = std::numeric_limits<std::int64_t>::min();
  std::uint8_t tries = 0;
};

struct ActiveAttempt {
  daily::OperationData operation;
  PermitRef permit;
  std::shared_ptr<AttemptState> state;
};

// The recorder's write queue: finished attempts and up to 16 writes, retried
// after 1, 2, 4, 8, 16, 32 and 32 s; the eighth failure becomes a loss.
class Worker {
 public:
  Worker(Gate& gate, LazyMeasurement& store, UtcClock utc) : gate_(gate), store_(store), utc_(std::move(utc)) {}

  void retain(const PermitRef& permit, const daily::OperationData& operation, WriteKind kind, std::uint8_t outcome);
  void retry();
  // Writes the permit's counted losses.
  void flush(const PermitRef& permit);

  std::vector<ActiveAttempt> attempts;
  std::deque<PendingWrite> writes;

 private:
  Gate& gate_;
  LazyMeasurement& store_;
  UtcClock utc_;
};

// The body of "pelorine-measurement": runs until the gate is closed and the
// channel found empty, or until every producer is gone.
void start_recording(InputReceiver receiver, std::shared_ptr<Gate> gate, std::shared_ptr<LazyMeasurement> store,
                     bool open_at_start, UtcClock utc = system_utc_seconds);

inline constexpr const char* kThreadName = "pelorine-measurement";
inline constexpr const char* kThreadOsName = "pelorine-meas";

}  // namespace measurement::runtime
