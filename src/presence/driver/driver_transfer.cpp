// Pool transfer: the service moves a live session to another pool, by frames
// on the source socket or, when those do not complete in time, by recovery
// requests over HTTPS. The driver keeps the source session to return to.
#include <algorithm>
#include <chrono>
#include <limits>
#include <type_traits>

#include "presence/driver/driver.hpp"
#include "presence/driver/origin.hpp"

namespace presence::driver {
namespace {

using adapters::RecoverFailure;
using adapters::RecoveryCredential;
using session::SessionCommand;
using session::SessionPhase;

// Caps the window taken from an offer, so an expiry far in the future still turns to recovery
// after ten seconds.
constexpr std::uint64_t kReadyWindowMs = 10'000;
constexpr auto kRecoveryOperation = std::chrono::seconds(10);
// Default pause between recovery requests. A reply can replace it with a delay of its own.
constexpr Duration kRecoveryGap = Duration::from_secs(1);
constexpr Duration kRecoveryAfterConnect = Duration::from_secs(10);
constexpr std::uint64_t kTokenWaitCapSecs = 60;

// Compares plain ASCII ranges, so the locale has no effect: "eu-west_1" passes, while "eu/west"
// and an empty id do not.
bool pool_id_text(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
  });
}

// Depends only on the transfer and the action, so every repeated resume of one transfer carries
// the same id. Epoch 3 and visit 7 give "3-7-resume".
std::string operation_id(const ActiveTransfer& t, std::string_view action) {
  return std::to_string(t.source_epoch) + "-" + std::to_string(t.visit_generation) + "-" + std::string(action);
}

// Each alternative must have a transfer_id member; adding one without it stops the build here.
const std::string& transfer_id_of(const transfer::RecoverResponse& r) {
  return std::visit([](const auto& v) -> const std::string& { return v.transfer_id; }, r.value);
}

}  // namespace

// A recovery_due that is set counts even when its time is still ahead, so the pauses between
// requests belong to recovery too.
bool PresenceDriver::in_recovery() const {
  if (!transfer_) return false;
  return now() >= transfer_->ready_deadline || transfer_->recovery_due || transfer_->failed ||
         transfer_->waiting_for_token;
}

void PresenceDriver::handle_transfer_frame(transfer::TransferFrame frame, std::uint64_t epoch) {
  std::visit(
      [&](auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, transfer::TransferOffer>) {
          transfer_offer(std::move(f), epoch);
        } else if constexpr (std::is_same_v<F, transfer::TransferAssignment>) {
          // Once recovery has begun or the window is over, assignments are taken only from
          // recovery replies, so the two paths do not both start a connection.
          if (transfer_ && epoch == transfer_->source_epoch && !transfer_->recovery_due &&
              now() < transfer_->ready_deadline) {
            connect_transfer(f, false);
          }
        } else {
          // No deadline applies here: the source may still be kept after recovery has started.
          // retain_source checks the id and generation.
          if (transfer_ && epoch == transfer_->source_epoch) retain_source(f.transfer_id, f.source_generation);
        }
      },
      frame.value);
}

void PresenceDriver::transfer_offer(transfer::TransferOffer offer, std::uint64_t epoch) {
  if (!visit_generation_ || transfer_ || !wanted_ || !token_live()) return;
  // An offer repeated after its transfer finished must not start the same move again.
  if (std::find(recent_transfers_.begin(), recent_transfers_.end(), offer.transfer_id) != recent_transfers_.end()) {
    return;
  }
  if (offer.transfer_id.empty() || offer.recovery_grant.empty() || !pool_id_text(offer.destination_pool_id)) return;
  if (session_.parameters() && session_.parameters()->pool_id == offer.destination_pool_id) return;
  const std::uint64_t wall = clock_->unix_millis();
  // The values are unsigned, so a past expiry is turned into 0 instead of wrapping. An offer 4,000
  // ms ahead gets 4,000, one 25,000 ms ahead gets 10,000, and an expired one is dropped.
  const std::uint64_t left = offer.ready_expires_at_ms > wall ? offer.ready_expires_at_ms - wall : 0;
  const std::uint64_t window_ms = std::min(left, kReadyWindowMs);
  if (window_ms == 0) return;
  // Asked for before transfer_ is filled, so a refusal by the session leaves no half-started
  // transfer behind.
  auto ready = session_.transfer_ready(offer.source_generation, offer.transfer_id);
  if (!ready) return;

  // The same window is stored twice: against now() for the state checks and against instant_now_()
  // for the transport's deadline.
  const Duration window = Duration::from_millis(window_ms);
  const Duration at = now();
  // Read before the offer moves into the transfer.
  RecoveryCredential credential{RecoveryCredential::Grant{offer.recovery_grant}};
  transfer_.emplace(ActiveTransfer{
      .retained_source = session_.clone(),
      .credential = std::move(credential),
      .destination_epoch = std::nullopt,
      .offer = std::move(offer),
      .ready_deadline = at.saturating_add(window),
      .operation_deadline = instant_now_() + std::chrono::milliseconds(window_ms),
      .token_retry_at = at,
      .recovery_due = std::nullopt,
      .source_epoch = epoch,
      .visit_generation = *visit_generation_,
      .recovery_failures = 0,
      .failed = false,
      .waiting_for_token = false,
  });
  execute({std::move(*ready)});
}

// The caller must make sure a transfer exists. Returns true only when a recovery request was made
// in this step; a failed transfer makes none.
bool PresenceDriver::transfer_step() {
  ActiveTransfer& t = *transfer_;
  if (t.waiting_for_token) {
    // pending_ keeps a second token flow from starting over one that is still running.
    if (!pending_ && now() >= t.token_retry_at) begin_token_flow();
    return false;
  }
  // Sets the first request due at once, so the check below picks it up in this same step.
  if (now() >= t.ready_deadline && !t.failed && !t.recovery_due) t.recovery_due = now();
  if (t.recovery_due && now() >= *t.recovery_due && !t.failed) {
    send_recovery();
    return true;
  }
  return false;
}

void PresenceDriver::send_recovery() {
  ActiveTransfer& t = *transfer_;
  // Set before the call, so an unavailable service or a reply for another transfer still leads to
  // a retry. The branches below overwrite it when they know better.
  t.recovery_due = now().saturating_add(kRecoveryGap);
  transport_->set_operation_deadline(instant_now_() + kRecoveryOperation);
  transfer::RecoverRequest request{t.offer.transfer_id, operation_id(t, "resume"), transfer::RecoverAction::Resume};
  auto reply = transport_->recover_transfer(*origin_, t.credential, request);
  transport_->set_operation_deadline(std::nullopt);
  // State may have changed during the request. From here on transfer_ is used instead of t, which
  // would dangle if the transfer was reset.
  if (!token_live() || !transfer_) return;
  if (!reply.ok()) {
    recovery_failed(reply.error());
    return;
  }
  transfer::RecoverResponse& response = reply.value();
  if (transfer_id_of(response) != request.transfer_id) return;
  std::visit(
      [&](auto& outcome) {
        using O = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<O, transfer::RecoverResponse::SourceRetained>) {
          retain_source(outcome.transfer_id, outcome.source_generation);
        } else if constexpr (std::is_same_v<O, transfer::RecoverResponse::Pending>) {
          // Keeps the service's delay between one and ten seconds: 200 ms becomes 1,000 and 60,000
          // ms becomes 10,000.
          const std::uint64_t ms = std::clamp<std::uint64_t>(outcome.retry_after_ms, 1'000, 10'000);
          transfer_->recovery_due = now().saturating_add(Duration::from_millis(ms));
        } else if constexpr (std::is_same_v<O, transfer::TransferAssignment>) {
          connect_transfer(outcome, true);
        } else {
          // The service ended the session: offline until the visit ends or a new one starts.
          finish_transfer();
          // finish_transfer drops pending work only while waiting for a token; here it must go in
          // every case.
          pending_.reset();
          session_.terminal_stop();
          transport_->begin_shutdown();
          transport_->close_socket();
          transfer_ended_ = true;
          view_.synchronize(session_, false);
        }
      },
      response.value);
}

void PresenceDriver::recovery_failed(const RecoverFailure& failure) {
  ActiveTransfer& t = *transfer_;
  const bool with_token = std::holds_alternative<RecoveryCredential::Token>(t.credential.value);
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, RecoverFailure::GrantExpired> ||
                      std::is_same_v<F, RecoverFailure::CredentialRequired>) {
          // An expired grant can be replaced by a token. If a token was already in use there is
          // nothing further to fall back on, so recovery stops.
          if (std::is_same_v<F, RecoverFailure::GrantExpired> && with_token) {
            t.failed = true;
            return;
          }
          const std::uint32_t n = t.recovery_failures;
          // The first failure asks for a token at once; later ones wait 2, 4, 8, 16 and 32
          // seconds, then 60. Limiting the shift to 6 keeps it valid for any count.
          const std::uint64_t secs =
              n == 0 ? 0
                     : std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(n, 6), kTokenWaitCapSecs);
          // Stops at the maximum, since wrapping to 0 would bring back the immediate retry.
          if (t.recovery_failures != std::numeric_limits<std::uint32_t>::max()) ++t.recovery_failures;
          t.token_retry_at = now().saturating_add(Duration::from_secs(secs));
          t.waiting_for_token = true;
          if (secs == 0) begin_token_flow();
        } else if constexpr (std::is_same_v<F, RecoverFailure::Rejected>) {
          t.failed = true;
        } else if constexpr (std::is_same_v<F, RecoverFailure::RetryAfter>) {
          t.recovery_due = now().saturating_add(f.delay);
        }
        // Unavailable: the next request goes out when the gap set before it has passed.
      },
      failure.value);
}

// Turns an assignment into the join reply the session machine already understands, then opens the
// destination socket. Everything up to the header choice only validates, so a refused assignment
// leaves the session and transfer unchanged.
void PresenceDriver::connect_transfer(const transfer::TransferAssignment& a, bool from_recovery) {
  if (!transfer_ || visit_generation_ != transfer_->visit_generation || !token_live()) return;
  ActiveTransfer& t = *transfer_;
  if (a.transfer_id != t.offer.transfer_id || a.pool_id != t.offer.destination_pool_id) return;
  // The generation must move forward: with a source at 5, an assignment of 5 or lower is stale.
  if (a.generation <= t.offer.source_generation || a.protocol_version != 2) return;
  if (a.ticket_expires_at_ms <= clock_->unix_millis()) return;
  // Timings and ping texts come from the retained source, because the assignment has none and
  // session_ may already hold an earlier destination attempt.
  const auto& source = t.retained_source.parameters();
  if (!source) return;

  session::JoinResponse reply;
  reply.assignment_ticket = a.assignment_ticket;
  reply.ephemeral_id = a.ephemeral_id;
  reply.grace_sec = source->grace.secs;
  reply.heartbeat_interval_sec = source->heartbeat_interval.secs;
  reply.ping = source->ping;
  reply.pool_id = a.pool_id;
  reply.pong = source->pong;
  reply.pong_timeout_sec = source->pong_timeout.secs;
  reply.protocol_version = 2;
  reply.generation = a.generation;
  reply.ttl_sec = source->ttl.secs;
  reply.websocket_url = a.websocket_url;
  if (!assignment_url_allowed(*origin_, reply)) return;

  std::pair<std::string, SecretText> header;
  if (a.connection_auth == transfer::ConnectionAuth::PresenceToken) {
    const auto* token = std::get_if<RecoveryCredential::Token>(&t.credential.value);
    if (!token) return;
    header = {"Authorization", SecretText::concat("Bearer ", token->token.view())};
  } else {
    header = {"X-Transfer-Grant", t.offer.recovery_grant};
  }
  // Refreshes the copy only while the session is still on the source. On a second attempt it would
  // otherwise replace the source with the failed destination.
  if (session_.socket_epoch() == t.source_epoch) t.retained_source = session_.clone();

  auto commands = session_.join_succeeded(SecretText{}, std::move(reply));
  for (auto& command : commands) {
    if (auto* open = std::get_if<SessionCommand::OpenSocket>(&command.value)) {
      // The join was given an empty token, so any Authorization header built from it is removed
      // before the chosen credential is set.
      open->headers.erase("Authorization");
      open->headers.insert_or_assign(header.first, header.second);
    }
  }
  t.destination_epoch = session_.socket_epoch();
  // An assignment from a frame must connect within what is left of the ready window; one from
  // recovery gets a fresh ten seconds.
  transport_->set_operation_deadline(from_recovery ? instant_now_() + kRecoveryOperation : t.operation_deadline);
  execute(std::move(commands));
  transport_->set_operation_deadline(std::nullopt);
  if (!transfer_) return;
  // No socket epoch after execute means the attempt already ended, so recovery is due now.
  // Otherwise a recovery connection gets ten seconds before the next request.
  if (!session_.socket_epoch()) {
    transfer_->recovery_due = now();
  } else if (from_recovery) {
    transfer_->recovery_due = now().saturating_add(kRecoveryAfterConnect);
  }
}

// Needs an existing transfer. It is moved out and reset first, so the cleanup below runs with no
// transfer active.
void PresenceDriver::finish_transfer() {
  view_.drop_emote();
  ActiveTransfer t = std::move(*transfer_);
  transfer_.reset();
  // The token flow was serving the transfer, so it is cancelled too; a token machine in any other
  // state is left alone.
  if (t.waiting_for_token) {
    pending_.reset();
    if (token_machine_ && (token_machine_->state() == token::TokenState::ChallengeRequested ||
                           token_machine_->state() == token::TokenState::TokenRequested)) {
      token_machine_->reset_to_idle();
    }
  }
  // Remembered so that transfer_offer ignores a repeat; the oldest ids fall out beyond
  // kRecentTransfers.
  recent_transfers_.push_back(std::move(t.offer.transfer_id));
  while (recent_transfers_.size() > kRecentTransfers) recent_transfers_.pop_front();
  transport_->set_operation_deadline(std::nullopt);
}

void PresenceDriver::retain_source(const std::string& transfer_id, std::uint64_t source_generation) {
  if (!transfer_ || transfer_->offer.transfer_id != transfer_id ||
      transfer_->offer.source_generation != source_generation || visit_generation_ != transfer_->visit_generation ||
      !token_live()) {
    return;
  }
  const std::uint64_t source_epoch = transfer_->source_epoch;
  if (transport_->socket_epoch() == source_epoch) {
    // The source socket is still open: back to the source pool, no new join.
    if (session_.socket_epoch() != source_epoch) {
      // The retained copy may not know epochs issued since. If the source had 4 and the
      // destination used 5, the next socket must get at least 6, or late events from 5 could match
      // it.
      const std::uint64_t issued = std::max(session_.epochs_issued(), transfer_->retained_source.epochs_issued());
      session_ = transfer_->retained_source.clone();
      session_.keep_epochs_at_least(issued);
    }
    clear_attempt_failed();
    finish_transfer();
    view_.synchronize(session_, false);
    return;
  }
  // The source socket is gone, so a new join is needed. This must precede begin_token_flow,
  // because finishing can reset pending_ and the token machine.
  finish_transfer();
  session_.terminal_stop();
  transport_->close_socket();
  begin_token_flow();
  view_.synchronize(session_, false);
}

// Tells the service once and ignores the reply. The transfer is dropped first, so it ends locally
// whatever the request returns.
void PresenceDriver::leave_transfer() {
  if (!transfer_) return;
  ActiveTransfer t = std::move(*transfer_);
  transfer_.reset();
  if (!origin_) return;
  transfer::RecoverRequest request{t.offer.transfer_id, operation_id(t, "leave"), transfer::RecoverAction::Leave};
  (void)transport_->recover_transfer(*origin_, t.credential, request);
}

}  // namespace presence::driver
