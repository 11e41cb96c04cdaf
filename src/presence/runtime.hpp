#pragma once
// Presence as the rest of the application holds it. One worker thread,
// "pelorine-presence", alone touches the driver; other threads queue commands
// under cancellation tokens and read the snapshot the worker publishes.
//
// Lock order: identity-delete lock, then worker status, then the published
// snapshot. The worker takes only the published snapshot's lock;
// measurement_snapshot only tries its locks, so measurement's path inside the
// timer's observer never waits for presence.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/measurement/attempt.hpp"
#include "base/presence/credential/keychain_store.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"
#include "base/timer/clock.hpp"
#include "presence/adapters/runtime_transport.hpp"
#include "presence/commands.hpp"
#include "presence/driver/snapshot.hpp"
#include "presence/operation.hpp"
#include "presence/session/clock.hpp"
#include "timer/timer_presence.hpp"

namespace presence::runtime {

using driver::DriverSnapshot;
using operation::OperationToken;

// The driver as the worker drives it.
class PresenceWorkerDriver {
 public:
  virtual ~PresenceWorkerDriver() = default;
  // True when the start failed.
  virtual bool start_session(const std::string& bucket, const OperationToken& token, std::uint64_t generation) = 0;
  virtual void end_session() = 0;
  virtual void forget_identity() = 0;
  virtual void retry_connection() = 0;
  virtual void change_state(PresenceState state) = 0;
  virtual void send_emote(EmoteKind kind) = 0;
  virtual void sleep_resumed() = 0;
  // Advances the driver by one step.
  virtual void poll() = 0;
  virtual DriverSnapshot snapshot() = 0;
  // True while a network action waits for the next poll.
  virtual bool has_pending_action() const = 0;
  // True while the next poll would take an event of the socket.
  virtual bool has_socket_event() const = 0;
};

using PublishedSnapshot = base::PoisonMutex<DriverSnapshot>;

// How long a cycle waits for a command.
struct WorkerTiming {
  std::chrono::milliseconds connecting{150};  // while connecting or reconnecting
  std::chrono::milliseconds otherwise{250};
};

// The worker thread's state; run() is the thread's body.
class Worker {
 public:
  static constexpr int kMaxPollsPerCycle = 8;
  // Socket events taken in one cycle besides: as many as the socket queues.
  static constexpr std::size_t kMaxSocketEventsPerCycle = adapters::kSocketQueueFrames;

  Worker(std::unique_ptr<PresenceWorkerDriver> driver, commands::CommandReceiver receiver,
         std::shared_ptr<PublishedSnapshot> published, std::shared_ptr<const timer::Clock> clock, WorkerTiming timing);

  // One cycle: wait for a command, apply every queued one, poll the driver
  // (publishing before an action starts and after every step but a socket
  // event), publish. False, without publishing, once every sender is gone.
  bool cycle();
  void run() {
    while (cycle()) {
    }
  }
  // run(), ending on a failure of the driver: logs presence_worker_panicked
  // and publishes what presence shows without a worker (offline, nobody,
  // the service unavailable for good), so the page keeps no live roster.
  void run_until_failure();
  std::chrono::milliseconds next_wait() const { return wait_; }

 private:
  void apply(commands::WorkerCommand command, std::vector<commands::ReplySender>& deferred);
  // Stores the snapshot with a revision raised on a change and a fresh stamp.
  void publish(DriverSnapshot fresh);
  void publish_without_worker();
  bool is_current(const OperationToken& token) const { return current_ && current_->same_as(token); }

  std::unique_ptr<PresenceWorkerDriver> driver_;
  commands::CommandReceiver receiver_;
  std::shared_ptr<PublishedSnapshot> published_;
  std::shared_ptr<const timer::Clock> clock_;
  WorkerTiming timing_;
  std::optional<OperationToken> current_;
  std::chrono::milliseconds wait_;
};

class ManagedPresence;

// One identity delete in progress; holds the identity-delete lock.
class RuntimeIdentityDeleteGuard final : public IdentityDeleteGuard {
 public:
  RuntimeIdentityDeleteGuard(ManagedPresence& owner, std::unique_lock<std::mutex> lock,
                             std::optional<commands::ReplyReceiver> reply);
  bool await_confirmation(std::chrono::milliseconds limit) override;
  base::Result<void, std::string> commit() override;

 private:
  ManagedPresence& owner_;
  std::unique_lock<std::mutex> lock_;
  std::optional<commands::ReplyReceiver> reply_;
  std::optional<std::string> unconfirmed_ = std::string("presence_identity_reset_unavailable");
};

enum class WorkerStart {
  Thread,  // the worker runs on "pelorine-presence"
  Manual,  // tests take the worker and run its cycles themselves
  None,    // no worker, as when the thread cannot be started
};

// What presence is built from. The application reads the origin from the
// environment and uses the desktop's keychain, the real clocks and the
// system's trust; tests put their own in.
struct PresenceParts {
  // None: presence is off (the worker still runs and publishes "offline").
  std::optional<std::string> origin;
  std::shared_ptr<credential::KeychainStore> keychain;
  // The driver's clock: retry times and deadlines, the service's expiry times.
  std::shared_ptr<const session::Clock> clock;
  // Stamps publications and judges their freshness (counts through sleep).
  std::shared_ptr<const timer::Clock> continuous;
  // Trust roots and bounds of the transport built when none is given.
  adapters::TransportOptions transport_options;
  std::unique_ptr<adapters::DriverTransport> transport;
  measurement::attempt::Attempts attempts;
  WorkerStart start = WorkerStart::Thread;
  WorkerTiming timing;
};

class ManagedPresence final : public TimerPresence {
 public:
  using WorkerStart = runtime::WorkerStart;

  // Reads the origin, builds the transport, the keychain store and the
  // driver, and starts the worker.
  static std::shared_ptr<ManagedPresence> with_attempts(measurement::attempt::Attempts attempts);
  // The same from given parts.
  static std::shared_ptr<ManagedPresence> with_parts(PresenceParts parts);

  // `clock` stamps publications and judges their freshness (continuous clock).
  ManagedPresence(std::unique_ptr<PresenceWorkerDriver> driver, std::shared_ptr<const timer::Clock> clock,
                  WorkerStart start, WorkerTiming timing = {},
                  std::shared_ptr<std::atomic<std::uint64_t>> connections = nullptr);
  ~ManagedPresence() override;

  // The worker of WorkerStart::Manual (once).
  std::unique_ptr<Worker> take_worker() { return std::move(manual_worker_); }

  std::shared_ptr<std::atomic<std::uint64_t>> connection_counter() const { return connections_; }

  void start_visit_session(const std::string& bucket, std::uint64_t generation);
  void end_session();
  void sleep_resumed();
  // A copy of the published snapshot.
  std::optional<DriverSnapshot> poll() const;
  // The published snapshot only when it is fresh (at most 0.5 s old) and of
  // the current visit; never waits for a lock.
  std::optional<DriverSnapshot> measurement_snapshot() const;

  // TimerPresence
  bool change_state(PresenceState state) override;
  bool send_emote(EmoteKind kind) override;
  bool retry_connection() override;
  base::Result<std::unique_ptr<IdentityDeleteGuard>, std::string> reserve_identity_delete() override;

  bool identity_delete_pending() const { return identity_delete_pending_.load(); }

 private:
  friend class RuntimeIdentityDeleteGuard;
  friend struct ManagedPresenceProbe;  // tests hold or change the worker status
  struct WorkerStatus {
    OperationToken token;
    std::uint64_t generation = 0;
    commands::CommandSender sender;
  };

  std::shared_ptr<std::atomic<std::uint64_t>> connections_;
  std::shared_ptr<PublishedSnapshot> published_;
  std::shared_ptr<const timer::Clock> clock_;
  std::mutex identity_delete_;
  mutable base::PoisonMutex<WorkerStatus> status_;
  std::atomic<bool> identity_delete_pending_{false};
  std::unique_ptr<Worker> manual_worker_;
};

}  // namespace presence::runtime
