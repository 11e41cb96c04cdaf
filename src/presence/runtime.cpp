/*
 * Carries commands from application threads to the worker that drives presence, and snapshots
 * back. ManagedPresence checks a request under the status lock and queues it, mostly with an
 * operation token; Worker::cycle drains the queue into the driver, polls it and overwrites the
 * shared snapshot that poll and measurement_snapshot copy. Cancelling a token also reaches
 * commands already queued, because apply tests it again when it takes them. An identity delete
 * raises a flag that refuses new starts, state changes, emotes and retries; commit lowers it only
 * after the worker has confirmed the delete.
 */
#include "presence/runtime.hpp"

#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/presence/keychain/secret_service_keychain_store.hpp"
#include "base/thread.hpp"
#include "logging/log.hpp"
#include "presence/driver/driver.hpp"
#include "presence/driver/origin.hpp"
#include "presence/session/clock.hpp"

namespace presence::runtime {
namespace {

using commands::WorkerCommand;
using driver::ConnectionStatus;

// Half a second, twice the longer default wait of a cycle (250 ms), so an idle worker normally
// publishes again before its last snapshot goes stale.
constexpr timer::Duration kFreshFor{0, 500'000'000};

}  // namespace

// ---- the worker

Worker::Worker(std::unique_ptr<PresenceWorkerDriver> driver, commands::CommandReceiver receiver,
               std::shared_ptr<PublishedSnapshot> published, std::shared_ptr<const timer::Clock> clock,
               WorkerTiming timing)
    : driver_(std::move(driver)),
      receiver_(std::move(receiver)),
      published_(std::move(published)),
      clock_(std::move(clock)),
      timing_(timing),
      wait_(timing.connecting) {}

// Runs one command on the driver. Most are dropped if their token was cancelled while they were
// queued. EndSession is compared with the current token instead, since
// ManagedPresence::end_session cancels the token before queuing it.
void Worker::apply(WorkerCommand command, std::vector<commands::ReplySender>& deferred) {
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, WorkerCommand::StartSession>) {
          if (c.token.is_cancelled()) return;
          // Set before the driver is asked, so a start that fails still leaves its token current
          // and a later retry or end for it is obeyed.
          current_ = c.token;
          if (driver_->start_session(c.bucket, c.token, c.generation)) {
            logging::write(logging::LogEvent::presence_start_session_failed());
          }
        } else if constexpr (std::is_same_v<C, WorkerCommand::RetryConnection>) {
          // Being uncancelled is not enough: a retry must also belong to the session started last,
          // and after an end, with no current token, it is dropped.
          if (!c.token.is_cancelled() && is_current(c.token)) driver_->retry_connection();
        } else if constexpr (std::is_same_v<C, WorkerCommand::EndSession>) {
          // A newer session's token is current: this end belongs to an older one.
          if (current_ && !is_current(c.token)) return;
          // Also reached with no current token, so an end whose start was dropped as cancelled is
          // still passed on when nothing else is current.
          driver_->end_session();
          current_.reset();
        } else if constexpr (std::is_same_v<C, WorkerCommand::ChangeState>) {
          // Only cancellation counts here, not whether the token is current: a state change may
          // carry a token that no session was started under.
          if (!c.token.is_cancelled()) driver_->change_state(c.state);
        } else if constexpr (std::is_same_v<C, WorkerCommand::SendEmote>) {
          if (!c.token.is_cancelled()) driver_->send_emote(c.kind);
        } else if constexpr (std::is_same_v<C, WorkerCommand::SleepResumed>) {
          if (!c.token.is_cancelled()) driver_->sleep_resumed();
        } else {
          // This command carries no token, so nothing that happens after it is queued can call it
          // off.
          driver_->forget_identity();
          current_.reset();
          // Answered only after this cycle's publication.
          deferred.push_back(std::move(c.reply));
        }
      },
      command.value);
}

// Only the first command is waited for. When none comes within wait_, the cycle goes on
// regardless, which keeps the driver polled and the publication's stamp fresh.
bool Worker::cycle() {
  std::vector<commands::ReplySender> deferred;
  auto first = receiver_.recv_for(wait_);
  if (first.disconnected) return false;
  if (first.value) apply(std::move(*first.value), deferred);
  for (;;) {
    // Does not look for disconnection; if the last sender goes during this loop, the next cycle's
    // waiting receive finds out.
    auto next = receiver_.try_recv();
    if (!next.value) break;
    apply(std::move(*next.value), deferred);
  }

  // A poll takes one socket event or one action. Queued socket events are
  // taken too, up to the socket queue's size: at one a cycle a stream of
  // emotes would hold back the roster changes behind it without bound.
  // Any step but a socket event may wait on the network for as long as its
  // bound: what it changed is published after it, and what the driver shows
  // before an action starts is published before it, so the page sees
  // "connecting" while a request hangs rather than the state before it.
  bool unpublished = true;
  // An action step publishes beforehand only if something is unpublished, so consecutive actions
  // don't publish the same snapshot twice. Three pending actions and no events give one
  // publication before the first poll and one after each: four in all.
  auto step = [&](bool socket_event) {
    if (unpublished && !socket_event && driver_->has_pending_action()) publish(driver_->snapshot());
    driver_->poll();
    unpublished = socket_event;
    if (!socket_event) publish(driver_->snapshot());
  };
  // The first poll happens even with nothing queued. It uses one of the kMaxPollsPerCycle polls
  // even when it takes a socket event, which leaves seven for actions.
  std::size_t events = driver_->has_socket_event() ? 1 : 0;
  step(events == 1);
  for (int polls = 1;;) {
    if (events < kMaxSocketEventsPerCycle && driver_->has_socket_event()) {
      ++events;
      step(true);
    } else if (polls < kMaxPollsPerCycle && driver_->has_pending_action()) {
      // Past the event limit, a poll counted here may take a queued event instead of the action;
      // it is published like an action step all the same.
      ++polls;
      step(false);
    } else {
      break;
    }
  }

  DriverSnapshot fresh = driver_->snapshot();
  // Decided from the state after the last step, so a connection that has just begun or dropped
  // already shortens the next wait.
  wait_ = (fresh.connection == ConnectionStatus::Connecting || fresh.connection == ConnectionStatus::Reconnecting)
              ? timing_.connecting
              : timing_.otherwise;
  if (unpublished) publish(std::move(fresh));
  // The caller may have given up and dropped its receiver, so a failed send is ignored.
  for (auto& reply : deferred) (void)reply.send(commands::Unit{});
  return true;
}

// Every publication gets a new stamp, but the revision rises only when differs_for_publication
// finds a change. The first one is always counted: revision 0 becomes 1 even if the driver shows
// the same as at construction.
void Worker::publish(DriverSnapshot fresh) {
  auto published = published_->lock();
  if (published.poisoned()) return;
  std::uint64_t revision = published->measurement_revision;
  if (revision == 0 || driver::differs_for_publication(*published, fresh)) {
    // Stays at the maximum rather than wrapping to 0, which measurement_snapshot reads as not yet
    // published.
    if (revision != std::numeric_limits<std::uint64_t>::max()) ++revision;
  }
  // Replaces whatever the driver's snapshot holds in these two fields; they belong to the
  // publication.
  fresh.measurement_revision = revision;
  fresh.published_at = clock_->monotonic_now();
  *published = std::move(fresh);
}

void Worker::run_until_failure() {
  // Whatever a cycle throws stops here, so run_until_failure returns normally and the thread's
  // lambda goes on to drop the worker and its receiver.
  try {
    run();
  } catch (...) {
    logging::write(logging::LogEvent::presence_worker_panicked());
    publish_without_worker();
  }
}

void Worker::publish_without_worker() {
  auto published = published_->lock();
  if (published.poisoned()) return;
  // Starts from an empty snapshot, not from the published one, so no member, count or emote of the
  // failed worker is carried over.
  DriverSnapshot gone;
  gone.connection = ConnectionStatus::Offline;
  gone.connection_failure = driver::ConnectionFailure::ServiceUnavailable;
  gone.connection_retryable = false;
  gone.attempt_failed_changes = 0;
  // No stamp: measurement never takes it for a live publication.
  gone.measurement_revision = published->measurement_revision;
  // Raised without comparing, so a reader that follows revisions notices the withdrawal: a roster
  // published at 1 is replaced at 2.
  if (gone.measurement_revision != std::numeric_limits<std::uint64_t>::max()) ++gone.measurement_revision;
  *published = std::move(gone);
}

// ---- the identity delete

RuntimeIdentityDeleteGuard::RuntimeIdentityDeleteGuard(ManagedPresence& owner, std::unique_lock<std::mutex> lock,
                                                       std::optional<commands::ReplyReceiver> reply)
    : owner_(owner), lock_(std::move(lock)), reply_(std::move(reply)) {}

// False when the delete could not be queued as well as when no reply came in time. After a timeout
// the caller may wait again, since only commit drops the receiver. Clearing unconfirmed_ is what
// lets commit succeed, and a later failed wait does not set it back.
bool RuntimeIdentityDeleteGuard::await_confirmation(std::chrono::milliseconds limit) {
  if (!reply_) return false;
  auto got = reply_->recv_for(limit);
  if (!got.value) return false;
  unconfirmed_.reset();
  return true;
}

// Without a confirmation this returns the stored error and frees the lock, but leaves
// identity_delete_pending_ set: presence stays refused until a later delete on the same object is
// confirmed and committed. A guard destroyed without commit leaves the flag set too.
base::Result<void, std::string> RuntimeIdentityDeleteGuard::commit() {
  reply_.reset();
  if (unconfirmed_) {
    if (lock_.owns_lock()) lock_.unlock();
    return base::err(*unconfirmed_);
  }
  {
    auto status = owner_.status_.lock();
    if (status.poisoned()) {
      if (lock_.owns_lock()) lock_.unlock();
      return base::err(std::string("presence_operation_unavailable"));
    }
    // Lowered under the status lock, where commands test it, and not at all when that lock is
    // poisoned.
    owner_.identity_delete_pending_.store(false);
  }
  // Released after the flag is lowered: a delete reserved any earlier would have its newly raised
  // flag cleared by this one.
  if (lock_.owns_lock()) lock_.unlock();
  return {};
}

// ---- the managed state

std::shared_ptr<ManagedPresence> ManagedPresence::with_attempts(measurement::attempt::Attempts attempts) {
  // The transport, start and timing keep their defaults, so with_parts builds the runtime
  // transport and the worker gets its own thread.
  PresenceParts parts;
  parts.origin = driver::configured_origin();
  parts.keychain = std::make_shared<keychain::SecretServiceKeychainStore>();
  parts.clock = std::make_shared<RuntimeClock>();
  parts.continuous = std::make_shared<timer::MacClock>();
  parts.attempts = std::move(attempts);
  return with_parts(std::move(parts));
}

// An origin that fails the check is dropped, not reported, so presence then runs as if none were
// configured.
std::shared_ptr<ManagedPresence> ManagedPresence::with_parts(PresenceParts parts) {
  // Tokens and proofs go only to an https origin or to this machine.
  if (parts.origin && !driver::origin_usable(*parts.origin)) parts.origin.reset();
  auto transport = parts.transport ? std::move(parts.transport)
                                   : std::make_unique<adapters::RuntimeTransport>(parts.transport_options);
  // Made here so that the driver and the ManagedPresence, which hands it out through
  // connection_counter, hold the same counter.
  auto connections = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto driver = std::make_unique<driver::PresenceDriver>(std::move(parts.origin), std::move(parts.clock),
                                                         std::move(transport), std::move(parts.keychain));
  if (parts.attempts) driver->install_attempts(std::move(parts.attempts));
  driver->share_connection_counter(connections);
  return std::make_shared<ManagedPresence>(std::move(driver), std::move(parts.continuous), parts.start, parts.timing,
                                           std::move(connections));
}

// The driver's snapshot is taken before the driver moves into the worker, so poll has an answer
// before the first cycle.
ManagedPresence::ManagedPresence(std::unique_ptr<PresenceWorkerDriver> driver,
                                 std::shared_ptr<const timer::Clock> clock, WorkerStart start, WorkerTiming timing,
                                 std::shared_ptr<std::atomic<std::uint64_t>> connections)
    : connections_(connections ? std::move(connections) : std::make_shared<std::atomic<std::uint64_t>>(0)),
      published_(std::make_shared<PublishedSnapshot>(driver->snapshot())),
      clock_(std::move(clock)) {
  auto [sender, receiver] = commands::Channel<WorkerCommand>::make();
  status_.lock()->sender = std::move(sender);
  auto worker = std::make_unique<Worker>(std::move(driver), std::move(receiver), published_, clock_, timing);
  switch (start) {
    case WorkerStart::Manual:
      manual_worker_ = std::move(worker);
      break;
    case WorkerStart::None:
      break;  // the receiver goes with the worker: every send fails
    case WorkerStart::Thread: {
      // When the thread cannot be started the error is swallowed and the worker goes with this
      // pointer, which leaves the same state as WorkerStart::None.
      std::shared_ptr<Worker> shared = std::move(worker);
      try {
        auto thread = base::spawn_named("pelorine-presence", [shared]() mutable {
          shared->run_until_failure();
          // Ends the receiver with the thread, so later sends fail.
          shared.reset();
        });
        // Nothing joins this thread. It ends once the status, and the sender in it, is destroyed,
        // and may outlive this object because the worker shares ownership of the snapshot and the
        // clock.
        thread.detach();
      } catch (const std::system_error&) {
      }
      break;
    }
  }
}

ManagedPresence::~ManagedPresence() = default;

// Ignores a generation lower than the last one. A higher one gets a new token; an equal one keeps
// the token, so the same visit can be started again, say with another bucket.
void ManagedPresence::start_visit_session(const std::string& bucket, std::uint64_t generation) {
  auto status = status_.lock();
  if (status.poisoned() || identity_delete_pending_.load() || generation < status->generation) return;
  if (generation > status->generation) {
    // Cancelled before it is replaced, so commands still queued for the older visit are dropped
    // when the worker takes them.
    status->token.cancel();
    status->token = OperationToken{};
    status->generation = generation;
  }
  (void)status->sender.send({WorkerCommand::StartSession{bucket, status->token, generation}});
}

// Not refused while an identity delete is pending. The generation is kept, so the same visit may
// start again under the new token.
void ManagedPresence::end_session() {
  auto status = status_.lock();
  if (status.poisoned()) return;
  OperationToken old = status->token;
  old.cancel();
  status->token = OperationToken{};
  (void)status->sender.send({WorkerCommand::EndSession{old}});
}

// True means queued, not carried out: the worker still drops the command if its token is cancelled
// first. The lock is held across the send, so the token cannot be replaced between reading and
// queuing it.
bool ManagedPresence::change_state(PresenceState state) {
  auto status = status_.lock();
  if (status.poisoned() || identity_delete_pending_.load()) return false;
  return status->sender.send({WorkerCommand::ChangeState{status->token, state}});
}

bool ManagedPresence::send_emote(EmoteKind kind) {
  auto status = status_.lock();
  if (status.poisoned() || identity_delete_pending_.load()) return false;
  return status->sender.send({WorkerCommand::SendEmote{status->token, kind}});
}

// Tests the token here as well as in the worker, so the caller learns of a refusal that would
// otherwise be silent.
bool ManagedPresence::retry_connection() {
  auto status = status_.lock();
  if (status.poisoned() || identity_delete_pending_.load() || status->token.is_cancelled()) return false;
  return status->sender.send({WorkerCommand::RetryConnection{status->token}});
}

void ManagedPresence::sleep_resumed() {
  auto status = status_.lock();
  if (status.poisoned()) return;
  (void)status->sender.send({WorkerCommand::SleepResumed{status->token}});
}

// Waits for the lock and does not judge age: once the worker is gone it keeps returning the last
// snapshot.
std::optional<DriverSnapshot> ManagedPresence::poll() const {
  auto published = published_->lock();
  if (published.poisoned()) return std::nullopt;
  return *published;
}

// A busy lock counts as no answer, just like a stale snapshot. The status lock is held throughout,
// so the generation and the token compared belong together.
std::optional<DriverSnapshot> ManagedPresence::measurement_snapshot() const {
  auto status = status_.try_lock();
  if (!status || status->poisoned()) return std::nullopt;
  auto published = published_->try_lock();
  if (!published || published->poisoned()) return std::nullopt;
  if (identity_delete_pending_.load()) return std::nullopt;
  const DriverSnapshot& s = **published;
  // Refuses a snapshot without a stamp, such as the one a failed worker leaves, and one of another
  // visit: after a start for generation 4, a snapshot of 3 is refused until the worker has
  // published again.
  if (s.measurement_revision < 1 || !s.attempt_failed_changes || s.visit_generation != (*status)->generation ||
      !s.published_at) {
    return std::nullopt;
  }
  auto age = clock_->monotonic_now().checked_sub(*s.published_at);
  if (!age || *age > kFreshFor) return std::nullopt;
  if ((*status)->token.is_cancelled()) return std::nullopt;
  return s;
}

base::Result<std::unique_ptr<IdentityDeleteGuard>, std::string> ManagedPresence::reserve_identity_delete() {
  // Only tried, so a second delete gets the busy error at once instead of waiting for the first.
  std::unique_lock lock(identity_delete_, std::try_to_lock);
  if (!lock.owns_lock()) return base::err(std::string("presence_identity_delete_busy"));
  // Raised before waiting for the status lock: a command that takes that lock later sees the flag,
  // and one that came earlier loses its token to the cancel below.
  identity_delete_pending_.store(true);
  std::optional<commands::ReplyReceiver> reply;
  {
    auto status = status_.lock();
    if (status.poisoned()) {
      status->token.cancel();
    } else {
      status->token.cancel();
      status->token = OperationToken{};
      auto [reply_sender, reply_receiver] = commands::Channel<commands::Unit>::make();
      // A failed send is not reported here. The guard then has no receiver, so await_confirmation
      // returns false and commit returns its error.
      if (status->sender.send({WorkerCommand::DeleteIdentity{std::move(reply_sender)}})) {
        reply = std::move(reply_receiver);
      }
    }
  }
  return std::unique_ptr<IdentityDeleteGuard>(
      std::make_unique<RuntimeIdentityDeleteGuard>(*this, std::move(lock), std::move(reply)));
}

}  // namespace presence::runtime
