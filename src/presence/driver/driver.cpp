/*
 * Runs one presence connection in small steps, each started by poll(). The usual path is
 * activation, a token challenge, the token, a join, then an open socket that goes live; each
 * finished step puts the next request in the single pending_ slot or hands commands to execute().
 * The credential, token and session machines decide what happens next, transport_ does the I/O,
 * and this class carries results between them and records failures for snapshot(). start_session()
 * must come first, since polling stays closed until a session is wanted, and view_ is synchronised
 * after the session changes.
 */
#include "presence/driver/driver.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <type_traits>

#include "base/utf8.hpp"
#include "logging/log.hpp"
#include "presence/driver/origin.hpp"

namespace presence::driver {
namespace {

using adapters::DriverSocketEvent;
using adapters::JoinFailure;
using adapters::SocketOpenError;
using measurement::attempt::AttemptResult;
using session::SessionCommand;
using session::SessionCommands;
using session::SessionPhase;
using token::TokenFailure;
using token::TokenState;

// Turns an origin of nothing but white space into no origin, which keeps polling closed. all_of is
// true for an empty sequence, so text that decodes to no code points counts as blank. Text that
// does not decode is kept unchanged.
std::optional<std::string> kept_origin(std::optional<std::string> origin) {
  if (!origin) return std::nullopt;
  auto cps = base::utf8::decode(*origin);
  if (cps && std::all_of(cps->begin(), cps->end(), is_unicode_white_space)) return std::nullopt;
  return origin;
}

// The switch has no default, so a compiler can warn when a new kind is added. NetworkUnavailable
// shares the final return with any value outside the enumeration.
logging::PresenceTokenFailureReason token_reason(TokenFailure kind) {
  using R = logging::PresenceTokenFailureReason;
  switch (kind) {
    case TokenFailure::ChallengeExpired:
      return R::ChallengeExpired;
    case TokenFailure::ChallengeInvalid:
      return R::ChallengeInvalid;
    case TokenFailure::ChallengeUsed:
      return R::ChallengeUsed;
    case TokenFailure::CredentialExpired:
      return R::CredentialExpired;
    case TokenFailure::CredentialInvalid:
      return R::CredentialInvalid;
    case TokenFailure::RateLimited:
      return R::RateLimited;
    case TokenFailure::RevocationPropagationFailed:
      return R::RevocationPropagationFailed;
    case TokenFailure::SignatureInvalid:
      return R::SignatureInvalid;
    case TokenFailure::NetworkUnavailable:
      break;
  }
  return R::NetworkUnavailable;
}

}  // namespace

// clock is copied into clock_ and then moved into session_. Members are initialised in declaration
// order, not in the order written here, so clock_ must stay declared before session_ or it would
// receive a null pointer. Without an instant_now option, operation deadlines use the steady clock,
// which wall clock changes do not move.
PresenceDriver::PresenceDriver(std::optional<std::string> origin, std::shared_ptr<const session::Clock> clock,
                               std::unique_ptr<adapters::DriverTransport> transport,
                               std::shared_ptr<credential::KeychainStore> keychain, DriverOptions options)
    : origin_(kept_origin(std::move(origin))),
      clock_(clock),
      transport_(std::move(transport)),
      instant_now_(options.instant_now ? std::move(options.instant_now)
                                       : std::function<Instant()>([] { return std::chrono::steady_clock::now(); })),
      credential_(std::move(keychain),
                  options.key_generator
                      ? std::move(options.key_generator)
                      : std::shared_ptr<credential::KeyGenerator>(std::make_shared<credential::Ed25519KeyGenerator>())),
      session_(std::move(clock)),
      connections_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

PresenceDriver::~PresenceDriver() = default;

// ---- small helpers

bool PresenceDriver::credential_gave_up() const {
  // Both states refuse an unforced retry, so waiting alone does not end them; start_session()
  // takes them as a reason to restart.
  const auto& s = credential_.state();
  return std::holds_alternative<credential::state::CapacityReached>(s) ||
         std::holds_alternative<credential::state::Unavailable>(s);
}

// Counts a change only when the flag really flips, so repeated clears leave the number alone.
// Note, note, clear adds 2 in all. At the maximum the counter becomes empty and stays so, because
// a wrapped value would look like an older one.
void PresenceDriver::clear_attempt_failed() {
  if (!attempt_failed_) return;
  attempt_failed_ = false;
  if (attempt_failed_changes_) {
    attempt_failed_changes_ = *attempt_failed_changes_ == std::numeric_limits<std::uint64_t>::max()
                                  ? std::nullopt
                                  : std::optional<std::uint64_t>(*attempt_failed_changes_ + 1);
  }
}

// Mirror of clear_attempt_failed(), counting in the same attempt_failed_changes_.
void PresenceDriver::note_attempt_failed() {
  if (attempt_failed_) return;
  attempt_failed_ = true;
  if (attempt_failed_changes_) {
    attempt_failed_changes_ = *attempt_failed_changes_ == std::numeric_limits<std::uint64_t>::max()
                                  ? std::nullopt
                                  : std::optional<std::uint64_t>(*attempt_failed_changes_ + 1);
  }
}

// Stops at the maximum, since wrapping to 0 would make a long run of failures look like none. Once
// failed_out_ is set, polling_open() is false and poll() does nothing until a restart.
void PresenceDriver::count_failure() {
  if (consecutive_failures_ != std::numeric_limits<std::uint32_t>::max()) ++consecutive_failures_;
  if (consecutive_failures_ >= kFailOutAfter) failed_out_ = true;
}

// ---- the worker's operations

bool PresenceDriver::start_session(const std::string& bucket, const runtime::OperationToken& token,
                                   std::uint64_t generation) {
  // A different generation is a new visit, so the old one is ended first, while the session can
  // still send its leave message. Calling again with the same generation keeps the running
  // session.
  if (visit_generation_ && *visit_generation_ != generation) end_session();
  visit_generation_ = generation;
  token_ = token;
  transport_->start_session(token);
  // end_session() leaves stopped_ set, so a new visit does not lift a permanent stop;
  // forget_identity() does.
  if (stopped_) return false;
  // A session that is already running without trouble is left alone, as restart() would discard
  // its progress.
  if (wanted_ && !failure_ && !transfer_ended_ && !credential_gave_up()) return false;
  return restart(bucket);
}

// Resets the failure records and queues the first step the credential state calls for; poll()
// performs it. Returns true only when the key could not be loaded or stored, and false otherwise,
// even if nothing was queued.
bool PresenceDriver::restart(const std::string& bucket) {
  been_live_ = false;
  failure_.reset();
  failed_out_ = false;
  consecutive_failures_ = 0;
  clear_attempt_failed();
  transfer_ended_ = false;
  wanted_ = true;
  bucket_ = bucket;
  if (!origin_) return false;

  const auto& state = credential_.state();
  if (std::holds_alternative<credential::state::Unloaded>(state)) {
    auto prepared = credential_.prepare();
    if (!prepared.ok()) {
      failure_ = ConnectionFailure::CredentialUnavailable;
      return true;
    }
    // A command means the key still needs activation; an empty result means an id is already
    // stored, so the token flow can start.
    if (prepared.value()) {
      pending_ = PendingAction{PendingAction::Activate{*prepared.value()}};
    } else {
      begin_token_flow();
    }
    return false;
  }
  if (std::holds_alternative<credential::state::Active>(state)) {
    begin_token_flow();
    return false;
  }
  const auto* waiting = std::get_if<credential::state::WaitingRetry>(&state);
  // A wait still running is respected even on a user's restart. Nothing is queued here; the
  // unforced retry at the end of poll() sends the activation when its time comes.
  if (waiting && now() < waiting->until) return false;
  // Forced, because CapacityReached and Unavailable refuse an unforced retry. It also starts the
  // backoff series again.
  if (auto command = credential_.retry(true, now())) pending_ = PendingAction{PendingAction::Activate{*command}};
  return false;
}

// Queues the first token request, or does nothing while the id or the key is missing.
void PresenceDriver::begin_token_flow() {
  clear_attempt_failed();
  auto id = credential_.credential_id();
  const auto& key = credential_.signing_key();
  if (!id || !key) return;
  // An existing machine is reused when the session rejoins, so its retry state carries over. It
  // was built with one id, so it must be reset whenever the id changes, as token_failed() does.
  if (!token_machine_) {
    token_machine_.emplace(*id, *key, token::BackoffPolicy{0.2, Duration::from_secs(1), Duration::from_secs(60)});
  }
  if (auto command = token_machine_->begin(now())) pending_ = PendingAction{PendingAction::Token{*command}};
}

// Ends the visit but keeps the loaded credential, so the next visit can skip activation.
void PresenceDriver::end_session() {
  failure_.reset();
  failed_out_ = false;
  consecutive_failures_ = 0;
  clear_attempt_failed();
  // Worked out before the lines below clear pending_, the transfer and the session, after which
  // there would be no sign that a socket or request needs closing.
  const bool close = pending_.has_value() || transfer_.has_value() || session_.socket_epoch().has_value();
  pending_.reset();
  transport_->begin_shutdown();
  leave_transfer();
  recent_transfers_.clear();
  transfer_ended_ = false;
  // The leave message needs a live session and an open socket, so it goes out before
  // close_socket() and terminal_stop().
  if (session_.phase() == SessionPhase::Live) {
    if (auto leave = session_.leave_message()) execute({std::move(*leave)});
  }
  if (close) transport_->close_socket();
  session_.terminal_stop();
  view_.synchronize(session_, false);
  token_machine_.reset();
  bucket_.clear();
  view_.drop_emote();
  // Back to the default, so a Rest chosen in this visit is not announced in the next.
  desired_state_ = PresenceState::Focus;
  been_live_ = false;
  wanted_ = false;
}

// Ends the session first, then drops the key. Clearing renewal_used_ gives the next identity its
// own silent renewal.
void PresenceDriver::forget_identity() {
  end_session();
  credential_.forget();
  renewal_used_ = false;
  stopped_ = false;
}

// Acts only on a recorded failure with nothing queued, so repeated calls cannot replace a request
// that is waiting to run.
void PresenceDriver::retry_connection() {
  if (stopped_ || !wanted_ || !failure_ || pending_) return;
  // restart() assigns bucket_ from its reference parameter, so it is given a copy and not the
  // member itself.
  const std::string bucket = bucket_;
  (void)restart(bucket);
}

void PresenceDriver::change_state(PresenceState state) {
  // Remembered even when not live; handle_socket_event() sends a remembered Rest once the session
  // goes live.
  desired_state_ = state;
  if (session_.phase() != SessionPhase::Live) return;
  if (auto message = session_.state_message(state)) execute({std::move(*message)});
}

// An emote sent while not live is dropped, not queued.
void PresenceDriver::send_emote(EmoteKind kind) {
  if (session_.phase() != SessionPhase::Live) return;
  if (auto message = session_.emote_message(kind)) execute({std::move(*message)});
}

void PresenceDriver::sleep_resumed() {
  if (!origin_ || !wanted_ || stopped_ || failed_out_ || transfer_ended_) return;
  clear_attempt_failed();
  // Read before the session handles the resume, because view_ needs to compare the staleness
  // before and after.
  const bool stale = session_.members_stale();
  execute(session_.resume_after_sleep());
  view_.synchronize(session_, stale);
}

// The gate for poll() and has_socket_event(). During a transfer it also demands that the visit is
// the one the transfer belongs to and that its token is still live.
bool PresenceDriver::polling_open() const {
  if (!origin_ || !wanted_ || failed_out_ || stopped_ || transfer_ended_) return false;
  return !transfer_ || (visit_generation_ && *visit_generation_ == transfer_->visit_generation && token_live());
}

bool PresenceDriver::has_socket_event() const {
  return polling_open() && session_.socket_epoch() && transport_->has_socket_event();
}

// Does at most one kind of work per call, in a fixed order: transfer, socket event, pending
// request, session commands, then retries. Socket events come before the pending request, so a
// close is noticed before more work is started.
void PresenceDriver::poll() {
  if (!polling_open()) return;
  if (transfer_ && transfer_step()) return;
  if (session_.socket_epoch()) {
    if (auto event = transport_->next_socket_event()) {
      handle_socket_event(std::move(*event));
      return;
    }
  }
  if (pending_) {
    PendingAction action = std::move(*pending_);
    // Emptied before the action runs, because the action may queue its successor in the same slot;
    // clearing afterwards would lose it.
    pending_.reset();
    run_pending(std::move(action));
    // Lifts the limit that run_pending() sets during a transfer, so it does not carry over to
    // later operations.
    transport_->set_operation_deadline(std::nullopt);
    return;
  }
  const bool stale = session_.members_stale();
  SessionCommands commands = session_.poll();
  // execute() would answer Rejoin with an ordinary token flow, which must not compete with the
  // transfer's own recovery. Other commands still run.
  if (transfer_) {
    std::erase_if(commands,
                  [](const SessionCommand& c) { return std::holds_alternative<SessionCommand::Rejoin>(c.value); });
  }
  if (!commands.empty()) {
    execute(std::move(commands));
    view_.synchronize(session_, stale);
    return;
  }
  if (transfer_) return;
  if (token_machine_ &&
      (token_machine_->state() == TokenState::RetryTransient || token_machine_->state() == TokenState::RetryRejected)) {
    if (auto request = token_machine_->retry(now())) pending_ = PendingAction{PendingAction::Token{*request}};
  }
  // token_machine_ is created once an id is held, and an active credential yields no command here,
  // so this does not overwrite a token retry queued just above.
  if (auto command = credential_.retry(false, now())) pending_ = PendingAction{PendingAction::Activate{*command}};
}

DriverSnapshot PresenceDriver::snapshot() {
  SnapshotInputs in;
  in.flags.failed_out = failed_out_;
  in.flags.credential_gave_up = credential_gave_up();
  in.flags.transfer_ended = transfer_ended_;
  in.flags.in_recovery = in_recovery();
  in.flags.has_origin = origin_.has_value();
  in.flags.stopped = stopped_;
  in.flags.wanted = wanted_;
  in.flags.phase = session_.phase();
  in.flags.been_live = been_live_;
  // True only while the credential is unloaded. After a visit that loaded the key it stays false,
  // as end_session() keeps the credential.
  in.flags.nothing_in_progress =
      !pending_ && !token_machine_ && std::holds_alternative<credential::state::Unloaded>(credential_.state());
  in.failure = failure_;
  in.visit_generation = visit_generation_;
  in.attempt_failed = attempt_failed_;
  in.attempt_failed_changes = attempt_failed_changes_;
  return build_snapshot(in, session_, view_, now());
}

// ---- the pending action

void PresenceDriver::run_pending(PendingAction action) {
  // Limits a request to 10 seconds while a transfer is under way; poll() removes the limit
  // afterwards.
  if (transfer_) transport_->set_operation_deadline(instant_now_() + std::chrono::seconds(10));
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, PendingAction::Activate>) {
          run_activate(a.command);
        } else if constexpr (std::is_same_v<A, PendingAction::Token>) {
          run_token(a.command);
        } else {
          run_join(std::move(a));
        }
      },
      action.value);
}

void PresenceDriver::run_activate(const credential::CredentialCommand& command) {
  using F = credential::ActivationFailure;
  using R = logging::PresenceActivateFailureReason;
  auto reply = transport_->activate(*origin_, command);
  if (reply.ok()) {
    // The service may accept the key and the record still fail to be stored. That counts as a
    // credential failure and no token is requested.
    if (credential_.activation_succeeded(reply.value()).ok()) {
      begin_token_flow();
    } else {
      failure_ = ConnectionFailure::CredentialUnavailable;
    }
    return;
  }
  const F& f = reply.error();
  // Sets the failure shown to the user by kind. Activation failures do not go through
  // count_failure(), because the credential machine keeps its own count and gives up by itself.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, F::CapacityReached>) {
          logging::write(logging::LogEvent::presence_activate_failed(R::CapacityReached));
          failure_ = ConnectionFailure::CapacityReached;
        } else if constexpr (std::is_same_v<V, F::NetworkUnavailable>) {
          logging::write(logging::LogEvent::presence_activate_failed(R::NetworkUnavailable));
          failure_ = ConnectionFailure::NetworkUnavailable;
        } else if constexpr (std::is_same_v<V, F::RateLimited>) {
          logging::write(logging::LogEvent::presence_activate_failed(R::RateLimited));
          failure_ = ConnectionFailure::RateLimited;
        } else {
          logging::write(logging::LogEvent::presence_activate_failed(R::Rejected));
          failure_ = ConnectionFailure::CredentialUnavailable;
        }
      },
      f.value);
  // Hands the machine the failure and the time, from which it sets the wait that poll() later
  // checks. A rate limit of 30 seconds at time 100 makes the retry due at 130.
  credential_.activation_failed(f, now());
}

// Runs twice in a normal flow: the first reply brings a challenge, whose answer is queued as the
// next token request, and the second brings the token.
void PresenceDriver::run_token(const token::TokenCommand& command) {
  auto reply = transport_->token(*origin_, command);
  if (!reply.ok()) {
    token_failed(reply.error());
    return;
  }
  if (!token_machine_) return;
  if (auto* challenge = std::get_if<adapters::TokenReply::Challenge>(&reply.value().value)) {
    // Read before challenge_succeeded(), which may change the state. It separates a refused
    // challenge from one that was not being waited for, which is ignored.
    const bool asked = token_machine_->state() == TokenState::ChallengeRequested;
    if (auto next = token_machine_->challenge_succeeded(challenge->challenge)) {
      pending_ = PendingAction{PendingAction::Token{std::move(*next)}};
    } else if (asked) {
      // A challenge the machine refuses (empty, too long, a control byte)
      // would leave it waiting for nothing: fail it like a reply without one.
      token_failed(TokenFailure::ChallengeInvalid);
    }
    return;
  }
  auto& issued = std::get<adapters::TokenReply::PresenceToken>(reply.value().value);
  token_machine_->token_succeeded(std::move(issued.token));
  auto token = token_machine_->take_token();
  if (!token) return;
  // During a transfer the token becomes the recovery credential, due at once, and no ordinary join
  // is started.
  if (transfer_ && transfer_->waiting_for_token) {
    transfer_->credential = adapters::RecoveryCredential{adapters::RecoveryCredential::Token{std::move(*token)}};
    transfer_->waiting_for_token = false;
    transfer_->recovery_due = now();
    return;
  }
  // The plan reads the token, so it must be built before the token is moved into the pending join.
  auto plan = session_.begin_join(*token, bucket_);
  pending_ =
      PendingAction{PendingAction::Join{std::move(*token), std::move(plan.authorization), std::move(plan.request)}};
}

// The first expired credential leads to a renewal with no visible failure and nothing counted.
// Other kinds, and a second expiry, are recorded, counted and passed to the token machine, which
// chooses between a later retry and a stop.
void PresenceDriver::token_failed(TokenFailure kind) {
  if (kind == TokenFailure::CredentialExpired && !renewal_used_) {
    // One silent re-activation per identity.
    logging::write(logging::LogEvent::presence_token_failed(token_reason(kind)));
    renewal_used_ = true;
    // The machine still holds the expired id; without this reset begin_token_flow() would reuse it
    // after the new activation.
    token_machine_.reset();
    if (auto command = credential_.renew_expired()) pending_ = PendingAction{PendingAction::Activate{*command}};
    return;
  }
  logging::write(logging::LogEvent::presence_token_failed(token_reason(kind)));
  switch (kind) {
    case TokenFailure::RateLimited:
      failure_ = ConnectionFailure::RateLimited;
      break;
    case TokenFailure::NetworkUnavailable:
      failure_ = ConnectionFailure::NetworkUnavailable;
      break;
    default:
      failure_ = ConnectionFailure::CredentialUnavailable;
      break;
  }
  count_failure();
  if (!token_machine_) return;
  token_machine_->fail(kind, now(), std::nullopt, 0.0);
  // The token machine will not try again, so the driver stops for good and the members shown are
  // cleared.
  if (token_machine_->state() == TokenState::Stopped) {
    stopped_ = true;
    session_.clear_view();
    view_.synchronize(session_, false);
  }
}

void PresenceDriver::run_join(PendingAction::Join join) {
  auto reply = transport_->join(*origin_, join.authorization, join.request);
  if (!reply.ok()) {
    join_failed(reply.error());
    return;
  }
  session::JoinResponse& response = reply.value();
  // Checked before any command from the reply can open a socket. An address that does not fit the
  // origin stops the driver permanently and is not retried.
  if (!assignment_url_allowed(*origin_, response)) {
    logging::write(logging::LogEvent::presence_join_failed(logging::PresenceJoinFailureReason::NetworkUnavailable));
    stopped_ = true;
    session_.terminal_stop();
    transport_->close_socket();
    view_.synchronize(session_, false);
    return;
  }
  if (response.protocol_version != 1 && response.protocol_version != 2) {
    // The session machine would wait without a deadline; treated as the
    // service refusing the protocol.
    join_failed(JoinFailure::UnsupportedProtocol);
    return;
  }
  // Commands run at once, so an OpenSocket among them is carried out within the same poll() call.
  execute(session_.join_succeeded(std::move(join.token), std::move(response)));
}

// Unavailable and RateLimited leave the next try to the session, up to the failure limit.
// Unauthorized and UnsupportedProtocol would fail the same way again, so they stop the driver and
// clear the view.
void PresenceDriver::join_failed(JoinFailure failure) {
  using R = logging::PresenceJoinFailureReason;
  switch (failure) {
    case JoinFailure::Unavailable:
    case JoinFailure::RateLimited:
      logging::write(logging::LogEvent::presence_join_failed(failure == JoinFailure::Unavailable ? R::NetworkUnavailable
                                                                                                 : R::RateLimited));
      failure_ =
          failure == JoinFailure::Unavailable ? ConnectionFailure::NetworkUnavailable : ConnectionFailure::RateLimited;
      count_failure();
      session_.reconnect_later();
      return;
    case JoinFailure::Unauthorized:
    case JoinFailure::UnsupportedProtocol:
      logging::write(logging::LogEvent::presence_join_failed(
          failure == JoinFailure::Unauthorized ? R::Unauthorized : R::UnsupportedProtocol));
      failure_ = ConnectionFailure::ServiceUnavailable;
      count_failure();
      stopped_ = true;
      session_.clear_view();
      view_.synchronize(session_, false);
      return;
  }
}

// ---- the socket

void PresenceDriver::handle_socket_event(DriverSocketEvent event) {
  const std::uint64_t epoch = std::visit([](const auto& e) { return e.epoch; }, event.value);
  // Drops late events from a replaced socket. An empty epoch compares unequal to any number, so
  // events are also ignored when the session has no socket.
  if (session_.socket_epoch() != epoch) return;
  // Phase and staleness are taken before the event is applied; the checks below depend on the
  // difference.
  const SessionPhase before = session_.phase();
  const bool stale = session_.members_stale();
  SessionCommands commands;
  if (auto* text = std::get_if<DriverSocketEvent::Text>(&event.value)) {
    // Transfer frames are tried first and never reach the session machine.
    if (auto frame = transfer::parse_frame(text->text)) {
      handle_transfer_frame(std::move(*frame), epoch);
      return;
    }
    commands = session_.server_text(epoch, text->text);
  } else if (auto* closed = std::get_if<DriverSocketEvent::Closed>(&event.value)) {
    commands = session_.socket_closed(epoch, closed->code, closed->reason);
  } else {
    logging::write(logging::LogEvent::presence_socket_failed());
    // A broken transport is given to the session as a close with 1011, the WebSocket code for an
    // internal error, so both endings take one path.
    commands = session_.socket_closed(epoch, 1011, "transport_drop");
  }
  // True only for the event that makes the session live, so later messages do not repeat the reset
  // and the log entry.
  const bool became_live = before != SessionPhase::Live && session_.phase() == SessionPhase::Live;
  if (became_live) {
    failure_.reset();
    consecutive_failures_ = 0;
    failed_out_ = false;
    clear_attempt_failed();
    been_live_ = true;
    logging::write(logging::LogEvent::presence_session_live());
  }
  execute(std::move(commands));
  if (became_live) {
    // The phase is checked again because the commands just executed may have ended the live state.
    if (desired_state_ == PresenceState::Rest && session_.phase() == SessionPhase::Live) {
      if (auto message = session_.state_message(PresenceState::Rest)) execute({std::move(*message)});
    }
    // Two empty optionals compare equal, so the last condition is needed to keep a transfer
    // without a destination socket from being finished.
    if (transfer_ && session_.phase() == SessionPhase::Live &&
        session_.socket_epoch() == transfer_->destination_epoch && transfer_->destination_epoch) {
      finish_transfer();
    }
  }
  // A stop decided by the session is shown as a credential failure and closes polling.
  if (session_.phase() == SessionPhase::Stopped) {
    failure_ = ConnectionFailure::CredentialUnavailable;
    stopped_ = true;
  }
  view_.synchronize(session_, stale);
}

// Runs the commands in the order given, so a message placed before a close is sent first. The
// final branch handles emotes, stamped with the current time.
void PresenceDriver::execute(SessionCommands commands) {
  for (auto& command : commands) {
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, SessionCommand::OpenSocket>) {
            open_socket(std::move(c));
          } else if constexpr (std::is_same_v<C, SessionCommand::SendMessage>) {
            send_text(protocol::write_client_message(c.message));
          } else if constexpr (std::is_same_v<C, SessionCommand::SendText>) {
            send_text(c.text);
          } else if constexpr (std::is_same_v<C, SessionCommand::CloseSocket>) {
            transport_->close_socket();
          } else if constexpr (std::is_same_v<C, SessionCommand::Rejoin>) {
            begin_token_flow();
          } else {
            view_.record_emote(c.ephemeral_id, c.kind, now());
          }
        },
        command.value);
  }
}

void PresenceDriver::open_socket(SessionCommand::OpenSocket open) {
  clear_attempt_failed();
  measurement::attempt::Guard attempt;
  if (attempts_) attempt = measurement::attempt::Guard(attempts_(measurement::attempt::Kind::PresenceConnection));
  auto opened = transport_->open_socket(open.url, open.headers, open.epoch);
  if (opened.ok()) {
    attempt.finish(AttemptResult::Succeeded);
    connections_->fetch_add(1);
    // The session is told only if it is still connecting with this epoch; otherwise the result
    // belongs to an attempt it has already left.
    if (session_.socket_epoch() == open.epoch && session_.phase() == SessionPhase::Connecting) {
      session_.socket_opened(open.epoch);
    }
    return;
  }
  const SocketOpenError error = opened.error();
  // An open cut short by the session's end, or of a replaced epoch, is no failure of the service.
  if (error != SocketOpenError::Cancelled && session_.socket_epoch() == open.epoch && token_live()) {
    note_attempt_failed();
    failure_ = ConnectionFailure::NetworkUnavailable;
    count_failure();
  }
  // A cancelled open is recorded as Unknown, so it does not count as a failed attempt.
  attempt.finish(error == SocketOpenError::Cancelled ? AttemptResult::Unknown : AttemptResult::Failed);
  logging::write(logging::LogEvent::presence_socket_failed());
  session_.reconnect_later();
}

void PresenceDriver::send_text(std::string_view text) {
  // Without a socket the text is logged as a failure and dropped; nothing is queued for a later
  // connection.
  if (!transport_->socket_epoch()) {
    logging::write(logging::LogEvent::presence_socket_failed());
    return;
  }
  if (transfer_) {
    // During a transfer a send gets a new 10 second limit if recovery is due, and otherwise the
    // time left in the transfer's own deadline.
    transport_->set_operation_deadline(transfer_->recovery_due ? instant_now_() + std::chrono::seconds(10)
                                                               : transfer_->operation_deadline);
  }
  if (!transport_->send_text(text).ok()) logging::write(logging::LogEvent::presence_socket_failed());
}

}  // namespace presence::driver
